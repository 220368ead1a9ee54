// Stand-ins for the Apple file service calls of the platform's SDK: the
// service switch and the Time Machine share, kept in afp.conf.
#include "platform/afp.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/szhash.h"
#include "platform/call_log.h"
#include "platform/text_check.h"

namespace {

using korr::platform::QuotedTextValid;

// Reads and writes the AFP settings kept in KORR_AFP_CONF. KORRAFPTimeMachineGet copies the stored
// time_machine value into the caller's buffer, and KORRUISetAFP writes the enabled flag and the
// share name as quoted key="value" lines. Both calls fail with an error code when StandInCall
// returns true, before any argument is checked. kShareSize bounds the share name, so a name of 492
// characters or more is refused.
constexpr int kShareSize = 492;

}  // namespace

extern "C" {

int KORRAFPTimeMachineGet(char *szBuf, int cbBuf) {
  if (korr::platform::StandInCall("KORRAFPTimeMachineGet", {std::to_string(cbBuf)})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  if (szBuf == nullptr || cbBuf < 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The buffer is emptied first, so a missing file gives an empty share and a return of 0.
  szBuf[0] = '\0';
  if (access(KORR_AFP_CONF, F_OK) != 0) {
    return 0;  // never set: no share
  }
  return KLIBCFileGetKeyValue(KORR_AFP_CONF, "time_machine", szBuf, cbBuf, 0) < 0 ? -1 : 0;
}

int KORRUISetAFP(int blEnable, const char *szShare, int reserved) {
  // A null share is written as an empty time_machine value.
  const char *share = szShare != nullptr ? szShare : "";
  if (korr::platform::StandInCall(
          "KORRUISetAFP", {std::to_string(blEnable), szShare != nullptr ? szShare : "(null)",
                           std::to_string(reserved)})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  if (!QuotedTextValid(share) || strlen(share) >= kShareSize) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KLIBSZHASH *values = KLIBCSzHashAlloc(4);
  if (values == nullptr || KLIBCSzHashSetValue(&values, "enabled", blEnable ? "yes" : "no") < 0 ||
      KLIBCSzHashSetValue(&values, "time_machine", share) < 0) {
    KLIBCSzHashFree(values);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  int written = KLIBCFileSetKeys(KORR_AFP_CONF, values, nullptr, "%s=\"%s\"\n");
  KLIBCSzHashFree(values);
  return written < 0 ? -1 : 0;
}

}  // extern "C"
