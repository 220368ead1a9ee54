// Shared folders through the store and back: export with access lists,
// NFS rules, ACLs and keys; queries of stores and version-1 sections; the
// verdicts of the check; the import's cases.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "confbkp/confbkp.h"
#include "confbkp/group/confbkp_group.h"
#include "confbkp/restore_journal.h"
#include "confbkp/share/confbkp_share.h"
#include "confbkp/user/confbkp_user.h"
#include "confbkp_test_util.h"
#include "korr/acl.h"
#include "korr/error.h"
#include "korr/group.h"
#include "korr/share.h"
#include "korr/testing/mount_fixture.h"
#include "korr/testing/sandbox.h"
#include "korr/user.h"
#include "platform/call_log.h"
#include "platform/korracl.h"
#include "platform/nfs_rule.h"
#include "platform/share_ops.h"

namespace {

using confbkp_test::Handle;
using confbkp_test::Items;
using confbkp_test::List;
using confbkp_test::MakeList;
using confbkp_test::RunOutput;
using confbkp_test::V1Bytes;
using korr::testing::FakeProgram;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

constexpr char kStoreDir[] = "/tmp/bkp";
constexpr char kStore[] = "/tmp/bkp/_Korr_ConfBkp.db";
// The tables the share export writes and the share import reads, plus the user and group tables
// the journal test fills. Every INSERT in this file lists its values by position, so a new or
// moved column here means changing ShareRow, aclRow and each raw INSERT as well.
constexpr char kShareSchema[] =
    "CREATE TABLE confbkp_user_tb (name TEXT, uid INTEGER, gid INTEGER, description TEXT, "
    "mail TEXT, passwd TEXT, LMPW TEXT, NTPW TEXT, disallowChPasswd INTEGER, expire INTEGER, "
    "authType INTEGER);"
    "CREATE TABLE confbkp_group_tb (name TEXT, gid INTEGER, description TEXT);"
    "CREATE TABLE confbkp_share_tb (share_name TEXT, description TEXT, path TEXT, "
    "notHideShare INTEGER, ShareStatus INTEGER, FTPPrivilege INTEGER, fType INTEGER, "
    "EncKeyLen INTEGER, acl_archive INTEGER, acl TEXT, acl_size INTEGER);"
    "CREATE TABLE confbkp_share_privilege_id_tb (share_name TEXT, user_or_group TEXT, "
    "id INTEGER, name TEXT, privilege TEXT);"
    "CREATE TABLE confbkp_share_nfs_rule_tb (share_path TEXT, host TEXT, privilege INTEGER, "
    "root_squash INTEGER, sync INTEGER, insecure INTEGER, sys INTEGER, krb5 INTEGER, "
    "krb5i INTEGER, krb5p INTEGER);";

// Runs a script through the sqlite3 program against kStore and returns its stdout: one row per
// line, columns joined by "|", which is the form every expected string below is written in. A
// nonzero exit is reported as a failure, but the output is still returned.
std::string Sql(const std::string &script) {
  int status = -1;
  std::string out = RunOutput({"/usr/bin/sqlite3", kStore, script}, &status);
  EXPECT_EQ(status, 0) << script;
  return out;
}

// A share for AddShare or AddShareRecord. The lists are comma-separated names, a leading "@"
// marking a group, as in "alice,@staff". The tests use designated initializers, so the fields must
// keep this order. AddShareRecord reads only name, path and status.
struct ShareSetup {
  std::string name;
  std::string path;
  std::string read = "";
  std::string write = "";
  std::string deny = "";
  uint32_t status = 0;
  std::string comment = "";
};

class ShareBackup : public korr::testing::MountTest {
 protected:
  // Sets up volume1 with ACL support, smb.conf, the share limit and feature flags, and local
  // accounts. The ids of alice (1026), bob (1027), carol (1028) and staff (1030) are the ones the
  // expected access-list rows carry.
  void SetUp() override {
    MountTest::SetUp();
    MountDataVolume(1);
    WriteFile(korr::platform::kAclSupportTable, "/volume1 1 2\n");
    MakeDirs("/usr/korr/etc");
    WriteFile(KORR_SMB_CONF, "[global]\n\tworkgroup = WORK\n");
    WriteFile("/etc.defaults/korrinfo.conf",
              "maxshares=\"100\"\nsupport_share_encryption=\"yes\"\nsupport_korracl=\"yes\"\n");
    WriteFile("/etc/passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "admin:x:1024:100::/var/services/homes/admin:/bin/sh\n"
              "alice:x:1026:100::/var/services/homes/alice:/bin/sh\n"
              "bob:x:1027:100::/var/services/homes/bob:/bin/sh\n"
              "carol:x:1028:100::/var/services/homes/carol:/bin/sh\n");
    WriteFile("/etc/shadow",
              "root:!:19000:0:99999:7:::\nadmin:!:19000:0:99999:7:::\n"
              "alice:!:19000:0:99999:7:::\nbob:!:19000:0:99999:7:::\n"
              "carol:!:19000:0:99999:7:::\n",
              0600);
    WriteFile("/etc/korruser.conf", "");
    MakeDirs("/usr/korr/etc/private");
    WriteFile("/usr/korr/etc/private/smbpasswd", "", 0600);
    WriteFile("/etc/group",
              "root:x:0:\nusers:x:100:admin,alice,bob,carol\nadministrators:x:101:admin\n"
              "staff:x:1030:alice\n");
    WriteFile("/etc/group_desc", "");
    WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
    WriteFile("/etc/exports", "");
    // The databases are rebuilt only after every account file is written; otherwise name and id
    // lookups in the share lists would not see these accounts.
    KORRUserDbRebuild();
    KORRUserSecretDbRebuild();
    KORRGroupDbRebuild();
  }

  // Shares on volumes the share writer does not make shares on (cluster,
  // USB) go straight into the share database.
  static void AddShareRecord(const ShareSetup &setup) {
    // The KORRSHARE borrows setup's strings, so setup must outlive the dump below. Its lists and
    // comment are always empty, whatever setup holds.
    KORRSHARE share{};
    share.szName = const_cast<char *>(setup.name.c_str());
    share.szPath = const_cast<char *>(setup.path.c_str());
    share.szComment = const_cast<char *>("");
    share.szReadList = const_cast<char *>("");
    share.szWriteList = const_cast<char *>("");
    share.szInvalidUsers = const_cast<char *>("");
    share.nFixed = 2;
    share.blBrowseable = 1;
    share.status = setup.status;
    share.keyLength = 32;
    // ASSERT_NE in a void helper returns from the helper only; the calling test goes on running.
    KORRSHAREDB *db = KORRShareDBOpen();
    ASSERT_NE(db, nullptr);
    // Only the record is written: no directory is made. Tests that need the path on disk create it
    // themselves, as ShareOnAnotherFileSystemIsLeftOut does for /volume2/fat.
    EXPECT_EQ(KORRShareDBSet(db, nullptr, &share), 0);
    EXPECT_EQ(KORRShareDBDump(db), 0);
    KORRShareDBClose(db);
  }

  static void AddShare(const ShareSetup &setup) {
    KORRSHARE share{};
    share.szName = const_cast<char *>(setup.name.c_str());
    share.szPath = const_cast<char *>(setup.path.c_str());
    share.szComment = const_cast<char *>(setup.comment.c_str());
    share.szReadList = const_cast<char *>(setup.read.c_str());
    share.szWriteList = const_cast<char *>(setup.write.c_str());
    share.szInvalidUsers = const_cast<char *>(setup.deny.c_str());
    share.nFixed = 2;
    share.blBrowseable = 1;
    share.status = setup.status;
    share.keyLength = 32;
    // On failure the message carries the share name and the library's last error code in hex.
    ASSERT_EQ(KORRShareCreate(&share), 0) << setup.name << " " << std::hex << KLIBCErrGet();
  }

  // A new store with the share tables, opened for an export.
  static Handle ExportStore() {
    // The old store file is unlinked first, so the schema script always runs on an empty database.
    // Tests drop the returned handle, by scope or reset, before reading the file with Sql.
    MakeDirs(kStoreDir);
    unlink(kStore);
    Sql(kShareSchema);
    return Handle(KORRConfbkpOpen(kStoreDir, kStore));
  }

  // The device without any share (the store stays).
  static void CleanUnit() {
    // Deletes every enumerated share: its directory and then its database record. It then dumps
    // the database and empties /etc/exports. The store under kStoreDir is left in place, so a
    // restore can run from it afterwards.
    KORRSHAREDB *db = KORRShareDBOpen();
    KLIBSZLIST *names = KLIBCSzListAlloc(64);
    KORRShareEnum(&names, KORR_SHARE_TYPE_ALL);
    for (int i = 0; i < names->count; ++i) {
      KORRSHARE *share = nullptr;
      ASSERT_EQ(KORRShareGet(KLIBCSzListGet(names, i), &share), 0);
      // The directory goes too, so a later import has to recreate it rather than find it.
      RunOutput({"/bin/rm", "-rf", share->szPath});
      KORRShareFree(share);
      KORRShareDBDelete(db, KLIBCSzListGet(names, i));
    }
    KORRShareDBDump(db);
    KORRShareDBClose(db);
    KLIBCSzListFree(names);
    WriteFile("/etc/exports", "");
  }

  // A store written by the sqlite3 program, opened for a restore.
  static Handle RestoreStore(const std::string &rows, int overwrite = 1) {
    // The rows are SQL statements appended to the schema script, so they may also create extra
    // tables, as the journal test does. The store is opened with no chosen list and with the given
    // overwrite flag; only the journal test passes 0.
    MakeDirs(kStoreDir);
    unlink(kStore);
    Sql(kShareSchema + rows);
    return Handle(ConfBkpAllocV3(kStoreDir, nullptr, overwrite));
  }

  // An INSERT with an empty description, notHideShare 1, the given ShareStatus, FTPPrivilege 0,
  // fType 2, EncKeyLen 32, an ACL archive value of 0, an empty acl and acl_size 0. Name and path
  // are pasted into single quotes as given.
  static std::string ShareRow(const std::string &name, const std::string &path,
                              uint32_t status = 0) {
    return "INSERT INTO confbkp_share_tb VALUES('" + name + "','','" + path + "','1','" +
           std::to_string(status) + "','0','2','32','0','','0');";
  }

  // Reads one string field of a live share through a member pointer and copies it before the share
  // is freed. "(none)" means KORRShareGet found no share of that name, so a test can check that a
  // share is absent with the same EXPECT_EQ.
  static std::string ListOf(const char *name, char *KORRSHARE::*field) {
    KORRSHARE *share = nullptr;
    if (KORRShareGet(name, &share) != 0) {
      return "(none)";
    }
    std::string list = share->*field;
    KORRShareFree(share);
    return list;
  }
};

// Round trip. Shares with access lists, two NFS rules and a raw ACL are exported, the unit is
// cleaned, and the import must bring back the lists, the comment, the exports line, the ACL
// archive bits and the raw ACL bytes.
TEST_F(ShareBackup, ExportedSharesComeBackOntoACleanedUnit) {
  // "ghost" and "@nogroup" have no account in SetUp. The expected privilege rows leave them out,
  // and so do the restored lists, so names that do not resolve at export do not come back.
  AddShare({.name = "docs",
            .path = "/volume1/docs",
            .read = "alice,@staff,ghost",
            .write = "bob",
            .deny = "carol,@nogroup",
            .status = KORR_SHARE_ACL | KORR_SHARE_RECYCLE,
            .comment = "Documents"});
  AddShare({.name = "media", .path = "/volume1/media"});
  WriteFile("/etc/exports",
            "/volume1/docs 10.0.0.0/8(rw,no_root_squash,sync,secure,sec=sys) "
            "host2(ro,root_squash,async,insecure,sec=krb5:krb5p)\n");
  // Built with an explicit length because the bytes hold NULs; the export must store acl_size 17
  // for docs.
  const std::string aclBytes("\x01\x00\x00\x00\x02\x00\x00\x00raw-acl\xff\x00", 17);
  ASSERT_EQ(KORRACLRawSetToEA("/volume1/docs", -1, aclBytes.data(), 17), 0);
  ASSERT_EQ(
      KORRACLArchiveSet("/volume1/docs", -1, KORR_ACL_ARCHIVE_HAS_ACL | KORR_ACL_ARCHIVE_VALID, 0),
      0);
  // The archive bits are read back as they stand, so the restored value is compared with exactly
  // this, not with a constant.
  unsigned bitsBefore = 0;
  ASSERT_EQ(KORRACLArchiveGet("/volume1/docs", -1, &bitsBefore), 0);
  ASSERT_NE(bitsBefore, 0u);

  {
    Handle handle = ExportStore();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(KORRConfbkpShareExport(handle.get()), 0);
  }
  // Debian's sqlite3 reads what the export wrote.
  EXPECT_EQ(Sql("select share_name, description, path, notHideShare, ShareStatus, acl_size "
                "from confbkp_share_tb order by share_name;"),
            "docs|Documents|/volume1/docs|1|384|17\nmedia||/volume1/media|1|0|0\n");
  // Privilege rows follow the read, write and deny lists in turn: read gives RO, write gives RW,
  // deny gives Deny. A group row carries the group's gid, 1030 for staff.
  EXPECT_EQ(Sql("select user_or_group, id, name, privilege from confbkp_share_privilege_id_tb;"),
            "user|1026|alice|RO\ngroup|1030|staff|RO\nuser|1027|bob|RW\nuser|1028|carol|Deny\n");
  EXPECT_EQ(Sql("select * from confbkp_share_nfs_rule_tb;"),
            "/volume1/docs|10.0.0.0/8|1|0|1|0|1|0|0|0\n"
            "/volume1/docs|host2|0|1|0|1|0|1|0|1\n");

  // docs must really be gone, so the import has to create it rather than update it.
  CleanUnit();
  ASSERT_NE(KORRShareGet("docs", nullptr), 0);
  Handle handle(ConfBkpAllocV3(kStoreDir, nullptr, 1));
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(KORRConfbkpShareImport(handle.get(), 1, nullptr), 0);

  // The restored lists hold only the names that were stored.
  EXPECT_EQ(ListOf("docs", &KORRSHARE::szReadList), "alice,@staff");
  EXPECT_EQ(ListOf("docs", &KORRSHARE::szWriteList), "bob");
  EXPECT_EQ(ListOf("docs", &KORRSHARE::szInvalidUsers), "carol");
  EXPECT_EQ(ListOf("docs", &KORRSHARE::szComment), "Documents");
  EXPECT_EQ(ListOf("media", &KORRSHARE::szPath), "/volume1/media");
  // The rules come back in reverse order of their rows.
  EXPECT_EQ(ReadFile("/etc/exports"),
            "/volume1/docs host2(ro,root_squash,async,insecure,sec=krb5:krb5p) "
            "10.0.0.0/8(rw,no_root_squash,sync,secure,sec=sys)\n");
  // The restored archive bits must equal bitsBefore. The raw ACL is read with the call that
  // returns 1 here, and its bytes must equal aclBytes; the buffer it hands back is freed with
  // free.
  unsigned bits = 0;
  ASSERT_EQ(KORRACLArchiveGet("/volume1/docs", -1, &bits), 0);
  EXPECT_EQ(bits, bitsBefore);
  char *raw = nullptr;
  int size = 0;
  ASSERT_EQ(KORRACLRawGetFromEA("/volume1/docs", -1, KORR_ACL_TYPE_SELF, &raw, &size), 1);
  EXPECT_EQ(std::string(raw, static_cast<size_t>(size)), aclBytes);
  free(raw);
  int status = -1;
  // testparm parses the whole smb.conf. An exit status of 0 and a [docs] section show the import
  // wrote a section Samba accepts.
  std::string parsed = RunOutput({"/usr/bin/testparm", "-s", KORR_SMB_CONF}, &status);
  EXPECT_EQ(status, 0) << parsed;
  EXPECT_NE(parsed.find("[docs]"), std::string::npos) << parsed;
}

// KORRConfbkpShareCheck gives one verdict per requested name, in request order. Each one comes
// from comparing the stored share with the live unit: letter case, encryption, Windows flags,
// refused names, volume kind and cluster ownership.
TEST_F(ShareBackup, Verdicts) {
  // The programs at these three paths are replaced for the test. The one at kGlusterVolume prints
  // gvol1. The one at kGlusterShare prints false, except true for "-g gs_other". The one at
  // kSurveillance prints gs_surv and gs_survwin. These outputs decide the verdicts of the cluster
  // cases below.
  constexpr char kGlusterVolume[] = "/var/packages/Shardwick/target/sbin/korr_computing_gvolume";
  constexpr char kGlusterShare[] = "/var/packages/Shardwick/target/sbin/korrservicegshare";
  constexpr char kSurveillance[] = "/var/packages/Wardglass/target/bin/korrsurv_backup";
  FakeProgram volumes(kGlusterVolume);
  volumes.Stdout("gvol1\n");
  FakeProgram gshare(kGlusterShare);
  gshare.Stdout("false\n").When({"-g", "gs_other"}, 0, "true\n");
  FakeProgram surveillance(kSurveillance);
  surveillance.Stdout("gs_surv\ngs_survwin\n");
  // The mount points are plain directories. The live shares under them are added as records only,
  // through AddShareRecord.
  MakeDirs("/volumeGluster1");
  MakeDirs("/volumeUSB1/usbshare1");
  AddShare({.name = "live", .path = "/volume1/live"});
  AddShare({.name = "notstored", .path = "/volume1/notstored"});
  AddShare({.name = "enc", .path = "/volume1/enc"});
  AddShare({.name = "win", .path = "/volume1/win"});
  // A live usbdata on a USB path, while the stored usbdata lies on /volume1; the expected verdict
  // is err_not_valid_fs.
  AddShareRecord({.name = "usbdata", .path = "/volumeUSB1/usbshare1/usbdata"});
  AddShare({.name = "gs_nc", .path = "/volume1/gs_nc"});
  // The live GS_CASE differs from the stored gs_case only in letter case. On the cluster volume
  // that gives cluster_err_name_case_diff, whereas "Live" against live "live" on volume1 gives
  // overwrite.
  AddShareRecord({.name = "GS_CASE", .path = "/volumeGluster1/GS_CASE"});
  for (const char *name : {"gs_surv", "gs_other", "gs_free"}) {
    AddShareRecord({.name = name, .path = std::string("/volumeGluster1/") + name});
  }
  // The live gs_survwin carries KORR_SHARE_WIN but its stored row does not; the expected verdict
  // is cluster_err_acl.
  AddShareRecord(
      {.name = "gs_survwin", .path = "/volumeGluster1/gs_survwin", .status = KORR_SHARE_WIN});
  // "plain" and "aclshare" have no live share. "../x" and "-x" are names the check refuses.
  std::string rows = ShareRow("plain", "/volume1/plain") + ShareRow("Live", "/volume1/live") +
                     ShareRow("enc", "/volume1/enc", KORR_SHARE_ENCRYPTION) +
                     ShareRow("win", "/volume1/win", KORR_SHARE_WIN) +
                     ShareRow("usbdata", "/volume1/usbdata") +
                     ShareRow("aclshare", "/volume1/aclshare", KORR_SHARE_ACL) +
                     ShareRow("../x", "/volume1/x") + ShareRow("-x", "/volume1/-x");
  for (const char *name :
       {"gs_nc", "gs_case", "gs_surv", "gs_survwin", "gs_other", "gs_free", "gs_new"}) {
    rows += ShareRow(name, std::string("/volumeGluster1/") + name);
  }
  Handle handle = RestoreStore(rows);
  ASSERT_NE(handle, nullptr);

  struct Case {
    const char *requested;
    const char *verdict;
  };
  // gs_new is stored but has no live share: cluster_no. gs_free is live, is not listed by the
  // kSurveillance program and gets false from the kGlusterShare program: cluster_overwrite, the
  // same verdict as gs_surv.
  const Case cases[] = {
      {"plain", "no"},
      {"live", "overwrite"},  // stored as "Live": the letter case does not matter
      {"notstored", "rename"},
      {"@enc@", "rename"},  // stored encrypted, live plain
      {"enc", "rename"},    // not stored in that form
      {"win", "rename"},    // the Windows-share flags differ
      {"usbdata", "err_not_valid_fs"},
      {"aclshare", "no"},
      {"../x", "err_not_valid_fs"},
      {"-x", "err_not_valid_fs"},
      {"gs_new", "cluster_no"},
      {"gs_nc", "cluster_err_not_cluster"},
      {"gs_case", "cluster_err_name_case_diff"},
      {"gs_surv", "cluster_overwrite"},
      {"gs_survwin", "cluster_err_acl"},
      {"gs_other", "cluster_err_other_service"},
      {"gs_free", "cluster_overwrite"},
  };
  std::vector<std::string> requested;
  std::vector<std::string> expected;
  for (const Case &c : cases) {
    requested.emplace_back(c.requested);
    expected.emplace_back(c.verdict);
  }
  // The check writes into a list passed by address. release() hands over the raw pointer so the
  // function may replace the list, and reset() takes ownership of whatever it left there.
  List names = MakeList(requested);
  List verdicts = MakeList({});
  KLIBSZLIST *raw = verdicts.release();
  ASSERT_EQ(KORRConfbkpShareCheck(handle.get(), names.get(), &raw), 0);
  verdicts.reset(raw);
  EXPECT_EQ(Items(verdicts.get()), expected);

  // A device without share encryption, ACLs or cluster volumes.
  WriteFile("/etc.defaults/korrinfo.conf", "maxshares=\"100\"\n");
  // With the support flags gone from korrinfo.conf and the volume program removed, the same stored
  // shares now get support errors, while "plain" still gets "no".
  unlink(kGlusterVolume);
  names = MakeList({"@enc@", "aclshare", "gs_new", "plain"});
  verdicts = MakeList({});
  raw = verdicts.release();
  ASSERT_EQ(KORRConfbkpShareCheck(handle.get(), names.get(), &raw), 0);
  verdicts.reset(raw);
  EXPECT_EQ(Items(verdicts.get()),
            (std::vector<std::string>{"err_not_support_enc", "err_not_support_acl",
                                      "cluster_err_no_volume", "no"}));
  // Nothing changed.
  KORRSHARE *share = nullptr;
  // The check is read-only: "plain" was not created, and the live "live" keeps its spelling rather
  // than the stored "Live".
  EXPECT_NE(KORRShareGet("plain", &share), 0);
  EXPECT_EQ(ListOf("live", &KORRSHARE::szName), "live");
}

// KORRConfbkpShareImportList restores the requested names and returns -1 when one of them failed;
// the other names in the list are still restored.
TEST_F(ShareBackup, ImportCases) {
  // A live share the backup lacks, a live share spelled in another letter
  // case, a live share whose 99 temporary names are taken, the surveillance
  // share.
  AddShare({.name = "notstored", .path = "/volume1/notstored"});
  AddShare({.name = "Docs", .path = "/volume1/Docs", .comment = "live"});
  AddShare({.name = "busy", .path = "/volume1/busy"});
  // busy_1 to busy_99 are all taken, so busy has no temporary name to move aside to. The records
  // can share one path because AddShareRecord makes no directory.
  for (int n = 1; n <= 99; ++n) {
    AddShareRecord({.name = "busy_" + std::to_string(n), .path = "/volume1/busy_x"});
  }
  // maxshares 200 leaves room beyond the 102 live shares: notstored, Docs, busy and the 99 busy_n.
  WriteFile("/etc.defaults/korrinfo.conf", "maxshares=\"200\"\nsupportsurveillance=\"yes\"\n");
  // The stored docs has description "stored", path /volume2/docs, notHideShare 0 and FTPPrivilege
  // 1. Both it and Surveillance grant bob RW.
  Handle handle = RestoreStore(
      "INSERT INTO confbkp_share_tb VALUES('docs','stored','/volume2/docs','0','0','1','2','32',"
      "'0','','0');" +
      ShareRow("Surveillance", "/volume1/surveillance") +
      "INSERT INTO confbkp_share_privilege_id_tb VALUES('Surveillance','user','1027','bob','RW');"
      "INSERT INTO confbkp_share_privilege_id_tb VALUES('docs','user','1027','bob','RW');");
  ASSERT_NE(handle, nullptr);
  // The requested spellings differ in case from the stored "docs" and "Surveillance".
  List names = MakeList({"notstored", "DOCS", "busy", "surveillance"});
  EXPECT_EQ(KORRConfbkpShareImportList(handle.get(), names.get()), -1);  // "busy" failed

  // The live share moved aside; a default share took its name.
  EXPECT_EQ(ListOf("notstored_1", &KORRSHARE::szPath), "/volume1/notstored_1");
  EXPECT_EQ(ListOf("notstored", &KORRSHARE::szPath), "/volume1/notstored");
  EXPECT_EQ(ListOf("notstored", &KORRSHARE::szComment), "");
  // Updated in place under the stored spelling, then named as requested.
  EXPECT_EQ(ListOf("DOCS", &KORRSHARE::szName), "DOCS");
  EXPECT_EQ(ListOf("DOCS", &KORRSHARE::szComment), "stored");
  EXPECT_EQ(ListOf("DOCS", &KORRSHARE::szWriteList), "bob");
  EXPECT_EQ(ListOf("DOCS", &KORRSHARE::szPath), "/volume1/DOCS");
  // No free temporary name: the live share stays.
  EXPECT_EQ(ListOf("busy", &KORRSHARE::szPath), "/volume1/busy");
  // The surveillance share's lists are the device's own.
  EXPECT_EQ(ListOf("Surveillance", &KORRSHARE::szReadList), "admin");
  EXPECT_EQ(ListOf("Surveillance", &KORRSHARE::szWriteList), "");

  // Without "maxshares" no share is created, an update in place still is.
  WriteFile("/etc.defaults/korrinfo.conf", "");
  // The first handle is closed before RestoreStore unlinks and rebuilds the store file.
  handle.reset();
  handle = RestoreStore(ShareRow("fresh", "/volume1/fresh") +
                        "INSERT INTO confbkp_share_tb VALUES('docs','again','/volume1/docs','0',"
                        "'0','1','2','32','0','','0');");
  names = MakeList({"fresh", "docs"});
  EXPECT_EQ(KORRConfbkpShareImportList(handle.get(), names.get()), -1);
  EXPECT_EQ(ListOf("fresh", &KORRSHARE::szName), "(none)");
  // The live share found as "docs" takes the stored comment "again" even without maxshares, while
  // "fresh" is never created.
  EXPECT_EQ(ListOf("docs", &KORRSHARE::szComment), "again");
}

// A run that failed after it entered a user, a group and a share leaves
// them in the journal; accounts and a share made since took their uid, gid
// and name. The next restore of the backup finishes none of them: it treats
// the stored objects as clashing with objects of the unit, and leaves the
// unit's own untouched.
TEST_F(ShareBackup, ObjectsThatTookTheKeysOfAFailedRunsObjectsAreLeftAlone) {
  // dave (uid 1031), crew (gid 1041) with dave as its member, and projects with dave RW. The
  // member table is created by the rows themselves, since kShareSchema lacks it.
  const std::string rows =
      "CREATE TABLE confbkp_group_member_list_tb (group_name TEXT, member_name TEXT);"
      "INSERT INTO confbkp_user_tb VALUES('dave','1031','100','Dave','dave@x','$6$davehash',"
      "'LM','NTDAVE','0','4294967295','1');"
      "INSERT INTO confbkp_group_tb VALUES('crew','1041','The crew');"
      "INSERT INTO confbkp_group_member_list_tb VALUES('crew','dave');" +
      ShareRow("projects", "/volume1/projects") +
      "INSERT INTO confbkp_share_privilege_id_tb VALUES('projects','user','1031','dave','RW');";
  // Account and group limits are appended to the file SetUp wrote.
  WriteFile("/etc.defaults/korrinfo.conf",
            ReadFile("/etc.defaults/korrinfo.conf") + "maxaccounts=\"100\"\nmaxgroups=\"100\"\n");
  // volume2 holds the projects share made between the two runs.
  MountDataVolume(2);
  // One restore: a user, a group and a share import between journal Begin and End, opened with
  // overwrite 0 and with admin (1024) as the operating user. When fail is true, a marker file is
  // written for each writer so its call fails. The markers are always removed before End, so the
  // next run starts without them. The lambda returns whether all three imports gave 0.
  const auto run = [&](bool fail) {
    Handle handle = RestoreStore(rows, 0);
    EXPECT_NE(handle, nullptr);
    handle->szOpUserName = strdup("admin");
    handle->opUid = 1024;
    const char *const writers[] = {"KORRUserSet", "KORRGroupSet", "KORRShareCreate"};
    for (const char *function : writers) {
      if (fail) {
        WriteFile(korr::platform::FailMarkerPath(function), "");
      }
    }
    using Kind = KORR::Backup::RestoreJournal::Kind;
    EXPECT_TRUE(KORR::Backup::RestoreJournal::Begin(kStoreDir));
    const int users = KORRConfbkpUserImport(handle.get());
    const int groups = KORRConfbkpGroupImport(handle.get());
    const int shares = KORRConfbkpShareImport(handle.get(), 1, nullptr);
    for (const char *function : writers) {
      unlink(korr::platform::FailMarkerPath(function).c_str());
    }
    const bool ok = users == 0 && groups == 0 && shares == 0;
    // End gets the run's outcome and the three kinds. After the failed run the journal file must
    // hold entries; after the good run the test expects the file to be gone.
    KORR::Backup::RestoreJournal::End(ok, {Kind::kUser, Kind::kGroup, Kind::kShare});
    return ok;
  };
  ASSERT_FALSE(run(true));
  const std::string journal = ReadFile(KORR::Backup::RestoreJournal::kPath);
  // Each entry is matched with a newline on both sides, so it must be a whole line and not the
  // file's first line. The fields are kind, key and name, joined by tabs; the share entry holds
  // PROJECTS and its path.
  for (const char *entry : {"\ngroup\t1041\tcrew\n", "\nshare\tPROJECTS\t/volume1/projects\n",
                            "\nuser\t1031\tdave\n"}) {
    EXPECT_NE(journal.find(entry), std::string::npos) << entry << " not in\n" << journal;
  }

  // erin gets dave's uid, the group ops crew's gid, and a share named
  // projects lies on another volume.
  WriteFile("/etc/passwd",
            ReadFile("/etc/passwd") + "erin:x:1031:100:Erin:/var/services/homes/erin:/bin/sh\n");
  WriteFile("/etc/shadow", ReadFile("/etc/shadow") + "erin:$6$erinhash:19000:0:99999:7:::\n", 0600);
  WriteFile("/etc/group", ReadFile("/etc/group") + "ops:x:1041:erin\n");
  KORRUserDbRebuild();
  KORRUserSecretDbRebuild();
  KORRGroupDbRebuild();
  AddShare({.name = "projects", .path = "/volume2/projects", .write = "erin", .comment = "Plans"});
  WriteFile("/volume2/projects/plan.txt", "erin's data");
  // Snapshots of the account files, to show that the second run changes none of them.
  const std::string passwd = ReadFile("/etc/passwd");
  const std::string shadow = ReadFile("/etc/shadow");
  const std::string group = ReadFile("/etc/group");

  // The second run reports success, yet it leaves the accounts, the share, its file and its lists
  // as they were, and removes the journal.
  ASSERT_TRUE(run(false));
  EXPECT_EQ(ReadFile("/etc/passwd"), passwd);
  EXPECT_EQ(ReadFile("/etc/shadow"), shadow);
  EXPECT_EQ(ReadFile("/etc/group"), group);
  EXPECT_EQ(ListOf("projects", &KORRSHARE::szPath), "/volume2/projects");
  EXPECT_EQ(ListOf("projects", &KORRSHARE::szWriteList), "erin");
  EXPECT_EQ(ListOf("projects", &KORRSHARE::szComment), "Plans");
  EXPECT_EQ(ReadFile("/volume2/projects/plan.txt"), "erin's data");
  EXPECT_FALSE(PathExists(KORR::Backup::RestoreJournal::kPath));
}

// Stored values that would reach a path, an allocation, the exports file
// or the share writer unchecked fail their share only.
TEST_F(ShareBackup, BadStoredValuesFailOnlyTheirShare) {
  // The acl column holds the ACL bytes in encoded form, and acl_size is the byte count the import
  // expects after decoding. The ACL archive value is 24 in every such row.
  auto aclRow = [](const std::string &name, int size, const std::string &text) {
    return "INSERT INTO confbkp_share_tb VALUES('" + name + "','','/volume1/" + name +
           "','1','0','0','2','32','24','" + text + "','" + std::to_string(size) + "');";
  };
  // The host field and the root_squash flag are chosen per row. "h(rw) *" holds option syntax and
  // a space; a flag of 2 is neither 0 nor 1.
  auto nfsRow = [](const std::string &name, const std::string &host, int flag) {
    return "INSERT INTO confbkp_share_nfs_rule_tb VALUES('/volume1/" + name + "','" + host +
           "','1','" + std::to_string(flag) + "','1','0','1','0','0','0');";
  };
  Handle handle = RestoreStore(
      ShareRow("../x", "/volume1/x") + ShareRow("-x", "/volume1/-x") +
      ShareRow("good", "/volume1/good") +
      aclRow("hugeacl", 100000, "AAAA") +                  // more than an attribute holds
      aclRow("shortacl", 5, "AQAAAAIAAAByYXctYWNs/wA=") +  // 17 bytes, not 5
      aclRow("goodacl", 4, "AQAAAA==") +                   // exactly 4 bytes
      ShareRow("badhost", "/volume1/badhost") + nfsRow("badhost", "h(rw) *", 1) +
      ShareRow("badflag", "/volume1/badflag") + nfsRow("badflag", "host", 2) +
      ShareRow("badlist", "/volume1/badlist") +
      "INSERT INTO confbkp_share_privilege_id_tb VALUES('badlist','user','1040','x','RW');");
  ASSERT_NE(handle, nullptr);
  // A local user whose name holds a quote: the lists hold names as the
  // restored system spells them, and smb.conf quotes them.
  WriteFile("/etc/passwd", ReadFile("/etc/passwd") + "q\"uote:x:1040:100::/:/bin/sh\n");
  WriteFile("/etc/shadow", ReadFile("/etc/shadow") + "q\"uote:!:19000:0:99999:7:::\n", 0600);
  KORRUserDbRebuild();
  KORRUserSecretDbRebuild();
  // The -1 reports the failed shares; good and goodacl are still restored.
  EXPECT_EQ(KORRConfbkpShareImport(handle.get(), 1, nullptr), -1);
  for (const char *restored : {"good", "goodacl"}) {
    EXPECT_EQ(ListOf(restored, &KORRSHARE::szName), restored);
  }
  char *raw = nullptr;
  int size = 0;
  ASSERT_EQ(KORRACLRawGetFromEA("/volume1/goodacl", -1, KORR_ACL_TYPE_SELF, &raw, &size), 1);
  // goodacl's ACL is exactly its 4 decoded bytes.
  EXPECT_EQ(std::string(raw, static_cast<size_t>(size)), std::string("\x01\0\0\0", 4));
  free(raw);
  // Neither hugeacl nor shortacl ends up with a raw ACL.
  for (const char *name : {"hugeacl", "shortacl"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(KORRACLRawGetFromEA((std::string("/volume1/") + name).c_str(), -1, KORR_ACL_TYPE_SELF,
                                  &raw, &size),
              1);
  }
  // The exports file stays empty, so neither badhost's nor badflag's rule was written.
  EXPECT_EQ(ReadFile("/etc/exports"), "");
  // The refused lists are checked before the share is made; the ACL and NFS
  // steps come after it (the share stays, its import failed).
  EXPECT_EQ(ListOf("badlist", &KORRSHARE::szName), "(none)");
}

TEST_F(ShareBackup, AFailedAccessListRowFailsTheExport) {
  // The deny entry carol forces a row into the access-list table, which this store lacks.
  AddShare({.name = "docs", .path = "/volume1/docs", .deny = "carol"});
  MakeDirs(kStoreDir);
  unlink(kStore);
  // A store without the access-list table: the deny row cannot be written.
  Sql("CREATE TABLE confbkp_share_tb (share_name TEXT, description TEXT, path TEXT, "
      "notHideShare INTEGER, ShareStatus INTEGER, FTPPrivilege INTEGER, fType INTEGER, "
      "EncKeyLen INTEGER, acl_archive INTEGER, acl TEXT, acl_size INTEGER);");
  Handle handle(KORRConfbkpOpen(kStoreDir, kStore));
  ASSERT_NE(handle, nullptr);
  // The failed access-list insert turns the whole export into -1.
  EXPECT_EQ(KORRConfbkpShareExport(handle.get()), -1);
}

// The test checks that neither /volume1/-x nor /x, where ../x would lead from /volume1, exists
// afterwards, while good is still restored.
TEST_F(ShareBackup, BadStoredNamesFailOnlyTheirShare) {
  Handle handle = RestoreStore(ShareRow("../x", "/volume1/x") + ShareRow("-x", "/volume1/-x") +
                               ShareRow("good", "/volume1/good"));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(KORRConfbkpShareImport(handle.get(), 1, nullptr), -1);
  EXPECT_EQ(ListOf("good", &KORRSHARE::szPath), "/volume1/good");
  EXPECT_FALSE(PathExists("/volume1/-x"));
  EXPECT_FALSE(PathExists("/x"));
  EXPECT_EQ(ListOf("-x", &KORRSHARE::szName), "(none)");
}

// A volume of a file system the backup does not keep shares of (ramfs
// here: this kernel has no vfat).
TEST_F(ShareBackup, ShareOnAnotherFileSystemIsLeftOut) {
  MakeDirs("/volume2");
  // A ramfs is mounted at /volume2 and listed in the volume table, so the unit sees it as a
  // volume; it is added to mounts_ with the fixture's other mounts.
  ASSERT_EQ(mount("ramfs", "/volume2", "ramfs", 0, nullptr), 0);
  mounts_.push_back("/volume2");
  WriteFile("/run/korrstorage/volumetab",
            ReadFile("/run/korrstorage/volumetab") +
                "/dev/md2 /volume2 normal none loc-internal cnr-internal\n");
  AddShare({.name = "docs", .path = "/volume1/docs"});
  // fat is a record only, and its directory is made by hand; the export must store docs and leave
  // fat out.
  AddShareRecord({.name = "fat", .path = "/volume2/fat"});
  MakeDirs("/volume2/fat");
  Handle handle = ExportStore();
  ASSERT_EQ(KORRConfbkpShareExport(handle.get()), 0);
  handle.reset();
  EXPECT_EQ(Sql("select share_name from confbkp_share_tb;"), "docs\n");
}

TEST_F(ShareBackup, Version1Records) {
  // Each version builds the same two-record section. Versions from 2 add an FTP value after the
  // two longs, and version 8 adds the share status.
  for (int version : {1, 2, 3, 8}) {
    SCOPED_TRACE(version);
    auto record = [&](V1Bytes &b, const std::string &name) {
      b.String(name)
          .String("/volume1/" + name)
          .String("comment " + name)
          .String("alice,@staff,ghost")
          .String("bob")
          .String("")
          .Long(2)
          .Long(1);
      if (version >= 2) {
        b.Long(1);  // FTP: no listing
      }
      if (version >= 8) {
        b.Long(KORR_SHARE_ACL);
      }
    };
    V1Bytes body;
    // The body starts with the record count, 2.
    body.Long(2);
    record(body, "first");
    record(body, "docs");
    MakeDirs("/tmp/v1");
    WriteFile("/tmp/v1/configbackup.bvs",
              V1Bytes().Header().Section(0x20, version, body.str()).str());
    Handle handle(ConfBkpAllocV1V2("/tmp/v1", 1));
    ASSERT_NE(handle, nullptr);
    long command = 0;
    ASSERT_EQ(ConfBkpGetNextFd(handle.get(), &command), 0);
    ASSERT_EQ(command, 0x20);
    List names = MakeList({});
    KLIBSZLIST *raw = names.release();
    ASSERT_EQ(KORRConfbkpShareEnum(handle.get(), &raw), 0);
    names.reset(raw);
    // Enumeration keeps record order: first, then docs.
    EXPECT_EQ(Items(names.get()), (std::vector<std::string>{"first", "docs"}));
    // Queries may come in any order: the section is read from its start.
    for (const char *name : {"docs", "first", "docs"}) {
      ConfbkpShareInfo info{};
      ASSERT_EQ(KORRConfbkpShareQuery(handle.get(), name, &info), 0);
      EXPECT_STREQ(info.name, name);
      // The expected FTP privilege depends on the version alone. Version 1 gives 0, versions 2 to
      // 7 give 7 although 1 was stored, and version 8 gives the stored 1. For example, version 3
      // gives 7.
      EXPECT_EQ(info.FTPPrivilege, version == 1 ? 0 : version < 8 ? 7 : 1);
      EXPECT_EQ(info.ShareStatus, version >= 8 ? KORR_SHARE_ACL : 0);
      // A version-1 backup keeps every name (renamed as the restore
      // renamed the accounts) before the lists are checked.
      EXPECT_STREQ(info.szRWList, "alice,@staff");
      // The record's first list comes back as szRWList and its second as szROList, and the unknown
      // "ghost" is dropped.
      EXPECT_STREQ(info.szROList, "bob");
      EXPECT_STREQ(info.szDenyList, "");
      EXPECT_EQ(info.EncKeyLen, 32);
      // Frees the strings the query filled in; info is a fresh value on each pass.
      KORRConfbkpShareDestory(&info);
    }
    ConfbkpShareInfo missing{};
    // The lookup is exact about letter case here: "DOCS" fails and leaves name null.
    EXPECT_EQ(KORRConfbkpShareQuery(handle.get(), "DOCS", &missing), -1);
    EXPECT_EQ(missing.name, nullptr);
  }
}

TEST_F(ShareBackup, EncryptedShareKeys) {
  AddShare({.name = "secret", .path = "/volume1/secret", .status = KORR_SHARE_ENCRYPTION});
  // An encrypted share's directory is named @secret@.
  ASSERT_TRUE(PathExists("/volume1/@secret@"));
  MakeDirs(KORR_SHARE_KEY_DIR);
  WriteFile(std::string(KORR_SHARE_KEY_DIR) + "/secret.key", "KEYBYTES", 0600);
  {
    Handle handle = ExportStore();
    ASSERT_EQ(KORRConfbkpShareExport(handle.get()), 0);
  }
  // The export packs the key into /tmp/bkp/encrypt, a tar holding .encrypt/secret, and leaves no
  // .encrypt directory behind.
  EXPECT_FALSE(PathExists("/tmp/bkp/.encrypt"));
  int status = -1;
  EXPECT_EQ(RunOutput({"/bin/tar", "-tzf", "/tmp/bkp/encrypt"}, &status),
            ".encrypt/\n.encrypt/secret\n");
  // The status stored for KORR_SHARE_ENCRYPTION alone is 2.
  EXPECT_EQ(Sql("select share_name, ShareStatus from confbkp_share_tb;"), "secret|2\n");

  // Restored onto a unit without the share or its key.
  CleanUnit();
  // The key goes too, so the restore must bring it back from the store.
  unlink((std::string(KORR_SHARE_KEY_DIR) + "/secret.key").c_str());
  {
    Handle handle(ConfBkpAllocV3(kStoreDir, nullptr, 1));
    // An encrypted share is requested by its @secret@ form.
    List names = MakeList({"@secret@"});
    ASSERT_EQ(KORRConfbkpShareImportList(handle.get(), names.get()), 0);
  }
  EXPECT_TRUE(PathExists("/volume1/@secret@"));
  EXPECT_EQ(ReadFile(std::string(KORR_SHARE_KEY_DIR) + "/secret.key"), "KEYBYTES");

  // A key file that is a link is not followed: the share comes back
  // without a key.
  CleanUnit();
  unlink((std::string(KORR_SHARE_KEY_DIR) + "/secret.key").c_str());
  // The tar is removed so that only the unpacked .encrypt/secret remains. That file is then
  // replaced by a link to /etc/shadow.
  unlink("/tmp/bkp/encrypt");
  unlink("/tmp/bkp/.encrypt/secret");  // the unpacked key of the last restore
  ASSERT_EQ(symlink("/etc/shadow", "/tmp/bkp/.encrypt/secret"), 0);
  {
    Handle handle(ConfBkpAllocV3(kStoreDir, nullptr, 1));
    List names = MakeList({"@secret@"});
    EXPECT_EQ(KORRConfbkpShareImportList(handle.get(), names.get()), 0);
  }
  // The share itself still comes back, but without a key file. The call log checked next must hold
  // only the first restore's call, naming the unpacked key, 0 and secret.
  EXPECT_EQ(ListOf("secret", &KORRSHARE::szName), "secret");
  EXPECT_FALSE(PathExists(std::string(KORR_SHARE_KEY_DIR) + "/secret.key"));
  // Only the first restore handed a key file on.
  EXPECT_EQ(ReadFile(korr::platform::CallLogPath("KORRShareEncKeyFileImport")),
            "/tmp/bkp/.encrypt/secret\t0\tsecret\n");
}

}  // namespace
