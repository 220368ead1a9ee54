// The configuration backup round trip's unit: a first unit with accounts,
// shares and the settings of every service, backed up and restored through
// the web API onto a fresh unit, and the unit's files as they are compared.
#ifndef KORR_WEBAPI_BACKUP_TESTS_CONFIG_ROUNDTRIP_FIXTURE_H
#define KORR_WEBAPI_BACKUP_TESTS_CONFIG_ROUNDTRIP_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../confbkp/tests/confbkp_test_util.h"
#include "confbkp/service/confbkp_ftp.h"
#include "confbkp/service/confbkp_snmp.h"
#include "confbkp/service/confbkp_webservice.h"
#include "korr/acl.h"
#include "korr/conffile.h"
#include "korr/dns.h"
#include "korr/domain.h"
#include "korr/error.h"
#include "korr/group.h"
#include "korr/korrschedsetter.h"
#include "korr/schedtask.h"
#include "korr/service.h"
#include "korr/service_port.h"
#include "korr/share.h"
#include "korr/sysinfo.h"
#include "korr/testing/mount_fixture.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "korr/user.h"
#include "module_call.h"
#include "platform/afp.h"
#include "platform/app_priv.h"
#include "platform/bandwidth.h"
#include "platform/diskreport.h"
#include "platform/ftp.h"
#include "platform/home.h"
#include "platform/korracl.h"
#include "platform/ldap.h"
#include "platform/netbkp.h"
#include "platform/nfs_conf.h"
#include "platform/quota.h"
#include "platform/sched_json.h"
#include "platform/sched_task.h"
#include "platform/share_ops.h"
#include "platform/volume_enum.h"
#include "platform/web_server.h"
#include "platform/wins.h"

namespace {

namespace fs = std::filesystem;
using confbkp_test::V1Bytes;
using korr::testing::Eventually;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::RunOutput;
using korr::testing::WriteFile;

// The two API names passed to Api(): Export drives the backup one through start, status and
// download, and Restore drives the restore one through upload, start and status.
constexpr const char *kBackupApi = "KORR.Backup.Config.Backup";
constexpr const char *kRestoreApi = "KORR.Backup.Config.Restore";

// Services whose switches the settings routines turn.
constexpr const char *kServices[] = {"samba",
                                     "atalk",
                                     "bonjour",
                                     "nfsd",
                                     "ftpd",
                                     "ftpd-ssl",
                                     "sftp",
                                     "rsyncd",
                                     "img_backupd",
                                     "webdav-httpd-pure",
                                     "webdav-httpd-ssl",
                                     "spindel"};

constexpr char kSystemBob[] = "bob:x:200:100:Service:/var/empty:/sbin/nologin\n";

// Services writes this text to both KORR_SNMPD_CONF and KORR_SNMPD_CONF_BAK, so the first unit
// starts with the two files holding the same text.
constexpr char kSnmpd[] =
    "rocommunity wqzt localhost\nrocommunity netops\nrocommunity6 netops\n"
    "createuser monitor MD5 s3cretpass\nrouser monitor\nsysName nas-01\n"
    "sysContact ops@corp\nsysLocation rack 4\n";

// Services writes this to /etc/idmapd.conf, which Snapshot compares. Its section headers have no
// '=' and its keys have a space before '=', so KeyValueLinesSorted keeps its lines in their
// written order.
constexpr char kIdmap[] =
    "[General]\nDomain = corp.example\n\n[Mapping]\nNobody-User = nobody\n"
    "Nobody-Group = nogroup\n\n[Translation]\nMethod = static\nGSS-Methods = static\n\n"
    "[Static]\nalice@CORP = alice\n";

// A file of the unit as compared: its path and its text (the share
// database as its records, smb.conf as Samba reads it, a folder's extended
// attributes).
using UnitFiles = std::map<std::string, std::string>;

// A change a restore makes on purpose: in the file `path`, the first
// unit's text `from` becomes `to` on the second; a renamed account's name
// changes wherever it stands as a whole word.
struct Difference {
  // A key of UnitFiles: a file path, or "xattr " followed by a folder path.
  std::string path;
  std::string from;
  std::string to;
  // When false, only the first occurrence of `from` is replaced, even inside a longer word. When
  // true, every occurrence that stands as a whole word is replaced.
  bool everyWord = false;
};

// For example, Renamed("/etc/passwd", "bob", "carl") turns "bob:x" into "carl:x" but leaves
// "bobby" alone.
inline Difference Renamed(const std::string &path, const std::string &from, const std::string &to) {
  return {path, from, to, true};
}

// Letters, digits and '_' join a match to its neighbours. The cast keeps bytes above 127 from
// reaching isalnum as negative values, which the C library does not accept.
bool WordChar(char c) {
  return isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Applies a difference to a text; false when its text is not there.
bool Apply(const Difference &difference, std::string &text) {
  // Trace with from "bob", to "carl", everyWord set, text "bob,bobby bob": at 0 the next char ','
  // is not a word char, so the text becomes "carl,bobby bob" and the search resumes at 4. At 5 the
  // 'b' after "bob" rejects that match and the search resumes at 8. At 11 the match is replaced,
  // giving "carl,bobby carl". Apply returns true.
  bool found = false;
  for (size_t at = text.find(difference.from); at != std::string::npos;
       at = text.find(difference.from, at)) {
    const size_t end = at + difference.from.size();
    if (difference.everyWord &&
        ((at > 0 && WordChar(text[at - 1])) || (end < text.size() && WordChar(text[end])))) {
      // Resume the search after the rejected match so it is not found again.
      at = end;
      continue;
    }
    text.replace(at, difference.from.size(), difference.to);
    found = true;
    if (!difference.everyWord) {
      break;
    }
    // Resume after the inserted text, so a `to` that contains `from` is not matched again.
    at += difference.to.size();
  }
  return found;
}

// The share database as its records, one line each, by name.
std::string ShareRecords() {
  // Each share appears as one line of its fields joined by '|'. A change in any single field then
  // shows up as a changed line when the two units are compared.
  KLIBSZLIST *names = KLIBCSzListAlloc(64);
  EXPECT_GE(KORRShareEnum(&names, KORR_SHARE_TYPE_ALL), 0);
  std::vector<std::string> lines;
  for (int i = 0; i < names->count; ++i) {
    KORRSHARE *share = nullptr;
    if (KORRShareGet(KLIBCSzListGet(names, i), &share) != 0) {
      // A share that cannot be read is reported as a test failure but does not stop the walk. That
      // share's line is simply left out.
      ADD_FAILURE() << "cannot read share " << KLIBCSzListGet(names, i);
      continue;
    }
    // For example, the docs share made by Shares gives a line starting
    // "docs|Documents|/volume1/docs|read alice,@staff|write bob|deny |2|1|". The status, FTP flags
    // and key length come after it.
    lines.push_back(std::string(share->szName) + "|" + share->szComment + "|" + share->szPath +
                    "|read " + share->szReadList + "|write " + share->szWriteList + "|deny " +
                    share->szInvalidUsers + "|" + std::to_string(share->nFixed) + "|" +
                    std::to_string(share->blBrowseable) + "|" + std::to_string(share->ftpFlags) +
                    "|" + std::to_string(share->status) + "|" + std::to_string(share->keyLength));
    KORRShareFree(share);
  }
  KLIBCSzListFree(names);
  // Sorting removes any dependence on the order in which the platform enumerates shares.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string &line : lines) {
    text += line + "\n";
  }
  return text;
}

// Two lowercase digits per byte, so "\x01\xff" becomes "01ff". `digits` holds two digits plus
// snprintf's terminator.
std::string Hex(const std::string &bytes) {
  std::string hex;
  char digits[3];
  for (unsigned char byte : bytes) {
    snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  return hex;
}

// The extended attributes of a folder, one "name=hex" line each, sorted.
std::string Attributes(const std::string &path) {
  // llistxattr fills `names` with NUL-terminated names back to back and returns their total
  // length. The l-variants read the entry itself rather than a symlink's target. If the call
  // returns -1, the loop does not run and the folder's text is empty.
  char names[4096];
  ssize_t size = llistxattr(path.c_str(), names, sizeof names);
  std::vector<std::string> lines;
  // Each step skips one name and its terminating NUL.
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
    char value[4096];
    // A value the call cannot read gives a negative length and is shown as an empty hex string.
    ssize_t length = lgetxattr(path.c_str(), names + at, value, sizeof value);
    lines.push_back(std::string(names + at) + "=" +
                    Hex(std::string(value, length > 0 ? static_cast<size_t>(length) : 0)));
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string &line : lines) {
    text += line + "\n";
  }
  return text;
}

// A file of key=value lines says nothing by the order of its lines: its
// lines sorted. Other files stay as they are.
std::string KeyValueLinesSorted(const std::string &text) {
  // Sorting applies only when every line has the form key=value with a nonempty key. A line with
  // no '=', a leading '=', or a space, tab, '[' or ':' before its first '=' makes the function
  // return the text unchanged. For example, "b=2\na=1\n" becomes "a=1\nb=2\n", while "a = 1\n"
  // stays as written.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    size_t equals = line.find('=');
    if (equals == 0 || equals == std::string::npos || line.find_first_of(" \t[:") < equals) {
      return text;
    }
    lines.push_back(line);
  }
  // A last line without a newline is never examined, so such text is returned unchanged. An empty
  // file is also returned unchanged.
  if (start != text.size() || lines.empty()) {
    return text;
  }
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const std::string &line : lines) {
    sorted += line + "\n";
  }
  return sorted;
}

// Every file a restore may write, read as it is compared.
UnitFiles Snapshot() {
  // Keys are file paths, plus "xattr <folder>" entries for the folders of /volume1. Two snapshots
  // match only when they hold the same keys with the same texts.
  UnitFiles files;
  auto add = [&](const std::string &path) {
    // smb.conf is compared as testparm prints it, not as raw text. The path reaches the shell as
    // $1 rather than inside the command string. testparm's stderr is dropped, and a nonzero exit
    // is a test failure.
    if (path == KORR_SMB_CONF) {
      int status = -1;
      files[path] = RunOutput(
          {"/bin/sh", "-c", "exec /usr/bin/testparm -s \"$1\" 2>/dev/null", "sh", path}, &status);
      EXPECT_EQ(status, 0) << "testparm refused " << path;
    } else if (path == KORR_SHARE_DB_PATH) {
      // The share database file is compared through its records rather than its bytes.
      files[path] = ShareRecords();
    } else {
      files[path] = KeyValueLinesSorted(ReadFile(path));
    }
  };
  // Every regular file under these roots is compared, at any depth. A root that is absent adds
  // nothing.
  for (const char *root : {"/usr/korr/etc", "/etc/httpd/sites-enabled-user", "/run/korrservice"}) {
    if (!PathExists(root)) {
      continue;
    }
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) {
        add(entry.path().string());
      }
    }
  }
  // These single files are compared only where they exist on the unit.
  for (const char *path :
       {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/group_desc", "/etc/korruser.conf",
        "/etc/korrinfo.conf", "/etc/exports", "/etc/crontab", "/etc/idmapd.conf", KORR_NFS_KEYTAB,
        KORR_PHP_USER_SETTINGS}) {
    if (PathExists(path)) {
      add(path);
    }
  }
  // Only the top-level folders of /volume1 are compared, by their extended attributes. lost+found
  // and @tmp are skipped.
  for (const auto &entry : fs::directory_iterator("/volume1")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && name != "lost+found" && name != "@tmp") {
      files["xattr " + entry.path().string()] = Attributes(entry.path().string());
    }
  }
  return files;
}

// The second unit's files equal the first unit's with the differences
// applied, file by file and whole.
void ExpectSameUnit(const UnitFiles &first, const UnitFiles &second,
                    const std::vector<Difference> &differences) {
  // The differences are applied to a copy of the first unit, in the given order.
  UnitFiles expected = first;
  for (const Difference &difference : differences) {
    // operator[] creates an empty entry for a path the first unit lacks. Apply then finds nothing,
    // and the fatal assertion ends the comparison.
    std::string &text = expected[difference.path];
    ASSERT_TRUE(Apply(difference, text))
        << difference.path << " lacks \"" << difference.from << "\":\n"
        << text;
  }
  // Every expected file must exist on the second unit with the expected text.
  for (const auto &[path, text] : expected) {
    auto found = second.find(path);
    if (found == second.end()) {
      ADD_FAILURE() << path << " is missing on the second unit";
      continue;
    }
    EXPECT_EQ(found->second, text) << path;
  }
  // The reverse check: a file written only on the second unit also fails the test.
  for (const auto &[path, text] : second) {
    EXPECT_TRUE(expected.count(path) != 0) << path << " is only on the second unit:\n" << text;
  }
}

// SetUp gives each test a unit in its base state. CleanUnit later replaces it with a second base
// unit, which is the target of the restore.
class ConfigRoundTrip : public korr::testing::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    BaseUnit();
  }

  // What every unit holds before anyone configures it.
  void BaseUnit() {
    MountDataVolume(1);
    // The length 6 is the length of "nas-01".
    ASSERT_EQ(sethostname("nas-01", 6), 0);
    // The defaults file sets the support flags this unit is built with. The next file holds the
    // values a configuration changes.
    WriteFile("/etc.defaults/korrinfo.conf",
              "maxaccounts=\"100\"\nmaxgroups=\"100\"\nmaxshares=\"100\"\nsupport_quota=\"yes\"\n"
              "support_share_encryption=\"yes\"\nsupport_korracl=\"yes\"\nsupportdomain=\"yes\"\n"
              "supportldap=\"yes\"\n"
              "support_nfs_kerberos=\"yes\"\nnetbkp=\"yes\"\nsupportweb=\"yes\"\n"
              "supportHTTPS=\"yes\"\n");
    WriteFile("/etc.defaults/VERSION",
              "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"25556\"\n");
    WriteFile("/etc/korrinfo.conf", "unique=\"kxm_x86_ce\"\nadmin_port=\"5000\"\n");
    // Only the built-in accounts exist here. Accounts appends the made ones to these lines, so it
    // must run after BaseUnit.
    WriteFile("/etc/passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "admin:x:1024:100:System default user:/var/services/homes/admin:/bin/sh\n"
              "guest:x:1025:100:Guest:/nonexistent:/sbin/nologin\n");
    WriteFile("/etc/shadow",
              "root:*:19000:0:99999:7:::\nadmin:$6$admin:19000:0:99999:7:::\n"
              "guest:!:19000:0:99999:7::19500:\n",
              0600);
    WriteFile("/etc/group", "root:x:0:\nusers:x:100:admin,guest\nadministrators:x:101:admin\n");
    WriteFile("/etc/korruser.conf", "");
    // The descriptions every unit is shipped with, as its updates write them.
    WriteFile("/etc/group_desc",
              "users:System default group\nadministrators:System default admin group\n");
    WriteFile("/usr/korr/etc/private/smbpasswd", "", 0600);
    WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
    // The account databases are rebuilt after the passwd, shadow and group files are written.
    // Accounts rebuilds them again after its own writes.
    KORRUserDbRebuild();
    KORRUserSecretDbRebuild();
    KORRGroupDbRebuild();
    WriteFile(korr::platform::kAclSupportTable, "/volume1 1 2\n");
    WriteFile(KORR_SMB_CONF,
              "[global]\n\tworkgroup = WORKGROUP\n\tsecurity = user\n\tlocal master = no\n");
    WriteFile("/usr/korr/etc/smbinfo.conf", "[global]\n    veto files=\n");
    WriteFile("/etc/exports", "");
    WriteFile("/etc/crontab", "SHELL=/bin/sh\n");
    WriteFile(KLIB_SERVICECFG_GLOBAL_FILE, "{}");
    // Each service in kServices gets a config with auto_start "no". For example, samba.cfg holds
    // {"auto_start": "no", "init_job_map": {"upstart": ["samba"]}}. Services then sets run keys
    // for them on the first unit.
    for (const char *service : kServices) {
      WriteFile(std::string(KLIB_SERVICECFG_DEFAULT_DIR "/") + service + ".cfg",
                std::string("{\"auto_start\": \"no\", \"init_job_map\": {\"upstart\": [\"") +
                    service + "\"]}}\n");
    }
    WriteFile(KORR_QUOTA_DIR "/volumes.conf", "/volume1=\"yes\"\n");
    WriteFile("/etc/php/php.ini", "");
    WriteFile(KORR_PHP_USER_SETTINGS_DEFAULT,
              "apc.enabled= 0\ndisplay_errors= Off\nopen_basedir= /var/services/web\n");
    // The user PHP settings start as a copy of the defaults. Services later rewrites them with
    // different values.
    WriteFile(KORR_PHP_USER_SETTINGS, ReadFile(KORR_PHP_USER_SETTINGS_DEFAULT));
    MakeDirs("/etc/httpd/sites-enabled-user");
    korr::testing::PlaceProgram("/usr/korr/bin/korrconfbkp",
                                korr::testing::StandInProgram("korrconfbkp"));
  }

  // A fresh unit in place of this one.
  void CleanUnit() {
    // Mounts come off in the reverse of their mounting order, so a mount nested in another is
    // removed before its parent. MNT_DETACH detaches even a busy mount.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      umount2(it->c_str(), MNT_DETACH);
    }
    // The list is cleared so the next BaseUnit and teardown see none of the old mounts.
    mounts_.clear();
    korr::testing::ResetSandbox();
    BaseUnit();
  }

  // The first unit's accounts: two users and a group beside the built-in
  // ones, written as the platform writes an account that was made (the
  // backup keeps no login shell: a made account has none).
  static void Accounts() {
    // alice is uid 1026, bob is uid 1027, and the group staff is gid 1040. AppPrivileges,
    // Bandwidth and the FTP chroot rules in Services refer to these numbers.
    WriteFile("/etc/passwd", ReadFile("/etc/passwd") +
                                 "alice:x:1026:100:Alice:/var/services/homes/alice:/sbin/nologin\n"
                                 "bob:x:1027:100:Bob:/var/services/homes/bob:/sbin/nologin\n");
    WriteFile("/etc/korruser.conf", "alice:0:\nbob:0:\n");
    WriteFile(
        "/etc/shadow",
        ReadFile("/etc/shadow") +
            "alice:$6$salt$alicehash:19000:0:99999:7:::\nbob:$6$salt$bobhash:19000:0:99999:7:::\n",
        0600);
    WriteFile("/usr/korr/etc/private/smbpasswd",
              "alice:1026:LMALICE0000000000000000000000000:NTALICE0000000000000000000000000:"
              "[U          ]:LCT-00000000:\n"
              "bob:1027:LMBOB000000000000000000000000000:NTBOB000000000000000000000000000:"
              "[U          ]:LCT-00000000:\n",
              0600);
    // The group file is written whole, repeating the base lines before adding staff.
    WriteFile("/etc/group",
              "root:x:0:\nusers:x:100:admin,guest\n"
              "administrators:x:101:admin\nstaff:x:1040:alice,bob\n");
    KORRUserDbRebuild();
    KORRUserSecretDbRebuild();
    KORRGroupDbRebuild();
  }

  // The KORRSHARE holds pointers into the arguments and into `path`, so it is valid only while
  // this call runs. Each share lives at /volume1/<name>.
  static void AddShare(const char *name, const char *read, const char *write, uint32_t status,
                       const char *comment) {
    KORRSHARE share{};
    const std::string path = std::string("/volume1/") + name;
    share.szName = const_cast<char *>(name);
    share.szPath = const_cast<char *>(path.c_str());
    share.szComment = const_cast<char *>(comment);
    share.szReadList = const_cast<char *>(read);
    share.szWriteList = const_cast<char *>(write);
    share.szInvalidUsers = const_cast<char *>("");
    share.nFixed = 2;
    share.blBrowseable = 1;
    share.status = status;
    share.keyLength = 32;
    // On failure the platform error code is printed in hex.
    ASSERT_EQ(KORRShareCreate(&share), 0) << name << " " << std::hex << KLIBCErrGet();
  }

  // Shares with access lists, an ACL, NFS rules and an encrypted one.
  static void Shares() {
    // In the access lists a leading '@' names a group: docs can be read by alice and by staff.
    AddShare("docs", "alice,@staff", "bob", KORR_SHARE_ACL, "Documents");
    AddShare("media", "", "@staff", 0, "");
    AddShare("secret", "", "alice", KORR_SHARE_ENCRYPTION, "");
    MakeDirs(KORR_SHARE_KEY_DIR);
    // The encrypted share's key file lies in KORR_SHARE_KEY_DIR, named after the share.
    WriteFile(std::string(KORR_SHARE_KEY_DIR) + "/secret.key", "KEYBYTES", 0600);
    // The explicit length of 17 keeps the embedded NUL bytes. A string built from a C literal
    // alone would stop at the first NUL.
    const std::string acl("\x01\x00\x00\x00\x02\x00\x00\x00raw-acl\xff\x00", 17);
    ASSERT_EQ(KORRACLRawSetToEA("/volume1/docs", -1, acl.data(), 17), 0);
    // The archive flags record that /volume1/docs carries an ACL.
    ASSERT_EQ(KORRACLArchiveSet("/volume1/docs", -1,
                                KORR_ACL_ARCHIVE_HAS_ACL | KORR_ACL_ARCHIVE_VALID, 0),
              0);
    // Two NFS export lines, one for docs with two clients and one for media, using different
    // security flavours.
    WriteFile("/etc/exports",
              "/volume1/docs 10.0.0.0/8(rw,no_root_squash,sync,secure,sec=sys) "
              "host3(ro,root_squash,sync,secure,sec=krb5i)\n"
              "/volume1/media host2(ro,root_squash,async,insecure,sec=krb5:krb5p)\n");
  }

  static void Quotas() {
    // The device of the internal volume is copied into a string before the volume list is freed.
    KORR_MOUNT_VOL_INFO *volumes = KORRMountVolAllEnum(nullptr, KORR_VOLUME_LOC_INTERNAL, 0);
    ASSERT_NE(volumes, nullptr);
    const std::string device = volumes->szDevice;
    KORRMountVolInfoFree(volumes);
    KORR_QUOTA alice{20, 0, 0};
    ASSERT_EQ(KORRQuotaSet("alice", device.c_str(), &alice, 1), 0);
    // bob's quota is set with all three fields zero.
    KORR_QUOTA none{0, 0, 0};
    ASSERT_EQ(KORRQuotaSet("bob", device.c_str(), &none, 1), 0);
  }

  static void AppPrivileges() {
    // The three rules use types 0, 1 and 2, with ids 1026 (alice), 1040 (staff) and 0. Each rule
    // has one allowed address, and the deny list is filled only where one is given.
    // KLIBAppPrivRuleSet stores the whole list at once.
    KLIBCDLIST *list = KLIBAppPrivDListAlloc();
    struct {
      int type;
      unsigned id;
      const char *app;
      const char *allow;
      const char *deny;
    } rules[] = {{0, 1026, "files", "10.0.0.0/8", nullptr},
                 {1, 1040, "desktop", "0.0.0.0", "10.1.1.1"},
                 {2, 0, "remote", "0.0.0.0", nullptr}};
    for (const auto &rule : rules) {
      KLIBAPPPRIVRULE *made = KLIBAppPrivRuleAlloc();
      made->type = rule.type;
      made->id = rule.id;
      snprintf(made->szApp, sizeof made->szApp, "%s", rule.app);
      KLIBCSzListPush(&made->pAllowIP, rule.allow);
      if (rule.deny != nullptr) {
        KLIBCSzListPush(&made->pDenyIP, rule.deny);
      }
      ASSERT_EQ(KLIBCDListAppend(list, made), 0);
      KLIBAppPrivRuleFree(made);
    }
    ASSERT_EQ(KLIBAppPrivRuleSet(list), 0);
    KLIBCDListFree(list);
  }

  // Limits of alice on FTP and of staff on WebDAV; every other protocol of
  // each account saved as unlimited (state 2).
  static void Bandwidth() {
    // Three accounts times four protocols give twelve saved configurations. Kind 1 goes with the
    // users 1026 and 1027, kind 2 with the group 1040.
    for (const auto &[kind, id] :
         std::vector<std::pair<int, uint32_t>>{{1, 1026}, {1, 1027}, {2, 1040}}) {
      for (int protocol : {1, 2, 4, 8}) {
        KORR_BANDWIDTH_CONF limit{};
        limit.kind = kind;
        limit.id = id;
        limit.protocol = protocol;
        limit.state = 2;
        if (id == 1026 && protocol == 4) {
          limit.state = 1;
          limit.upload_rate = 10;
          limit.download_rate = 20;
          limit.upload_rate2 = 30;
          limit.download_rate2 = 40;
          snprintf(limit.schedule_plan, sizeof limit.schedule_plan, "%s", "1,2");
        } else if (id == 1040 && protocol == 2) {
          limit.state = 3;
          limit.upload_rate = 5;
          limit.download_rate = 6;
        }
        ASSERT_EQ(KORRBandwidthConfSetByID(&limit), 0);
      }
    }
  }

  // Every service away from its first state.
  static void Services() {
    // LDAP client: bound with a customised profile, through the calls and in
    // the order a restore makes them, so both units' files read alike.
    for (const char *key : {"uidmap_min", "uidmap_max", "gidmap_min", "gidmap_max"}) {
      // key[0] picks the value: both uid bounds get "10000" and both gid bounds get "0".
      ASSERT_EQ(KORRLDAPNslcdConfSetOne(key, key[0] == 'u' ? "10000" : "0", 0), 0);
    }
    ASSERT_EQ(KORRLDAPNslcdConfSetOne("profile", "customized", 0), 0);
    WriteFile("/tmp/ldap.profile",
              "filter passwd (objectClass=person)\nmap passwd uid sAMAccountName\n"
              "map group member uniqueMember\n");
    KLIBSZHASH *filter = KLIBCSzHashAlloc(16);
    KLIBSZHASH *map = KLIBCSzHashAlloc(16);
    ASSERT_EQ(KORRLDAPNslcdProfileGet("/tmp/ldap.profile", &filter, &map), 0);
    // The result is kept so the two hashes are freed before the assertion can end the function.
    int profileSet = KORRLDAPNslcdProfileSet(KORR_LDAP_NSLCD_CONF, filter, map);
    KLIBCSzHashFree(filter);
    KLIBCSzHashFree(map);
    ASSERT_EQ(profileSet, 0);
    ASSERT_EQ(KORRLDAPBind("ssl", "ldap.example.lan", "dc=example,dc=lan",
                           "cn=admin,dc=example,dc=lan", "Bind-pw 42"),
              0);
    ASSERT_EQ(KORRLDAPSetSMBSupportPAM(), 0);
    // A workgroup unit whose domain settings were saved once: the domain's
    // DNS server and the advanced domain options, before the file service's.
    char dns[16] = "";
    // The DNS server now in use is saved as the domain's DNS server, through a 16-byte buffer.
    ASSERT_EQ(KORRNetDNSGet(dns, sizeof dns), 0);
    ASSERT_EQ(KLIBCINFOSetKeyValue("domain_dns", dns), 0);
    KORR_SMB_ADV_CONF domain{};
    domain.winbindExpandGroups = 1;
    ASSERT_EQ(KORRSMBAdvConfSet(domain, KORR_SMB_ADV_DOMAIN), 0);
    // Windows file service.
    ASSERT_EQ(KLIBServicecfgRunKeySet("samba", 1), 0);
    ASSERT_EQ(KORRWinsSet("10.0.0.5"), 0);
    // The "\t%s = %s\n" format matches the indentation of the global section BaseUnit writes.
    ASSERT_EQ(
        KLIBCFileSetSectionValue(KORR_SMB_CONF, "global", "max protocol", "SMB3", "\t%s = %s\n"),
        0);
    ASSERT_EQ(KLIBCINFOSetKeyValue("oplock_disabled", "yes"), 0);
    ASSERT_EQ(KLIBCINFOSetKeyValue("smbxferlog", "yes"), 0);
    KORR_SMB_ADV_CONF adv{};
    adv.blFollowSymlinks = 1;
    adv.blEnableVetoFiles = 1;
    snprintf(adv.szVetoFiles, sizeof adv.szVetoFiles, "%s", "/.DS_Store/");
    adv.blSortedDirectories = 1;
    ASSERT_EQ(KORRSMBAdvConfSet(adv, KORR_SMB_ADV_BASIC), 0);
    // Apple file service.
    ASSERT_EQ(KORRUISetAFP(1, "media", 0), 0);
    ASSERT_EQ(KLIBServicecfgRunKeySet("atalk", 1), 0);
    ASSERT_EQ(KLIBServicecfgRunKeySet("bonjour", 1), 0);
    ASSERT_EQ(KLIBCINFOSetKeyValue("afp_umask", "yes"), 0);
    // NFS with its Kerberos key table.
    KORR_NFS_CONF nfs{};
    nfs.readSize = 32768;
    nfs.writeSize = 16384;
    snprintf(nfs.szPrincipal, sizeof nfs.szPrincipal, "nfs/nas.corp@CORP");
    nfs.v4Enable = 1;
    nfs.statdPort = 4000;
    nfs.nlmPort = 4001;
    nfs.customPortEnable = 1;
    ASSERT_EQ(KORRNFSConfSet(&nfs), 0);
    ASSERT_EQ(KLIBServicecfgRunKeySet("nfsd", 1), 0);
    WriteFile("/etc/idmapd.conf", kIdmap);
    // The explicit length of 8 keeps the bytes exactly as given, and the mode 0600 keeps the key
    // table private.
    WriteFile(KORR_NFS_KEYTAB, std::string("\x05\x02keytab", 8), 0600);
    // FTP and SFTP.
    KORR_FTP_CONF ftp{};
    snprintf(ftp.szPort, sizeof ftp.szPort, "2121");
    snprintf(ftp.szAnonRoot, sizeof ftp.szAnonRoot, "/volume1/media");
    ftp.reportExtIP = 1;
    ftp.anonymous = 1;
    ftp.anonChroot = 1;
    ftp.lowPort = 50000;
    ftp.highPort = 50100;
    ftp.mode = KORR_FTP_MODE_PLAIN | KORR_FTP_MODE_FTPES;
    ftp.utf8 = 1;
    ftp.maxConnPerIP = 5;
    ASSERT_EQ(KORRFTPConfSet(ftp), 0);
    ASSERT_EQ(KORRSFTPConfigSet(1, 2222), 0);
    ASSERT_EQ(KORRFTPTimeOutSet(600), 0);
    ASSERT_EQ(KORRFTPFIPSEnabledSet(1), 0);
    ASSERT_EQ(KORRFTPASCIIEnabledSet(0), 0);
    ASSERT_EQ(KORRFTPUmaskEnabledSet(0), 0);
    ASSERT_EQ(KORRFTPUseUTF8Set(0), 0);
    ASSERT_EQ(KLIBCINFOSetKeyValue("ftp_ext_ip", "10.1.2.3"), 0);
    // Chroot rules for the user 1026 (alice) and the group 1040 (staff).
    confbkp_test::List rules = confbkp_test::MakeList({"u:1026:/home", "g:1040:/volume1/media"});
    ASSERT_EQ(KORRFTPChrootRuleSave(rules.get()), 0);
    // Each of the three global bandwidth limits (FTP here, network backup and WebDAV below) has
    // its own first field and plan, so a mix-up between them after restore shows as a changed
    // file.
    KORR_BANDWIDTH_GLOBAL_CONF ftpLimit{4, 1, {}, "1,2,3"};
    ASSERT_EQ(KORRBandwidthGlobalConfSet(&ftpLimit), 0);
    for (const char *service : {"ftpd", "ftpd-ssl", "sftp"}) {
      ASSERT_EQ(KLIBServicecfgRunKeySet(service, 1), 0);
    }
    // Network backup.
    ASSERT_EQ(KLIBCINFOSetKeyValue("rsync_sshd_port", "2224"), 0);
    ASSERT_EQ(KLIBCINFOSetKeyValue("use_rsyncd_conf", "yes"), 0);
    ASSERT_EQ(KORRUISetK2K(1, "cid-1", "server one"), 0);
    WriteFile(KORR_CHRONWELL_SERVER_CONF, "enable_server=yes\n");
    ASSERT_EQ(KLIBServicecfgRunKeySet("rsyncd", 1), 0);
    ASSERT_EQ(KLIBServicecfgRunKeySet("img_backupd", 1), 0);
    KORR_BANDWIDTH_GLOBAL_CONF netbkpLimit{8, 1, {}, "9,9"};
    ASSERT_EQ(KORRBandwidthGlobalConfSet(&netbkpLimit), 0);
    // WebDAV.
    ASSERT_EQ(KLIBServicecfgRunKeySet("webdav-httpd-pure", 1), 0);
    ASSERT_EQ(KLIBServicecfgRunKeySet("webdav-httpd-ssl", 1), 0);
    ASSERT_EQ(KLIBCINFOSetKeyValue("WebDavPort", "5005"), 0);
    ASSERT_EQ(KLIBCINFOSetKeyValue("secure_WebDavPort", "5006"), 0);
    ASSERT_EQ(KLIBCINFOSetKeyValue("webdavxferlog", "yes"), 0);
    ASSERT_EQ(KLIBCINFOSetKeyValue("webdavdepthinfinity", "yes"), 0);
    KORR_BANDWIDTH_GLOBAL_CONF webdavLimit{2, 1, {}, "4,5"};
    ASSERT_EQ(KORRBandwidthGlobalConfSet(&webdavLimit), 0);
    // Web service with two virtual hosts.
    ASSERT_EQ(KLIBServicecfgRunKeySet("spindel", 1), 0);
    // These PHP settings differ from the defaults BaseUnit copied.
    WriteFile(KORR_PHP_USER_SETTINGS,
              "apc.enabled= 1\ndisplay_errors= On\nopen_basedir= /var/services/web:/tmp\n"
              "opcache.enable= 1\nopcache.enable_cli= 1\n");
    for (const auto &[key, value] :
         std::vector<std::pair<const char *, const char *>>{{"supportweblocaluser", "yes"},
                                                            {"php_openbasedir_customize", "yes"},
                                                            {"addport", "yes"},
                                                            {"httpport", "8080"},
                                                            {"runWebHTTPS", "yes"},
                                                            {"httpsport", "8443"},
                                                            {"runuserspdy", "yes"},
                                                            {"runuserhsts", "yes"}}) {
      ASSERT_EQ(KLIBCINFOSetKeyValue(key, value), 0);
    }
    // `hosts` starts empty, and KORRVHostAppend extends it through its address. The count 2 passed
    // to KORRVHostInfoAllSet matches the two hosts appended.
    KORR_VHOST *hosts = nullptr;
    for (const auto &[protocol, port, host, folder] :
         std::vector<std::tuple<int, int, const char *, const char *>>{
             {0, 8081, "blog.example", "blog"}, {1, 8444, "shop.example", "shop/www"}}) {
      KORR_VHOST *made = KORRVHostCreate();
      made->protocol = protocol;
      made->port = port;
      made->szHost = strdup(host);
      made->szFolder = strdup(folder);
      KORRVHostAppend(&hosts, made);
    }
    ASSERT_EQ(KORRVHostInfoAllSet(hosts, 2), 0);
    KORRVHostFree(hosts);
    // SNMP.
    ASSERT_EQ(KLIBCINFOSetKeyValue("runsnmpd", "yes"), 0);
    WriteFile(KORR_SNMPD_CONF, kSnmpd);
    WriteFile(KORR_SNMPD_CONF_BAK, kSnmpd);
    // Home service and password strength.
    ASSERT_EQ(KORRUserHomeEnable("/volume1", 0), 0);
    ASSERT_EQ(KLIBCINFOSetKeyValue("enable_homeshare_recyclebin", "yes"), 0);
    ASSERT_EQ(KLIBUserPasswordRuleSet(1, 1, 1, 0, 1, 0, 9), 0);
    ASSERT_EQ(KLIBCINFOSetKeyValue("forget_password_enable", "yes"), 0);
    // A task of a built-in application, and a storage report profile.
    KORR_SCHED_TASK *task = KORRSchedTaskAlloc();
    // The schedule is built from JSON before the task's name, application, command and state are
    // filled in. The task is then saved and freed.
    Json::Value schedule = module_testing::Parse(
        R"({"schedule":{"type":"daily","hour":4,"minute":0,"repeat_hour":0,"last_work_hour":4}})");
    ASSERT_TRUE(KORRSchedTaskConvertFromJson_Schedule(schedule, task));
    snprintf(task->name, sizeof task->name, "%s", "weekly report");
    snprintf(task->app, sizeof task->app, "%s", "korr_disk_report");
    KORRSchedCTaskSetCommand(task, "/usr/korr/bin/korrdiskreport --run");
    task->state = 1;
    ASSERT_EQ(KORRSchedTaskSave(task), 0);
    KORRSchedTaskFree(task);
    ASSERT_EQ(KorrDarProfileSaveByJson("monthly", R"({"type":"volume","volumes":["/volume1"]})"),
              0);
  }

  // status stays -1 until RunOutput sets it. json is filled only for methods whose reply is JSON.
  struct Reply {
    int status = -1;
    std::string out;
    Json::Value json;
  };

  Reply Api(const char *api, const std::string &method, const std::string &params,
            std::vector<std::string> extra = {}) {
    // Arguments of the web-API call: module, API name, version "1", method and its JSON
    // parameters, followed by `extra`.
    std::vector<std::string> argv = {
        KORR_WEBAPI_CALL, KORR_BACKUP_MODULE, api, "1", method, params};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Reply reply;
    reply.out = RunOutput(argv, &reply.status);
    // A download writes a file rather than a JSON reply, so its output is not parsed.
    if (method != "download") {
      reply.json = module_testing::Parse(reply.out);
    }
    return reply;
  }

  // Asks a started task's status until it says the task ended (failed or
  // finished); false when the deadline passed first. Each ask starts the
  // web-API host anew, so the task's own processes (those not in `before`)
  // are first let end, and the status is then mostly asked once. A task
  // process that never ends is a failure of its own, named here.
  bool AwaitEnd(const char *api, const std::string &task, const std::vector<pid_t> &before,
                Reply *status) {
    // If processes started since `before` are still running, their pids are reported as a test
    // failure, and the status is still polled.
    if (!korr::testing::WaitUntilAlone(before)) {
      std::string left;
      for (pid_t pid : korr::testing::OtherProcesses()) {
        if (std::find(before.begin(), before.end(), pid) == before.end()) {
          left += " " + std::to_string(pid);
        }
      }
      ADD_FAILURE() << api << " " << task << ": processes of the task did not end, pids" << left;
    }
    return Eventually([&] {
      *status = Api(api, "status", task);
      // The poll stops both on a failed reply and on a finished task. The caller tells the two
      // apart through the last reply kept in `status`.
      return status->json["success"] == false || status->json["data"]["finish"] == true;
    });
  }

  // A backup through the web API: the archive as the download sends it.
  std::string Export() {
    // The processes running before the task starts are recorded first, so AwaitEnd can tell the
    // task's own processes apart.
    const std::vector<pid_t> before = korr::testing::OtherProcesses();
    const std::string id = Api(kBackupApi, "start", "{}").json["data"]["task_id"].asString();
    // For example, the id "abc" gives {"task_id":"abc"}.
    const std::string task = R"({"task_id":")" + id + R"("})";
    Reply status;
    EXPECT_TRUE(AwaitEnd(kBackupApi, task, before, &status));
    EXPECT_EQ(status.json["success"], true) << status.out;
    // The saved download holds the HTTP headers followed by the archive.
    Api(kBackupApi, "download", task, {"--output", "/tmp/download"});
    const std::string reply = ReadFile("/tmp/download");
    // The archive starts after the first blank line. The +4 skips the "\r\n\r\n" itself, and a
    // reply without one yields an empty string.
    const size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
  }

  // Uploads the backup and restores everything from it, the shares first
  // named, as the web page asks.
  void Restore(const std::string &upload, const std::string &version) {
    // The upload must report the backup version the caller expects. The returned bvs_id then names
    // the restore task.
    Reply uploaded = Api(kRestoreApi, "upload", "{}", {"--upload", upload});
    ASSERT_EQ(uploaded.json["data"]["bvs_version"], version) << uploaded.out;
    const std::string id = uploaded.json["data"]["bvs_id"].asString();
    const std::vector<pid_t> before = korr::testing::OtherProcesses();
    // The restore runs as the user admin. Its categories name "share" first and then "all".
    Reply start = Api(kRestoreApi, "start",
                      R"({"bvs_id":")" + id + R"(","category_or_service_ids":["share","all"]})",
                      {"--user", "admin"});
    ASSERT_EQ(start.json["success"], true) << start.out;
    // The status is asked by the same bvs_id the upload returned.
    const std::string task = R"({"task_id":")" + id + R"("})";
    Reply status;
    ASSERT_TRUE(AwaitEnd(kRestoreApi, task, before, &status));
    EXPECT_EQ(status.json["success"], true) << status.out;
  }
};

}  // namespace

#endif  // KORR_WEBAPI_BACKUP_TESTS_CONFIG_ROUNDTRIP_FIXTURE_H
