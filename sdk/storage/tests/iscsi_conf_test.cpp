// iSCSI configuration sections and LUN backup task records.
#include "korr/iscsi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "korr/error.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::WriteFile;

// Every test here runs in a fresh sandbox, so any file a test reads was created within that same
// test.
class IscsiConfTest : public korr::testing::SandboxTest {
 protected:
  // Fills a record with marker values (name "caller", blockSize 4096, stage 9) so a test can see
  // which fields a lookup leaves alone when it parses no matching key.
  static KORR_LUNBKP_TASK Untouched() {
    KORR_LUNBKP_TASK task;
    memset(&task, 0, sizeof(task));
    strcpy(task.szLunName, "caller");
    task.blockSize = 4096;
    task.stage = 9;
    return task;
  }
};

TEST_F(IscsiConfTest, SectionNames) {
  // The list pointer starts as a non-null dummy so the test proves that a missing file resets it
  // to nullptr while still returning 0.
  KLIBSZLIST *list = reinterpret_cast<KLIBSZLIST *>(0x1);
  EXPECT_EQ(KORRiSCSIConfSectionEnum("/etc/config/iscsi_trgt.conf", &list), 0);
  EXPECT_EQ(list, nullptr);

  // The line starting with ";" adds no section, and the trailing spaces after "[TARGET_2]" do not
  // stop it from being read, so three names come back in file order.
  WriteFile("/etc/config/iscsi_trgt.conf",
            "[TARGET_0]\nname = t0\n; [commented]\n[LUN_1]\nsize=1\n[TARGET_2]  \n");
  ASSERT_EQ(KORRiSCSIConfSectionEnum("/etc/config/iscsi_trgt.conf", &list), 3);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(KLIBCSzListGet(list, 0), "TARGET_0");
  EXPECT_STREQ(KLIBCSzListGet(list, 1), "LUN_1");
  EXPECT_STREQ(KLIBCSzListGet(list, 2), "TARGET_2");
  KLIBCSzListFree(list);
  // A null path fails with -1 and sets the error code.
  EXPECT_EQ(KORRiSCSIConfSectionEnum(nullptr, &list), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(IscsiConfTest, TaskRecord) {
  KORR_LUNBKP_TASK task = Untouched();
  EXPECT_EQ(KORRiSCSILunBkpTaskConfigGet("daily", &task), 0);  // no file
  WriteFile(KORR_LUNBKP_TASK_FILE,
            "[weekly]\nlunname = other\n"
            "[daily]\n"
            "lunname = lun1\nfull_path = /share/backup/lun1\nbackup_user = admin\n"
            "last_bkp_time = 2026/12/01 03:00:00 and more text\nbkp_server = nas2\n"
            "bkp_ip = 10.0.0.2\nserver_passwd = c2VjcmV0\nlast_bkp_result = -3\nstage = 2\n"
            "dest_type = network\nlunsize = 10995116277760\nschedule_id = 17\n"
            "blocksize = 1024\n"
            "[caps]\ndest_type = NETWORK\nblocksize = 4096\n");
  // The result 13 is the number of keys read from [daily]; the "lunname" under [weekly] is ignored
  // because it belongs to another section.
  EXPECT_EQ(KORRiSCSILunBkpTaskConfigGet("daily", &task), 13);
  EXPECT_STREQ(task.szLunName, "lun1");
  EXPECT_STREQ(task.szFullPath, "/share/backup/lun1");
  EXPECT_STREQ(task.szBackupUser, "admin");
  // The value has spaces and is cut off partway through its text, so this field holds at most 23
  // characters.
  EXPECT_STREQ(task.szLastBkpTime, "2026/12/01 03:00:00 and");  // 23 characters
  EXPECT_STREQ(task.szBkpServer, "nas2");
  EXPECT_STREQ(task.szBkpIP, "10.0.0.2");
  EXPECT_STREQ(task.szServerPasswd, "c2VjcmV0");
  EXPECT_EQ(task.lastBkpResult, -3);
  EXPECT_EQ(task.stage, 2);
  EXPECT_EQ(task.destType, KORR_LUNBKP_DEST_NETWORK);
  EXPECT_EQ(task.lunSize, 10995116277760LL);
  EXPECT_EQ(task.scheduleId, 17);
  // A blocksize of 1024 is stored as 512, while 4096 in [caps] is kept as given.
  EXPECT_EQ(task.blockSize, 512);

  task = Untouched();
  // Only two keys are read from [caps]. "NETWORK" in capitals does not match the network type and
  // falls back to OTHER, so the match is case-sensitive. Fields without a key keep the caller's
  // values.
  EXPECT_EQ(KORRiSCSILunBkpTaskConfigGet("caps", &task), 2);
  EXPECT_EQ(task.destType, KORR_LUNBKP_DEST_OTHER);
  EXPECT_EQ(task.blockSize, 4096);
  EXPECT_STREQ(task.szLunName, "caller");
  EXPECT_EQ(task.stage, 9);

  task = Untouched();
  // A section that is not in the file returns 0 and leaves every marker value unchanged.
  EXPECT_EQ(KORRiSCSILunBkpTaskConfigGet("missing", &task), 0);
  EXPECT_STREQ(task.szLunName, "caller");
  EXPECT_EQ(task.blockSize, 4096);

  // A null record or a null section name fails with -1.
  EXPECT_EQ(KORRiSCSILunBkpTaskConfigGet("daily", nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KORRiSCSILunBkpTaskConfigGet(nullptr, &task), -1);
}

}  // namespace
