// The stored database administrator password: "/etc/mysql.pass" holds it
// scrambled and Base64-encoded.
#include <cstring>
#include <string>
#include <vector>

#include "app/app_bkp.h"
#include "korr/conffile.h"
#include "korr/encoding.h"
#include "korr/error.h"

namespace {

constexpr const char *kSource = "backup_mysql_pass_get";

}  // namespace

int KORRBackupMySQLPassGet(char *szBuf, int cbBuf) {
  if (szBuf == nullptr || cbBuf < 1) {
    KLIBC_ERR(APPBKP_ERR_BAD_PARAM);
    return -1;
  }
  memset(szBuf, 0, static_cast<size_t>(cbBuf));
  char text[3072] = "";
  if (KLIBCFileGetKeyValue(APPBKP_MYSQL_PASS_FILE, "password", text, sizeof text, 0) < 0) {
    appbkp_message(0, "%s:%d KLIBCFileGetKeyValue() failed!! szFile=[%s], korrerr=[0x%04X]",
                   kSource, __LINE__, APPBKP_MYSQL_PASS_FILE, KLIBCErrGet());
    return -1;
  }
  const int length = static_cast<int>(strlen(text));
  std::vector<char> decoded(static_cast<size_t>(length) + 1, '\0');
  int size = length;
  if (KORREncodingBase64Decode(text, length, decoded.data(), &size) != 1) {
    KLIBC_ERR(APPBKP_ERR_PASSWORD);
    // The stored text stands for the password: it is not logged.
    appbkp_message(0, "%s:%d KORREncodingBase64Decode() failed! name=[%s]", kSource, __LINE__,
                   "***");
    explicit_bzero(text, sizeof text);
    return -1;
  }
  explicit_bzero(text, sizeof text);
  // Room for the text and its NUL; a stored password that does not fit is
  // refused rather than used cut.
  int room = cbBuf - 1;
  const int unscrambled = KORRBufDecrypt(decoded.data(), size, szBuf, &room);
  explicit_bzero(decoded.data(), decoded.size());
  if (unscrambled < 0) {
    memset(szBuf, 0, static_cast<size_t>(cbBuf));
    KLIBC_ERR(APPBKP_ERR_PASSWORD);
    appbkp_message(0, "%s:%d KORRBufDecrypt() failed", kSource, __LINE__);
    return -1;
  }
  szBuf[room] = '\0';
  return 0;
}
