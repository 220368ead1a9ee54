// The service functions: descriptor keys through the SDK's reader, and the
// web hosting package's state in one file.
#include "platform/sdk_service.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "korr/service.h"
#include "platform/call_log.h"

namespace {

// The descriptor's text for the key: true when it is there.
bool DescriptorText(const char *service, const char *key, std::string *text) {
  // The reader must return exactly 1 for the key to count as present. Any other return is treated
  // as absent and leaves *text unchanged.
  char value[1024] = "";
  if (service == nullptr || KLIBServicecfgStringValueGet(service, key, value, sizeof value) != 1)
    return false;
  *text = value;
  return true;
}

// Returns 1 only when the descriptor value is exactly "yes". A missing key, "Yes" or "true" gives
// 0, and so does a true result from StandInCall.
int IsYes(const char *function, const char *service, const char *key) {
  if (korr::platform::StandInCall(function, {service != nullptr ? service : ""}))
    return 0;
  std::string value;
  return DescriptorText(service, key, &value) && value == "yes" ? 1 : 0;
}

// Truncates the state file and writes a single line to it. The mkdir result is ignored, so an
// existing /run/platform is fine. Returns 0 only when the stream is still good after the flush.
int WriteSpindelState(const std::string &state) {
  mkdir("/run/platform", 0755);
  std::ofstream out(KORR_SPINDEL_STATE_FILE, std::ios::trunc);
  out << state << "\n";
  out.flush();
  return out ? 0 : -1;
}

// The package's own service follows its state when the unit describes it.
int SpindelRunKeySet(int runKey) {
  // Returns 0 without changing anything when the default-layer config path cannot be obtained or
  // the file is not there. Otherwise it passes runKey to KLIBServicecfgRunKeySet and maps a
  // negative result to -1.
  char path[4096];
  struct stat st;
  if (KLIBServicecfgConfigPathGet(KLIB_SERVICECFG_LAYER_DEFAULT, "spindel", path, sizeof path) !=
          0 ||
      stat(path, &st) != 0) {
    return 0;
  }
  return KLIBServicecfgRunKeySet("spindel", runKey) < 0 ? -1 : 0;
}

}  // namespace

extern "C" {

// Copies the display_name value into szBuf; snprintf shortens it to at most cbBuf - 1 characters.
// Returns -1 when the key is absent or the buffer is null or has no room.
int KLIBServicecfgDisplayNameGet(const char *szServ, char *szBuf, int cbBuf) {
  if (korr::platform::StandInCall("KLIBServicecfgDisplayNameGet",
                                  {szServ != nullptr ? szServ : ""}))
    return -1;
  std::string name;
  if (szBuf == nullptr || cbBuf <= 0 || !DescriptorText(szServ, "display_name", &name))
    return -1;
  snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", name.c_str());
  return 0;
}

// Returns 1 only when the service's default-layer config path exists and is a regular file. A
// missing file, a directory or a null name gives 0.
int KLIBServiceIsSupport(const char *szServ) {
  if (korr::platform::StandInCall("KLIBServiceIsSupport", {szServ != nullptr ? szServ : ""}))
    return 0;
  char path[4096];
  struct stat st;
  return szServ != nullptr &&
                 KLIBServicecfgConfigPathGet(KLIB_SERVICECFG_LAYER_DEFAULT, szServ, path,
                                             sizeof path) == 0 &&
                 stat(path, &st) == 0 && S_ISREG(st.st_mode)
             ? 1
             : 0;
}

int KLIBServiceIsUserControllable(const char *szServ) {
  return IsYes("KLIBServiceIsUserControllable", szServ, "user_controllable");
}

int KLIBServiceSupportOneClickEnable(const char *szServ) {
  return IsYes("KLIBServiceSupportOneClickEnable", szServ, "support_one_click_enable");
}

// A null language is treated as empty, so the state line becomes "running ". A newline is rejected
// because it would split the single state line. The run key is set before the file is written, so
// a failed run-key change leaves the state file as it was.
int KORRSpindelStart(const char *szLanguage) {
  const char *language = szLanguage != nullptr ? szLanguage : "";
  if (korr::platform::StandInCall("KORRSpindelStart", {language}) ||
      strchr(language, '\n') != nullptr)
    return -1;
  if (SpindelRunKeySet(1) != 0)
    return -1;
  return WriteSpindelState(std::string("running ") + language);
}

// Sets run key 2 first and writes "stopped" only when that succeeded.
int KORRSpindelStop(void) {
  if (korr::platform::StandInCall("KORRSpindelStop", {}))
    return -1;
  if (SpindelRunKeySet(2) != 0)
    return -1;
  return WriteSpindelState("stopped");
}

}  // extern "C"
