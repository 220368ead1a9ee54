// The platform SDK's banner notice (the appliance's SDK prints its own).
#include "platform/sdk_banner.h"

#include <cstdio>

extern "C" void KLIBCBannerPrint(void) {
  std::fputs("Copyright (c) Korrinth. All rights reserved.\n\n", stdout);
}
