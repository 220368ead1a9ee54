// Key files of encrypted shares: copied into the backup folder's ".encrypt"
// folder on export and packed into the tar file "encrypt"; unpacked and
// handed to the platform on restore. The files are opaque here.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "confbkp/confbkp.h"
#include "confbkp/share/confbkp_share.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/exec.h"
#include "korr/share.h"
#include "platform/share_ops.h"

namespace {

// Tag at the head of this file's log lines.
constexpr char kSource[] = "share/share_enc_key";
// Folder inside the backup folder where key files are gathered before packing.
constexpr char kEncDir[] = ".encrypt";
// Tar file inside the backup folder that carries the gathered keys.
constexpr char kEncTar[] = "encrypt";

}  // namespace

int KORRBackupEncryptKeyBkp(KORRSHARE *pShare, const char *szBkpDir) {
  // Copies the share's key file, as located by KORRShareEncKeyFileGet, to ".encrypt/<share name>"
  // under the backup folder, replacing an earlier copy through cp -f; any failed step returns -1.
  CONFBKP_ARG_CHECK(pShare != nullptr && szBkpDir != nullptr, "NULL != pShare && NULL != szBkpDir",
                    -1);
  std::string folder = std::string(szBkpDir) + "/" + kEncDir;
  if (ConfBkpCreateDir700(folder.c_str()) != 0) {
    confbkp_message(0, "%s:%d ConfBkpCreateDir700() %s failed.", kSource, __LINE__, folder.c_str());
    return -1;
  }
  char key[4096];
  if (KORRShareEncKeyFileGet(pShare, key, sizeof key) != 0) {
    confbkp_message(0, "%s:%d KORRShareEncKeyFileGet() failed, [0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return -1;
  }
  std::string target = folder + "/" + pShare->szName;
  int ret = KLIBCExec("/bin/cp", "-f", key, target.c_str(), nullptr);
  if (ret != 0) {
    confbkp_message(0, "%s:%d copy key [%s] to [%s] failed, ret=[%d]", kSource, __LINE__, key,
                    target.c_str(), ret);
    return -1;
  }
  return 0;
}

int KORRConfbkpTarTmpEncDir(const char *szBkpDir) {
  // Packs ".encrypt" into "encrypt" when the folder exists, then removes the folder whether or not
  // packing worked, so only the tar file remains; -1 only for a failed pack.
  CONFBKP_ARG_CHECK(szBkpDir != nullptr, "NULL != szBkpDir", -1);
  std::string folder = std::string(szBkpDir) + "/" + kEncDir;
  std::string tar = std::string(szBkpDir) + "/" + kEncTar;
  int ret = 0;
  if (ConfBkpPathExists(folder) && ConfBkpTarDir(folder.c_str(), tar.c_str()) != 0) {
    confbkp_message(0, "%s:%d ConfBkpTarDir() %s->%s failed.", kSource, __LINE__, folder.c_str(),
                    tar.c_str());
    ret = -1;
  }
  ConfBkpRemoveAll(folder.c_str());
  return ret;
}

int KORRBackupEncryptKeyRcvr(const char *szBkpDir, int blAutoDecrypt, KORRSHARE *pShare) {
  // An already unpacked ".encrypt" folder is reused; otherwise "encrypt" is unpacked into the
  // backup folder, and a missing tar file fails this share.
  CONFBKP_ARG_CHECK(szBkpDir != nullptr && pShare != nullptr && pShare->szName != nullptr,
                    "NULL != szBkpDir && NULL != pShare", -1);
  std::string folder = std::string(szBkpDir) + "/" + kEncDir;
  if (!ConfBkpPathExists(folder)) {
    std::string tar = std::string(szBkpDir) + "/" + kEncTar;
    if (!ConfBkpPathExists(tar)) {
      confbkp_message(0, "%s:%d no key tar file[%s] found", kSource, __LINE__, tar.c_str());
      return -1;
    }
    if (ConfBkpUntarDir(tar.c_str(), szBkpDir) != 0) {
      confbkp_message(0, "%s:%d unTar %s failed.", kSource, __LINE__, tar.c_str());
      return -1;
    }
  }
  // The key file comes from an uploaded archive: only a regular file of a
  // key's size is handed on, never a link.
  std::string key = folder + "/" + pShare->szName;
  struct stat status {};
  // lstat does not follow a link, so a link bearing the share's name fails the type test.
  if (lstat(key.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size > KORR_SHARE_KEY_FILE_MAX) {
    confbkp_message(0, "%s:%d key file [%s] is not a regular file of a key's size", kSource,
                    __LINE__, key.c_str());
    return -1;
  }
  // blAutoDecrypt is passed on unchanged to the platform import.
  if (KORRShareEncKeyFileImport(key.c_str(), blAutoDecrypt, pShare) != 0) {
    confbkp_message(0,
                    "%s:%d KORRShareEncKeyFileImport() failed, share=[%s], korrerr=[0x%04X %s:%d]",
                    kSource, __LINE__, pShare->szName, CONFBKP_KORRERR);
    return -1;
  }
  return 0;
}
