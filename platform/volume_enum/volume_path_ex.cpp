// Stand-in for the platform's volume path parser, over the SDK's parser.
#include <string>

#include "korr/error.h"
#include "korr/volume.h"
#include "platform/call_log.h"
#include "platform/volume_enum.h"

extern "C" int VolumePathParseEx(const char *szPath, KORR_VOLUME_PATH_INFO *pInfo) {
  if (korr::platform::StandInCall("VolumePathParseEx", {szPath != nullptr ? szPath : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  return KORRVolumePathParse(szPath, pInfo);
}
