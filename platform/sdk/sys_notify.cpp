// System notifications: recorded as JSON lines for the tests to read.
#include "platform/sys_notify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <string>

#include "korr/error.h"
#include "korr/szlist.h"
#include "platform/call_log.h"

// Appends one notification to KORR_SYS_NOTIFY_LOG as a single JSON line of the form
// {"tag":...,"values":{...}}. It returns 0 on success, or -1 with an error code set on most
// failure paths.
extern "C" int KORRSysNotifySendNotifiction(const char *szTag, KLIBSZHASH *pHash) {
  // A true result from StandInCall, given this function's name and the tag (or "(null)"), fails
  // the call before the tag is even checked.
  if (korr::platform::StandInCall("KORRSysNotifySendNotifiction",
                                  {szTag != nullptr ? szTag : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (szTag == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  Json::Value line(Json::objectValue);
  line["tag"] = szTag;
  Json::Value &values = line["values"] = Json::Value(Json::objectValue);
  // A null hash still writes a line, with an empty "values" object.
  if (pHash != nullptr) {
    KLIBSZLIST *keys = KLIBCSzListAlloc(64);
    // KLIBCSzHashEnumKey gets the list's address, so it may replace the list. This failure path
    // returns -1 without setting an error code here.
    if (keys == nullptr || KLIBCSzHashEnumKey(pHash, &keys) < 0) {
      KLIBCSzListFree(keys);
      return -1;
    }
    for (int i = 0; i < keys->count; ++i) {
      const char *key = KLIBCSzListGet(keys, i);
      const char *value = KLIBCSzHashGetValue(pHash, key);
      // A key whose value lookup yields null is written as an empty string.
      values[key] = value != nullptr ? value : "";
    }
    KLIBCSzListFree(keys);
  }
  std::string text = Json::FastWriter().write(line);
  // The mkdir results are ignored. An existing directory is fine, and any real failure shows up at
  // open.
  mkdir("/run/platform", 0755);
  mkdir("/run/platform/notify", 0755);
  // O_APPEND puts each line at the end of the file, and O_NOFOLLOW refuses a symlink at the log
  // path.
  int fd = open(KORR_SYS_NOTIFY_LOG, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // A short write counts as a failure. The descriptor is closed either way before the result is
  // reported.
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}
