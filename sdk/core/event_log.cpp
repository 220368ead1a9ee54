// Event log: event texts from the events file (cached per process), the
// acting user, and the 1024-byte records sent to the system-log socket in
// the BSD or the RFC 5424 form.
#include "korr/eventlog.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "file_rewrite.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/szhash.h"
#include "korr/szlist.h"
#include "korr/user.h"

namespace {

using korr::core::Guarded;

// The events file is this folder, the language and "/events", e.g. ".../texts/enu/events" for
// "enu".
constexpr char kEventsFolder[] = "/usr/korr/korrsdk/texts/";
// Its key server_format set to "ietf" selects the RFC 5424 form. A missing file or any other value
// selects the BSD form.
constexpr char kSyslogClientConf[] = "/etc/korrsyslog/client.conf";
constexpr char kSyslogSocket[] = "/var/run/syslog";
// The SD-ID: "korrlog", "@" and the enterprise number.
constexpr char kSdId[] = "korrlog@32473";
// Placed between the structured data and the message, in the IETF form only.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
// The priority is this facility times 8 plus the severity.
constexpr int kUserFacility = 1;

// Cache from upper-case hex event id to text, filled a whole section at a time and kept for the
// process's life. An empty value marks an id known to be missing.
KLIBSZHASH *g_event_texts = nullptr;
// Returned by KORRLogUserNameGet and overwritten by its next call.
char g_user_name[256];
// Returned by KORRLogConvertTime1 and overwritten by its next call.
char g_time_text[101];

// Index 0 and any type outside 1..8 give an empty name. Types 1 and 2 share "System".
const char *TypeName(int type) {
  static const char *const kNames[] = {
      "",       "System",  "System",        "Connection", "CurrentConnection",
      "Backup", "UsbCopy", "NetworkBackup", "NRV"};
  return type >= 1 && type <= 8 ? kNames[type] : "";
}

// Maps a level to a severity. Example: level 2 gives 4, so with facility 1 the priority is 8 + 4 =
// 12.
int Severity(int level) {
  switch (level) {
    case 1:
      return 6;
    case 2:
      return 4;
    case 3:
      return 3;
    default:
      return -1;
  }
}

// Caller texts go into one record: a control byte could end it or forge
// another, so each becomes a blank.
std::string Blanked(const char *text) {
  std::string clean(text);
  for (char &c : clean) {
    // The test is on the unsigned byte, so DEL and bytes of 0x80 and above are kept.
    if (static_cast<unsigned char>(c) < 0x20)
      c = ' ';
  }
  return clean;
}

// Upper-case hex without leading zeros. Example: 0x1A2B0001 gives the key "1A2B0001", and its
// section, 0x1A2B0001 & 0xFFF00000, gives "1A200000".
std::string HexId(unsigned long id) {
  char text[32];
  snprintf(text, sizeof(text), "%lX", id);
  return text;
}

// Adds the pairs of one section of the events file to the cache; false
// when the section has none.
bool CacheSection(const char *file, const char *section) {
  std::unique_ptr<KLIBSZHASH, decltype(&KLIBCSzHashFree)> pairs(KLIBCSzHashAlloc(2048),
                                                                KLIBCSzHashFree);
  if (pairs == nullptr)
    return false;
  // KLIBCFileGetSection takes the hash by address, so the pointer it leaves is handed back to
  // pairs and freed on every return.
  KLIBSZHASH *raw = pairs.release();
  const int count = KLIBCFileGetSection(file, section, &raw);
  pairs.reset(raw);
  if (count <= 0)
    return false;
  KLIBSZLIST *keys = KLIBCSzListAlloc(1024);
  if (keys == nullptr)
    return false;
  KLIBCSzHashEnumKey(pairs.get(), &keys);
  // Every pair of the section enters the global cache, so later ids in the same section are found
  // without reading the file.
  for (int i = 0; i < keys->count; ++i) {
    const char *key = KLIBCSzListGet(keys, i);
    KLIBCSzHashSetValue(&g_event_texts, key, KLIBCSzHashGetValue(pairs.get(), key));
  }
  KLIBCSzListFree(keys);
  return true;
}

// The cached text of an event key; NULL when the event has none.
const char *CachedText(unsigned long event_id, const char *language) {
  if (g_event_texts == nullptr) {
    g_event_texts = KLIBCSzHashAlloc(2048);
    if (g_event_texts == nullptr) {
      syslog(LOG_ERR, "malloc event hash failed");
      return nullptr;
    }
  }
  const std::string key = HexId(event_id);
  // Also hit for an id remembered as missing; its empty text is treated as none by the caller.
  if (const char *text = KLIBCSzHashGetValue(g_event_texts, key.c_str()); text != nullptr)
    return text;
  const std::string file = std::string(kEventsFolder) + language + "/events";
  const std::string section = HexId(event_id & 0xFFF00000UL);
  // A missing section is not remembered, so the file is read again on each request for it.
  if (!CacheSection(file.c_str(), section.c_str())) {
    syslog(LOG_ERR, "section %s not found in %s", section.c_str(), file.c_str());
    return nullptr;
  }
  if (const char *text = KLIBCSzHashGetValue(g_event_texts, key.c_str()); text != nullptr)
    return text;
  // Remembered as missing, so the file is not read again for it.
  KLIBCSzHashSetValue(&g_event_texts, key.c_str(), "");
  syslog(LOG_ERR, "event %s not found in %s", key.c_str(), file.c_str());
  return nullptr;
}

// Escapes the three characters RFC 5424 requires in an SD-PARAM value. Example: a"b]c gives
// a\"b\]c.
std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"' || c == '\\' || c == ']')
      out += '\\';
    out += c;
  }
  return out;
}

// The caller owns the copy and frees it with free.
char *HeapCopy(const std::string &text) {
  char *copy = static_cast<char *>(malloc(text.size() + 1));
  if (copy == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

bool SendAll(int socket, const char *data, size_t size) {
  // Loops over partial sends and retries an interrupted one. A send of zero bytes counts as
  // failure.
  while (size > 0) {
    // MSG_NOSIGNAL: a daemon that went away gives EPIPE, not SIGPIPE.
    ssize_t sent = send(socket, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

// The result is heap memory for the caller to free, or NULL for a NULL text.
extern "C" char *KORRLogSdParamEscape(const char *szText) {
  if (szText == nullptr)
    return nullptr;
  return Guarded<char *>(nullptr, [&] { return HeapCopy(Escaped(szText)); });
}

extern "C" char *KORRLogConvertTime1(time_t time) {
  struct tm local {};
  // Cleared first, so a time localtime_r cannot convert gives an empty text.
  g_time_text[0] = '\0';
  if (localtime_r(&time, &local) != nullptr)
    strftime(g_time_text, sizeof(g_time_text), "%Y/%m/%d %H:%M:%S", &local);
  return g_time_text;
}

extern "C" char *KORRLogEventTextGet(unsigned long eventId, const char *szLanguage,
                                     const char *szArg1, const char *szArg2, const char *szArg3,
                                     const char *szArg4) {
  // NULL means "enu"; the check below keeps the language a single folder name under kEventsFolder.
  const char *language = szLanguage != nullptr ? szLanguage : "enu";
  // The language names a folder of the texts: never a path.
  if (*language == '\0' || strchr(language, '/') != nullptr || strcmp(language, "..") == 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  return Guarded<char *>(nullptr, [&]() -> char * {
    const char *text = CachedText(eventId, language);
    // An empty text is the cache's missing mark, so it gives NULL too.
    if (text == nullptr || *text == '\0')
      return nullptr;
    const char *args[] = {szArg1, szArg2, szArg3, szArg4};
    std::string filled;
    for (const char *p = text; *p != '\0'; ++p) {
      // "@1" to "@4" take their argument. A NULL or empty argument leaves the two characters
      // standing, as does "@5". Example: "Disk @1 full" with "2" gives "Disk 2 full".
      if (p[0] == '@' && p[1] >= '1' && p[1] <= '4') {
        const char *arg = args[p[1] - '1'];
        if (arg != nullptr && *arg != '\0') {
          filled += arg;
          ++p;
          continue;
        }
      }
      filled += *p;
    }
    return HeapCopy(filled);
  });
}

extern "C" char *KORRLogUserNameGet(void) {
  g_user_name[0] = '\0';
  // USERNAME wins when set, cut to 255 characters. Otherwise the name of the effective uid is
  // used, and the result is empty when that lookup fails.
  if (const char *name = getenv("USERNAME"); name != nullptr) {
    snprintf(g_user_name, sizeof(g_user_name), "%s", name);
    return g_user_name;
  }
  KORRUSER *user = nullptr;
  if (KORRUserGetByUID(geteuid(), &user) == 0)
    snprintf(g_user_name, sizeof(g_user_name), "%s", user->szName);
  KORRUserFree(user);
  return g_user_name;
}

extern "C" int KORRLogSyslogSocketWrite(int socket, const KORR_SYSLOG_RECORD *pRecord) {
  // The time must be non-empty. Host and structured data may be missing and become "-".
  if (pRecord == nullptr || pRecord->szTime == nullptr || *pRecord->szTime == '\0' ||
      pRecord->szTypeName == nullptr || pRecord->szMessage == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The whole fixed-size buffer is sent, trailing zeros included, so each record is exactly
  // KORR_SYSLOG_RECORD_SIZE bytes and longer text is cut by snprintf.
  char buffer[KORR_SYSLOG_RECORD_SIZE] = {};
  if (pRecord->ietf != 0) {
    const char *data = pRecord->szStructuredData != nullptr && *pRecord->szStructuredData != '\0'
                           ? pRecord->szStructuredData
                           : "-";
    // The two "-" fields are the empty PROCID and MSGID of the RFC 5424 header.
    snprintf(buffer, sizeof(buffer), "<%i>1 %s %s %s - - %s %s%s", pRecord->priority,
             pRecord->szTime, pRecord->szHost != nullptr ? pRecord->szHost : "-",
             pRecord->szTypeName, data, kByteOrderMark, pRecord->szMessage);
  } else {
    snprintf(buffer, sizeof(buffer), "<%i>%s %s %s", pRecord->priority, pRecord->szTime,
             pRecord->szTypeName, pRecord->szMessage);
  }
  if (!SendAll(socket, buffer, sizeof(buffer))) {
    syslog(LOG_ERR, "%s:%d Fail to send syslog message to socket: %s", KLIBC_SOURCE_FILE, __LINE__,
           strerror(errno));
    KLIBC_ERR(KLIBC_ERR_SOCKET_FAILED);
    return -1;
  }
  return 0;
}

extern "C" int KORRLogSyslogSend(int type, int level, const char *szText, const char *szUser) {
  if (szText == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return Guarded(-1, [&] {
    char format[16] = "";
    // The form is read from the client configuration on every call, so a change takes effect at
    // the next record.
    const bool ietf =
        KLIBCFileGetKeyValue(kSyslogClientConf, "server_format", format, sizeof(format), 0) > 0 &&
        strcmp(format, "ietf") == 0;
    const time_t now = time(nullptr);
    struct tm local {};
    char when[32] = "";
    if (localtime_r(&now, &local) != nullptr)
      strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%S", &local);
    char host[256] = "";
    // host is zeroed and one byte is kept back, so a truncated name still ends in NUL.
    if (gethostname(host, sizeof(host) - 1) != 0) {
      syslog(LOG_ERR, "%s:%d Fail to get host name.", KLIBC_SOURCE_FILE, __LINE__);
      KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
      return -1;
    }
    const std::string user = Blanked(szUser != nullptr ? szUser : "");
    const std::string text = Blanked(szText);
    // Both parts are blanked before they join, so neither can add a control byte to the record.
    const std::string message = user + ":\t" + text;
    const char *type_name = TypeName(type);
    std::string data;
    if (ietf) {
      data = std::string("[") + kSdId + " korrtype=\"" + Escaped(type_name) + "\" luser=\"" +
             Escaped(user) + "\" event=\"" + Escaped(text) + "\"]";
    }
    const KORR_SYSLOG_RECORD record{
        ietf ? 1 : 0,   kUserFacility * 8 + Severity(level), when, host, type_name, data.c_str(),
        message.c_str()};

    // SOCK_CLOEXEC keeps the descriptor out of programs the process executes.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      syslog(LOG_ERR, "%s:%d Fail to create socket: %s", KLIBC_SOURCE_FILE, __LINE__,
             strerror(errno));
      KLIBC_ERR(KLIBC_ERR_SOCKET_FAILED);
      return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", kSyslogSocket);
    int result = -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
      syslog(LOG_ERR, "%s:%d Error connecting to target server: %s", KLIBC_SOURCE_FILE, __LINE__,
             strerror(errno));
      KLIBC_ERR(KLIBC_ERR_SOCKET_FAILED);
    } else if (KORRLogSyslogSocketWrite(fd, &record) != 0) {
      syslog(LOG_ERR, "%s:%d Fail to write socket", KLIBC_SOURCE_FILE, __LINE__);
    } else {
      result = 0;
    }
    // Reached on every path after the socket exists, so no descriptor is left open.
    shutdown(fd, SHUT_RDWR);
    close(fd);
    return result;
  });
}

extern "C" int KORRLogSet1(int type, int level, unsigned long eventId, const char *szArg1,
                           const char *szArg2, const char *szArg3, const char *szArg4) {
  // A NULL argument keeps its placeholder standing; an empty one becomes a
  // blank.
  auto argument = [](const char *arg) {
    if (arg == nullptr)
      return "";
    return *arg == '\0' ? " " : arg;
  };
  // Texts always come from the "enu" folder here, whatever the user's language.
  char *text = KORRLogEventTextGet(eventId, "enu", argument(szArg1), argument(szArg2),
                                   argument(szArg3), argument(szArg4));
  const char *user = KORRLogUserNameGet();
  // A user name is required: an empty one fails like a missing text.
  if (text == nullptr || *user == '\0') {
    syslog(LOG_ERR, "%s:%d Fail to convert event key.", KLIBC_SOURCE_FILE, __LINE__);
    free(text);
    return -1;
  }
  // Records made by root show the user as SYSTEM.
  if (strcmp(user, "root") == 0)
    user = "SYSTEM";
  int result = KORRLogSyslogSend(type, level, text, user);
  free(text);
  if (result != 0) {
    syslog(LOG_ERR, "%s:%d Fail to send syslog to remote server.", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  return 0;
}
