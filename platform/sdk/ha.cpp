// The high-availability state from its state file.
#include "platform/ha.h"

#include <fstream>
#include <string>

extern "C" int KORRHAIsSafemode(void) {
  std::ifstream state(KORR_HA_STATE_FILE);
  std::string word;
  return (state >> word) && word == "safemode" ? 1 : 0;
}
