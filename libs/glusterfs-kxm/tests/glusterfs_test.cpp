// The cluster role queries of the shared library against the two files they
// read, as a table of appliance states.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "korr/glusterfs.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::SandboxTest;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// The answers one appliance state should give: role from both role getters, then the storage,
// computing, manager and enabled checks.
struct RoleCase {
  const char *name;
  bool joined;
  std::optional<std::string> conf;  // the cluster file, absent when empty
  int role;
  int storage, computing, manager, enabled;
};

class GlusterRole : public SandboxTest {
 protected:
  // The info file is always written; when not joined it holds an unrelated key, so the joined key
  // is missing rather than the file. The cluster file is written only when conf is set.
  void Given(const RoleCase &c) {
    WriteFile("/etc/korrinfo.conf", c.joined ? "join_kxm_nrv=\"yes\"\n" : "hostname=\"box\"\n");
    if (c.conf)
      WriteFile(KORR_GLUSTER_CONF, *c.conf);
  }
};

// Going by the table, role 5 answers storage and manager, role 2 computing, and a role outside
// 1..15 or an empty or missing id reads as 0.
TEST_F(GlusterRole, TableOfStates) {
  const RoleCase cases[] = {
      {"not joined", false, "role=\"5\"\ngluster_id=\"c1\"\n", 0, 0, 0, 0, 0},
      {"joined, file missing", true, std::nullopt, 0, 0, 0, 0, 0},
      {"role 5", true, "role=\"5\"\ngluster_id=\"c1\"\n", 5, 1, 0, 1, 1},
      {"role 2", true, "role=\"2\"\ngluster_id=\"c1\"\n", 2, 0, 1, 0, 1},
      {"role 0", true, "role=\"0\"\ngluster_id=\"c1\"\n", 0, 0, 0, 0, 0},
      {"role 16", true, "role=\"16\"\ngluster_id=\"c1\"\n", 0, 0, 0, 0, 0},
      {"role text", true, "role=\"abc\"\ngluster_id=\"c1\"\n", 0, 0, 0, 0, 0},
      {"role missing", true, "gluster_id=\"c1\"\n", 0, 0, 0, 0, 0},
      {"empty id", true, "role=\"7\"\ngluster_id=\"\"\n", 0, 0, 0, 0, 0},
      {"no id", true, "role=\"7\"\n", 0, 0, 0, 0, 0},
      // A role longer than its 8-byte buffer is a failed read.
      {"role too long", true, "role=\"123456789\"\ngluster_id=\"c1\"\n", -1, -1, -1, -1, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Given never deletes the cluster file, so without a reset the "file missing" case would read
    // the previous case's file.
    korr::testing::ResetSandbox();
    Given(c);
    EXPECT_EQ(KORRGlusterFsGetRole(), c.role);
    EXPECT_EQ(korr_glusterfs_get_role(), c.role);
    EXPECT_EQ(KORRGlusterFsIsStorageNode(), c.storage);
    EXPECT_EQ(KORRGlusterFsIsComputingNode(), c.computing);
    EXPECT_EQ(KORRGlusterFsIsManager(), c.manager);
    EXPECT_EQ(KORRGlusterFsIsEnabled(), c.enabled);
  }
}

TEST_F(GlusterRole, IdQuery) {
  char id[64] = "untouched";
  WriteFile("/etc/korrinfo.conf", "join_kxm_nrv=\"no\"\n");
  WriteFile(KORR_GLUSTER_CONF, "role=\"1\"\ngluster_id=\"cluster-7\"\n");
  // Not joined returns before any read, so the buffer keeps its old text.
  EXPECT_EQ(KORRGlusterFsGetId(id, sizeof(id)), 0);
  EXPECT_STREQ(id, "untouched");

  WriteFile("/etc/korrinfo.conf", "join_kxm_nrv=\"yes\"\n");
  // The result is the value's length: 9 for "cluster-7".
  EXPECT_EQ(KORRGlusterFsGetId(id, sizeof(id)), 9);
  EXPECT_STREQ(id, "cluster-7");

  SyslogListener log;
  char small[63];
  // With 64 accepted above, 63 bytes is below the smallest id buffer and is rejected and logged.
  EXPECT_EQ(KORRGlusterFsGetId(small, sizeof(small)), -1);
  EXPECT_EQ(korr_glusterfs_get_id(nullptr, 64), -1);
  EXPECT_TRUE(log.Contains("Bad Parameter"));

  // An invalid role ends the id query before the id is read.
  WriteFile(KORR_GLUSTER_CONF, "role=\"0\"\ngluster_id=\"cluster-7\"\n");
  // Role 0 ends the query with 0 before the id is read.
  EXPECT_EQ(KORRGlusterFsGetId(id, sizeof(id)), 0);
}

TEST_F(GlusterRole, UnreadableRoleIsLogged) {
  WriteFile("/etc/korrinfo.conf", "join_kxm_nrv=\"yes\"\n");
  // The nine-digit role cannot fit the 8-byte role buffer, so the read fails and the negative
  // result reaches IsEnabled.
  WriteFile(KORR_GLUSTER_CONF, "role=\"123456789\"\ngluster_id=\"c1\"\n");
  SyslogListener log;
  EXPECT_LT(KORRGlusterFsIsEnabled(), 0);
  EXPECT_TRUE(log.Contains("glusterfs_is_enabled:"));
  EXPECT_TRUE(log.Contains("Failed to get glusterfs role."));
}

}  // namespace
