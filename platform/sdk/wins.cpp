// Stand-ins for the Windows file service calls of the platform's SDK: the
// WINS server and single keys of smb.conf, through the SDK's section reader
// and writer.
#include "platform/wins.h"

#include <cstring>
#include <string>

#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/share.h"
#include "platform/call_log.h"

namespace {

// smb.conf's own layout of a key line.
constexpr char kLineFormat[] = "\t%s = %s\n";
// Size of the buffer the WINS server value is read into; the value must then also fit the caller's
// cbBuf.
constexpr int kValueSize = 1024;

// Refuses control characters, so a newline or tab cannot split or add a line of smb.conf; spaces
// are allowed.
bool LineTextValid(const char *text) {
  for (const char *at = text; *at != '\0'; ++at) {
    auto byte = static_cast<unsigned char>(*at);
    if (byte < 0x20 || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

// All three texts are checked before the section writer runs, and any nonzero result from the
// writer becomes -1.
int SetKey(const char *section, const char *key, const char *value) {
  if (section == nullptr || key == nullptr || value == nullptr || !LineTextValid(section) ||
      !LineTextValid(key) || !LineTextValid(value)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return KLIBCFileSetSectionValue(KORR_SMB_CONF, section, key, value, kLineFormat) == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

int KORRWinsGet(char *szBuf, int cbBuf) {
  if (korr::platform::StandInCall("KORRWinsGet", {std::to_string(cbBuf)})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  if (szBuf == nullptr || cbBuf < 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char value[kValueSize] = "";
  // A missing key is not an error: the server reads as "" and 0 is returned, while any other read
  // failure keeps its error and returns -1.
  if (KLIBCFileGetSectionValue(KORR_SMB_CONF, "global", "wins server", value, sizeof value) != 0) {
    if (KLIBCErrGet() != KLIBC_ERR_NOT_FOUND) {
      return -1;
    }
    value[0] = '\0';  // no key: no server
  }
  // The text plus its NUL must fit, so with cbBuf 8 a seven-character server fits and an
  // eight-character one fails with BUFFER_TOO_SMALL.
  if (strlen(value) >= static_cast<size_t>(cbBuf)) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  strcpy(szBuf, value);
  return 0;
}

int KORRWinsSet(const char *szServer) {
  if (korr::platform::StandInCall("KORRWinsSet", {szServer != nullptr ? szServer : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // A null server fails in SetKey with BAD_PARAMETERS, and an empty one is written as an empty
  // value.
  return SetKey("global", "wins server", szServer);
}

int KORRWinsSetSectionKey(const char *szSection, const char *szKey, const char *szValue) {
  if (korr::platform::StandInCall(
          "KORRWinsSetSectionKey",
          {szSection != nullptr ? szSection : "(null)", szKey != nullptr ? szKey : "(null)",
           szValue != nullptr ? szValue : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return SetKey(szSection, szKey, szValue);
}

}  // extern "C"
