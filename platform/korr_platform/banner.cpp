// The platform SDK's banner notice (stand-in; the appliance's SDK prints its own).
#include "korr_platform/banner.h"

#include <cstdio>

extern "C" void KLIBCBannerPrint(void) {
  std::fputs("Copyright (c) Korrinth. All rights reserved.\n\n", stdout);
}
