// Stand-in for "/bin/get_key_value FILE KEY", which the appliance supplies:
// prints the key's value from a key="value" file followed by a newline and
// exits 0. A key without a value prints nothing and exits 1; a file that
// cannot be read, or a wrong command line, exits 2 with a message on stderr.
// The file is read with the SDK's own reader, so the line grammar is the
// appliance's.
#include <cstdio>
#include <string>

#include "korr/conffile.h"
#include "korr/error.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "Usage: %s FILE KEY\n", argv[0]);
    return 2;
  }
  int size = KLIBCFileGetKeyValue(argv[1], argv[2], nullptr, 0, 0);
  if (size == 0)
    return 1;
  std::string value(static_cast<size_t>(size > 0 ? size : 1), '\0');
  if (size < 0 || KLIBCFileGetKeyValue(argv[1], argv[2], value.data(), size, 0) != size) {
    fprintf(stderr, "%s: cannot read %s [0x%04X]\n", argv[0], argv[1], KLIBCErrGet());
    return 2;
  }
  printf("%s\n", value.c_str());
  return 0;
}
