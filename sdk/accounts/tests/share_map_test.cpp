// The share right map: which shares it keeps, data and pointer sections,
// renames, and the "indexed" mark that survives them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/share.h"
#include "korr/szhash.h"
#include "korr/testing/sandbox.h"
#include "share_fixture.h"

namespace {

using korr::accounts::testing::ShareSpec;
using korr::testing::PathExists;
using korr::testing::WriteFile;

using Pairs = std::map<std::string, std::string>;

// Reads one section of the right map into sorted pairs by walking every slot of the hash and
// skipping empty ones. A missing file or section gives empty pairs.
Pairs MapSection(const std::string &name) {
  KLIBSZHASH *hash = KLIBCSzHashAlloc(1024);
  Pairs pairs;
  if (KLIBCFileGetSection(KORR_SHARE_RIGHT_MAP, name.c_str(), &hash) > 0) {
    for (int i = 0; i < hash->slots; ++i) {
      if (hash->table[i].key != nullptr)
        pairs[hash->table[i].key] = hash->table[i].value;
    }
  }
  KLIBCSzHashFree(hash);
  return pairs;
}

// Builds a record from the spec and forwards it; answers 0 on success and -1 on failure, with the
// error code set.
int MapSet(const char *old_name, const ShareSpec &entry, const char *guid) {
  KORRSHARE share = entry.Template();
  return KORRShareMapSet(old_name, &share, guid);
}

class ShareMap : public korr::testing::SandboxTest {};

TEST_F(ShareMap, InternalShareWithoutUnitsOrSasLeavesNoMap) {
  WriteFile(KORR_SMB_CONF, "[Docs]\n\tpath=/volume1/Docs\n");
  // Each support check runs in its own child, so the korrinfo.conf written later is read fresh
  // instead of carrying over the earlier answer.
  korr::testing::ExpectInChild([] {
    EXPECT_EQ(MapSet("Docs", {.name = "Docs", .path = "/volume1/Docs"}, nullptr), 0);
    EXPECT_FALSE(PathExists(KORR_SHARE_RIGHT_MAP));
  });
  // With SAS support the map keeps it, named by the share.
  WriteFile("/etc.defaults/korrinfo.conf", "supportsas=\"yes\"\n");
  korr::testing::ExpectInChild([] {
    EXPECT_EQ(KORRSupportSAS(), 1);
    int kind = -1;
    // An internal share with SAS support needs a map entry, of kind 0.
    EXPECT_EQ(KORRShareMapNeeded("Docs", &kind), 1);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(MapSet("Docs", {.name = "Docs", .path = "/volume1/Docs"}, nullptr), 0);
    // The section copies the smb.conf section of the share and adds its display name.
    EXPECT_EQ(MapSection("Docs"), (Pairs{{"path", "/volume1/Docs"}, {"display name", "Docs"}}));
  });
}

TEST_F(ShareMap, GuidSectionsThroughUpdateAndRename) {
  WriteFile(KORR_SMB_CONF, "[Docs]\n\tpath=/volumeUSB1/usbshare1-1/Docs\n\twriteable=yes\n");
  // With a GUID, the data goes in a section named by the GUID, copied from the smb.conf section
  // ("writeable" too), while the section named by the share holds only a pointer to it.
  ASSERT_EQ(MapSet("Docs", {.name = "Docs", .path = "/volumeUSB1/usbshare1-1/Docs"}, "U1|Docs"), 0);
  EXPECT_EQ(MapSection("U1|Docs"), (Pairs{{"path", "/volumeUSB1/usbshare1-1/Docs"},
                                          {"writeable", "yes"},
                                          {"display name", "Docs"}}));
  EXPECT_EQ(MapSection("Docs"), (Pairs{{"guid", "U1|Docs"}}));

  // Media-indexed once: "indexed" stays through later changes.
  ASSERT_EQ(
      MapSet(
          "Docs",
          {.name = "Docs", .path = "/volumeUSB1/usbshare1-1/Docs", .status = KORR_SHARE_MEDIAINDEX},
          "U1|Docs"),
      0);
  EXPECT_EQ(MapSection("U1|Docs")["indexed"], "yes");

  // Renamed: the pointer moves to the new name, the old one goes.
  WriteFile(KORR_SMB_CONF, "[Papers]\n\tpath=/volumeUSB1/usbshare1-1/Docs\n");
  // The data section mirrors the current smb.conf section: "writeable" is gone from the new one,
  // so it goes, but "indexed" stays.
  ASSERT_EQ(MapSet("Docs", {.name = "Papers", .path = "/volumeUSB1/usbshare1-1/Docs"}, "U1|Docs"),
            0);
  EXPECT_EQ(MapSection("U1|Docs"), (Pairs{{"path", "/volumeUSB1/usbshare1-1/Docs"},
                                          {"display name", "Papers"},
                                          {"indexed", "yes"}}));
  EXPECT_EQ(MapSection("Papers"), (Pairs{{"guid", "U1|Docs"}}));
  EXPECT_TRUE(MapSection("Docs").empty());
}

TEST_F(ShareMap, RemovableShareWithoutGuidAndRefusals) {
  WriteFile(KORR_SMB_CONF, "[usbshare1-1]\n\tpath=/volumeUSB1/usbshare1-1\n");
  // A removable share with no GUID also gets a map section, named by the share itself.
  korr::testing::ExpectInChild([] {
    ASSERT_EQ(
        MapSet("usbshare1-1", {.name = "usbshare1-1", .path = "/volumeUSB1/usbshare1-1"}, nullptr),
        0);
    EXPECT_EQ(MapSection("usbshare1-1")["display name"], "usbshare1-1");
    // Renamed without a GUID: the section itself is renamed.
    WriteFile(KORR_SMB_CONF, "[Stick]\n\tpath=/volumeUSB1/usbshare1-1\n");
    ASSERT_EQ(MapSet("usbshare1-1", {.name = "Stick", .path = "/volumeUSB1/usbshare1-1"}, nullptr),
              0);
    EXPECT_TRUE(MapSection("usbshare1-1").empty());
    EXPECT_EQ(MapSection("Stick")["display name"], "Stick");
  });
  struct stat status {};
  ASSERT_EQ(stat(KORR_SHARE_RIGHT_MAP, &status), 0);
  // The map file the child wrote is expected to be readable by all and writable only by its owner.
  EXPECT_EQ(status.st_mode & 07777, 0644u);

  // A share missing from smb.conf is refused with KLIBC_ERR_NOT_FOUND.
  EXPECT_EQ(MapSet("Gone", {.name = "Gone", .path = "/volume1/Gone"}, nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_FOUND);
  // A GUID holding a line break could start a section of its own, so it is refused with
  // KLIBC_ERR_BAD_PARAMETERS.
  EXPECT_EQ(MapSet("Stick", {.name = "Stick", .path = "/volumeUSB1/usbshare1-1"}, "a\n[x]"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  const ShareSpec nameless;
  KORRSHARE share = nameless.Template();
  // A null old name fails, and a null name is never taken to need a map entry.
  EXPECT_EQ(KORRShareMapSet(nullptr, &share, nullptr), -1);
  EXPECT_EQ(KORRShareMapNeeded(nullptr, nullptr), 0);
}

}  // namespace
