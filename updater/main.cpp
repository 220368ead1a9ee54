// The updater program: everything happens in the driver.
#include "driver.h"

int main(int argc, char *argv[]) {
  return UpdaterMain(argc, argv, UpdaterBuiltInSetup());
}
