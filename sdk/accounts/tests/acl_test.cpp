// ACLs in extended attributes: the stored bytes and the deny-first order,
// the entry limit, an empty ACL and the archive bits, the errno table through
// injected failures, refused and skipped entries, and name lookups
// including domain groups through the winbind module.
#include "korr/acl.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../../storage/tests/mount_fixture.h"
#include "korr/error.h"
#include "korr/testing/sandbox.h"
#include "platform/korracl.h"

namespace {

using korr::platform::AclCall;
using korr::testing::PathExists;
using korr::testing::WriteFile;

// The file lives on the ext4 image that SetUp mounts fresh for each test.
constexpr char kFile[] = "/volume1/docs/file";
// The extended attribute that holds the encoded ACL; Raw() reads it directly so tests can check
// the exact bytes.
constexpr char kSelf[] = "user.korr_acl_self";

// Lets AclPtr release ACLs from KORRACLAlloc or KORRACLGet through the library's own free
// function.
struct AclDeleter {
  void operator()(KORR_ACL *acl) const { KORRACLFree(acl); }
};
using AclPtr = std::unique_ptr<KORR_ACL, AclDeleter>;

// Builds one entry by value. inherit and level default to 0, the form most tests store.
KORR_ACE Ace(int type, int id_type, int id, uint32_t perm, uint16_t inherit = 0, int level = 0) {
  KORR_ACE ace{};
  ace.type = type;
  ace.idType = id_type;
  ace.id = id;
  ace.perm = perm;
  ace.inherit = inherit;
  ace.level = level;
  return ace;
}

AclPtr MakeAcl(const std::vector<KORR_ACE> &entries) {
  // The loop follows next pointers from first, so it relies on KORRACLAlloc(n) returning n linked
  // entries to fill in order.
  AclPtr acl(KORRACLAlloc(static_cast<int>(entries.size())));
  KORR_ACE *entry = acl->first;
  for (const KORR_ACE &ace : entries) {
    KORRACLAceCopy(entry, &ace);
    entry = entry->next;
  }
  return acl;
}

// Copies each entry out and clears next, so the copies compare without list pointers.
std::vector<KORR_ACE> Entries(const KORR_ACL *acl) {
  std::vector<KORR_ACE> entries;
  for (const KORR_ACE *entry = acl->first; entry != nullptr; entry = entry->next) {
    KORR_ACE copy = *entry;
    copy.next = nullptr;
    entries.push_back(copy);
  }
  return entries;
}

// Exact attribute bytes, up to 8192 bytes, which covers the largest 4004-byte value. Returns ""
// when the attribute is absent or the read fails.
std::string Raw(const char *path, const char *name = kSelf) {
  char buffer[8192];
  ssize_t length = getxattr(path, name, buffer, sizeof buffer);
  return length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
}

// Little-endian encoding of the low `bytes` bytes of value; e.g. Le(0x1234, 2) gives "\x34\x12".
std::string Le(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>(value >> (8 * i));
  }
  return out;
}

// One stored entry is 20 bytes: tag (2), zero (2), perm (4), inherit (2), zero (2), id (4), zero
// (4). With the 4-byte header, one entry is 24 bytes and 200 entries are 4 + 200 * 20 = 4004.
std::string StoredEntry(uint32_t tag, uint32_t perm, uint32_t inherit, uint32_t id) {
  return Le(tag, 2) + Le(0, 2) + Le(perm, 4) + Le(inherit, 2) + Le(0, 2) + Le(id, 4) + Le(0, 4);
}

// MountTest provides the mounting. Each test gets its own ext4 volume with one file and an empty
// fault table.
class AclTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    // ext4 keeps "user." attributes on every kernel (a tmpfs only from 6.6
    // on); 4 KiB blocks, as on a full-size volume, hold the largest ACL
    // (200 entries, 4004 bytes) in one attribute block.
    ASSERT_NO_FATAL_FAILURE(MountExt4("/volume1", "/tmp/ext4.img", "loop", "16M", {"-b", "4096"}));
    WriteFile(kFile, "data");
    // Faults are cleared both here and in TearDown, so an injection left by a failing test never
    // reaches the next one.
    korr::platform::ClearAclFaults();
  }
  void TearDown() override {
    korr::platform::ClearAclFaults();
    MountTest::TearDown();
  }
  // Uses EXPECT rather than ASSERT so the helper can still return the bits it read.
  unsigned int ArchiveBits() {
    unsigned int bits = 0;
    EXPECT_EQ(KORRACLArchiveGet(kFile, -1, &bits), 0);
    return bits;
  }
};

TEST_F(AclTest, StoredDenyFirstWithTheStoredBitsAndReadBack) {
  // Given in allow, deny, allow order; the store must put the deny entry first.
  AclPtr acl = MakeAcl({Ace(KORR_ACE_ALLOW, KORR_ACE_ID_USER, 1000, 0x1FFF, 6),
                        Ace(KORR_ACE_DENY, KORR_ACE_ID_GROUP, 100, 0x10 | 0x200, 1 | 2),
                        Ace(KORR_ACE_ALLOW, KORR_ACE_ID_EVERYONE, 55, 0x1)});
  ASSERT_EQ(KORRACLSet(kFile, -1, acl.get()), 0);

  // Header: version 1 and a zero half-word. Then the deny group entry, the allow user entry, and
  // the everyone entry with its id stored as 0xFFFFFFFF. Stored tags and permission words differ
  // from the in-memory fields, and this pins them byte for byte.
  std::string expected = Le(1, 2) + Le(0, 2) + StoredEntry(0x08 | 0x1, 0x40 | 0x1000, 3, 100) +
                         StoredEntry(0x04 | 0x2, 0x7FCF, 6, 1000) +
                         StoredEntry(0x10 | 0x2, 0x1, 0, 0xFFFFFFFF);
  EXPECT_EQ(Raw(kFile), expected);
  // The caller's ACL was reordered in place.
  EXPECT_EQ(acl->first->type, KORR_ACE_DENY);
  EXPECT_EQ(acl->last->idType, KORR_ACE_ID_EVERYONE);

  KORR_ACL *read = nullptr;
  // A return of 1 means an ACL with entries was read; an empty ACL returns 0, as tested further
  // down.
  ASSERT_EQ(KORRACLGet(kFile, -1, KORR_ACL_TYPE_SELF, &read), 1);
  AclPtr owner(read);
  std::vector<KORR_ACE> entries = Entries(read);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(read->count, 3);
  EXPECT_EQ(read->version, 1);
  const struct {
    int type, id_type, id;
    uint32_t perm;
    uint16_t inherit;
  } want[] = {{KORR_ACE_DENY, KORR_ACE_ID_GROUP, 100, 0x210, 3},
              {KORR_ACE_ALLOW, KORR_ACE_ID_USER, 1000, 0x1FFF, 6},
              {KORR_ACE_ALLOW, KORR_ACE_ID_EVERYONE, -1, 0x1, 0}};
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].type, want[i].type);
    EXPECT_EQ(entries[i].idType, want[i].id_type);
    EXPECT_EQ(entries[i].id, want[i].id);
    EXPECT_EQ(entries[i].perm, want[i].perm);
    EXPECT_EQ(entries[i].inherit, want[i].inherit);
    EXPECT_EQ(entries[i].level, 0);
  }
  // An ACL with entries: bits 8 and 16 set.
  EXPECT_EQ(ArchiveBits() & (KORR_ACL_ARCHIVE_HAS_ACL | KORR_ACL_ARCHIVE_VALID),
            static_cast<unsigned>(KORR_ACL_ARCHIVE_HAS_ACL | KORR_ACL_ARCHIVE_VALID));
}

TEST_F(AclTest, TwoHundredEntriesAreStoredTwoHundredOneRefused) {
  // 201 copies of one entry, one more than the limit.
  std::vector<KORR_ACE> entries(201, Ace(KORR_ACE_ALLOW, KORR_ACE_ID_USER, 1000, 0x1));
  AclPtr too_many = MakeAcl(entries);
  // Refused with KLIBC_ERR_ACL_STORE, and no attribute is left on the file.
  EXPECT_EQ(KORRACLSet(kFile, -1, too_many.get()), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_ACL_STORE);
  EXPECT_EQ(getxattr(kFile, kSelf, nullptr, 0), -1);

  entries.pop_back();
  AclPtr limit = MakeAcl(entries);
  ASSERT_EQ(KORRACLSet(kFile, -1, limit.get()), 0);
  // 4 + 200 * 20 = 4004 bytes.
  EXPECT_EQ(Raw(kFile).size(), 4004u);
  KORR_ACL *read = nullptr;
  ASSERT_EQ(KORRACLGet(kFile, -1, KORR_ACL_TYPE_SELF, &read), 1);
  EXPECT_EQ(read->count, 200);
  KORRACLFree(read);
}

TEST_F(AclTest, EmptyAclRemovesTheAttributeAndSetsTheArchiveBits) {
  AclPtr one = MakeAcl({Ace(KORR_ACE_ALLOW, KORR_ACE_ID_USER, 1000, 0x1)});
  ASSERT_EQ(KORRACLSet(kFile, -1, one.get()), 0);
  ASSERT_FALSE(Raw(kFile).empty());

  // The first pass (archive 1) removes the attribute that exists. The second pass first shows that
  // removing it again fails, then writes a header-only value so there is something to remove.
  for (int archive : {1, 0}) {
    SCOPED_TRACE(archive);
    AclPtr empty(KORRACLAlloc(0));
    empty->isArchive = archive;
    if (archive == 0) {
      // The attribute is gone already: removing an absent one fails, as the
      // file system reports it.
      EXPECT_EQ(KORRACLSet(kFile, -1, empty.get()), -1);
      // A 4-byte header with no entries.
      ASSERT_EQ(KORRACLRawSetToEA(kFile, -1, "\1\0\0\0", 4), 0);
    }
    // On failure, prints the library error code in hex.
    ASSERT_EQ(KORRACLSet(kFile, -1, empty.get()), 0) << std::hex << KLIBCErrGet();
    EXPECT_EQ(getxattr(kFile, kSelf, nullptr, 0), -1);
    unsigned int bits = ArchiveBits();
    EXPECT_FALSE(bits & KORR_ACL_ARCHIVE_HAS_ACL);
    EXPECT_TRUE(bits & KORR_ACL_ARCHIVE_VALID);
    // The KORR_ACL_ARCHIVE_1 bit follows the empty ACL's isArchive, while VALID is set and HAS_ACL
    // is cleared in both passes.
    EXPECT_EQ((bits & KORR_ACL_ARCHIVE_1) != 0, archive == 1);
  }
  KORR_ACL *read = nullptr;
  // With the attribute gone, Get returns 0 and still gives an empty ACL of version 1, not a null
  // pointer.
  EXPECT_EQ(KORRACLGet(kFile, -1, KORR_ACL_TYPE_SELF, &read), 0);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->count, 0);
  EXPECT_EQ(read->version, 1);
  EXPECT_EQ(read->first, nullptr);
  KORRACLFree(read);
}

TEST_F(AclTest, LevelEntriesAreDroppedAndArchiveFlagKept) {
  // The first entry has level 1.
  AclPtr acl = MakeAcl({Ace(KORR_ACE_ALLOW, KORR_ACE_ID_USER, 1000, 0x1, 0, 1),
                        Ace(KORR_ACE_ALLOW, KORR_ACE_ID_USER, 1001, 0x2)});
  acl->isArchive = 1;
  ASSERT_EQ(KORRACLSet(kFile, -1, acl.get()), 0);
  // Set removes the level-1 entry from the caller's own list, so count drops to 1 and first equals
  // last; the stored value is 24 bytes, one entry.
  EXPECT_EQ(acl->count, 1);
  EXPECT_EQ(acl->first, acl->last);
  EXPECT_EQ(Raw(kFile).size(), 24u);
  KORR_ACL *read = nullptr;
  ASSERT_EQ(KORRACLGet(kFile, -1, KORR_ACL_TYPE_SELF, &read), 1);
  EXPECT_EQ(read->isArchive, 1);
  EXPECT_EQ(read->first->id, 1001);
  KORRACLFree(read);
}

// Each errno maps to one library code, and every row is checked on three paths: raw set, removal
// through an empty ACL, and archive set.
TEST_F(AclTest, ErrnoTableThroughInjectedFailures) {
  const struct {
    int error;
    int code;
  } table[] = {{EPERM, 0x0300},      {EACCES, 0x0300}, {ENOENT, 0x0600}, {ENOTDIR, 0xA000},
               {EINVAL, 0xD800},     {ENOSPC, 0xEF00}, {EROFS, 0x8400},  {ERANGE, 0xBF00},
               {EOPNOTSUPP, 0xD700}, {EIO, 0x8100}};
  for (const auto &row : table) {
    SCOPED_TRACE(row.error);
    korr::platform::InjectAclFault(AclCall::kSet, row.error);
    EXPECT_EQ(KORRACLRawSetToEA(kFile, -1, "\1\0\0\0", 4), -1);
    EXPECT_EQ(KLIBCErrGet(), row.code);

    AclPtr empty(KORRACLAlloc(0));
    korr::platform::InjectAclFault(AclCall::kRemove, row.error);
    EXPECT_EQ(KORRACLSet(kFile, -1, empty.get()), -1);
    EXPECT_EQ(KLIBCErrGet(), row.code);

    korr::platform::InjectAclFault(AclCall::kArchiveSet, row.error);
    EXPECT_EQ(KORRACLArchiveSet(kFile, -1, KORR_ACL_ARCHIVE_1, 0), -1);
    EXPECT_EQ(KLIBCErrGet(), row.code);
  }
  // A read error other than ERANGE is recorded and the read retried; a
  // missing attribute is no ACL at all.
  ASSERT_EQ(KORRACLRawSetToEA(kFile, -1, "\1\0\0\0", 4), 0);
  char *buffer = nullptr;
  int length = 0;
  korr::platform::InjectAclFault(AclCall::kGet, EIO);
  // The EIO read is retried and returns 1 with the 4 stored bytes; the caller frees the buffer
  // with free.
  EXPECT_EQ(KORRACLRawGetFromEA(kFile, -1, KORR_ACL_TYPE_SELF, &buffer, &length), 1);
  EXPECT_EQ(length, 4);
  free(buffer);
  korr::platform::InjectAclFault(AclCall::kGet, ENODATA);
  // ENODATA means no ACL: 0, not an error.
  EXPECT_EQ(KORRACLRawGetFromEA(kFile, -1, KORR_ACL_TYPE_SELF, &buffer, &length), 0);
  // With 2 the retry fails too, so the read fails with EACCES's code.
  korr::platform::InjectAclFault(AclCall::kGet, EACCES, 2);
  EXPECT_EQ(KORRACLRawGetFromEA(kFile, -1, KORR_ACL_TYPE_SELF, &buffer, &length), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x0300);
  // The archive command's failure never fails the call.
  AclPtr empty(KORRACLAlloc(0));
  korr::platform::InjectAclFault(AclCall::kArchiveCommand, EIO);
  // The empty set still returns 0 despite the injected archive-command error.
  EXPECT_EQ(KORRACLSet(kFile, -1, empty.get()), 0);
}

TEST_F(AclTest, BadValuesAndEntries) {
  // 23 bytes: no whole number of entries.
  ASSERT_EQ(KORRACLRawSetToEA(kFile, -1, std::string(23, '\0').data(), 23), 0);
  KORR_ACL *read = nullptr;
  // The 23-byte value is unreadable: -1 with KLIBC_ERR_SYSCALL_FAILED, and read stays null.
  EXPECT_EQ(KORRACLGet(kFile, -1, KORR_ACL_TYPE_SELF, &read), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SYSCALL_FAILED);
  EXPECT_EQ(read, nullptr);

  // Inheritance 1 alone: refused when storing, nothing written.
  ASSERT_EQ(KORRACLRawSetToEA(kFile, -1, "\1\0\0\0", 4), 0);
  AclPtr bad = MakeAcl({Ace(KORR_ACE_ALLOW, KORR_ACE_ID_USER, 1, 0x1, 1)});
  // Refused before writing: the header-only value written just above is still there.
  EXPECT_EQ(KORRACLSet(kFile, -1, bad.get()), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SYSCALL_FAILED);
  EXPECT_EQ(Raw(kFile), std::string("\1\0\0\0", 4));

  // ... and skipped when reading: it stays with nothing decoded; the
  // entries around it are read.
  std::string value = Le(1, 2) + Le(0, 2) + StoredEntry(0x04 | 0x2, 0x1, 0, 7) +
                      StoredEntry(0x04 | 0x2, 0x1, 1, 8) + StoredEntry(0x3C | 0x2, 0x1, 0, 9) +
                      StoredEntry(0x04 | 0x1, 0x1, 0, 10);
  ASSERT_EQ(KORRACLRawSetToEA(kFile, -1, value.data(), static_cast<int>(value.size())), 0);
  ASSERT_EQ(KORRACLGet(kFile, -1, KORR_ACL_TYPE_SELF, &read), 1);
  std::vector<KORR_ACE> entries = Entries(read);
  KORRACLFree(read);
  // All four positions stay in the list. The faulty entries keep only the fields decoded before
  // the fault, so the unknown-tag entry has perm 1 but id type 0.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].id, 7);
  EXPECT_EQ(entries[1].perm, 0u);
  EXPECT_EQ(entries[1].idType, 0);
  EXPECT_EQ(entries[2].perm, 1u);  // decoded up to the unknown id type
  EXPECT_EQ(entries[2].idType, 0);
  EXPECT_EQ(entries[3].type, KORR_ACE_DENY);
  EXPECT_EQ(entries[3].id, 10);

  // No permission bit, or an unknown id type: refused as well.
  for (KORR_ACE ace :
       {Ace(KORR_ACE_ALLOW, KORR_ACE_ID_USER, 1, 0x2000), Ace(KORR_ACE_ALLOW, 3, 1, 0x1)}) {
    AclPtr refused = MakeAcl({ace});
    EXPECT_EQ(KORRACLSet(kFile, -1, refused.get()), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SYSCALL_FAILED);
  }
  EXPECT_EQ(Raw(kFile), value);
}

TEST_F(AclTest, UnknownTypeFailsTheSortAndChangesNothing) {
  // An entry of type 7 sits between an allow entry and a deny entry.
  AclPtr acl =
      MakeAcl({Ace(KORR_ACE_ALLOW, KORR_ACE_ID_USER, 1, 0x1), Ace(7, KORR_ACE_ID_USER, 2, 0x1),
               Ace(KORR_ACE_DENY, KORR_ACE_ID_USER, 3, 0x1)});
  KORR_ACE *first = acl->first;
  KORR_ACE *last = acl->last;
  // A failed sort leaves count, first, last and every link as they were.
  EXPECT_EQ(KORRACLAceSort(acl.get()), -1);
  EXPECT_EQ(acl->count, 3);
  EXPECT_EQ(acl->first, first);
  EXPECT_EQ(acl->last, last);
  EXPECT_EQ(first->next->id, 2);
  EXPECT_EQ(first->next->next, last);
  // Set sorts first, so it fails before writing and leaves count unchanged.
  EXPECT_EQ(KORRACLSet(kFile, -1, acl.get()), -1);
  EXPECT_EQ(getxattr(kFile, kSelf, nullptr, 0), -1);
  EXPECT_EQ(acl->count, 3);

  // Only deny entries, or only allow entries, keep first and last right.
  AclPtr deny = MakeAcl(
      {Ace(KORR_ACE_DENY, KORR_ACE_ID_USER, 1, 0x1), Ace(KORR_ACE_DENY, KORR_ACE_ID_USER, 2, 0x1)});
  ASSERT_EQ(KORRACLAceSort(deny.get()), 0);
  EXPECT_EQ(deny->first->id, 1);
  EXPECT_EQ(deny->last->id, 2);
  EXPECT_EQ(deny->last->next, nullptr);
}

TEST_F(AclTest, AddAppendsToTheStoredAcl) {
  // No ACL yet.
  KORR_ACE first = Ace(KORR_ACE_ALLOW, KORR_ACE_ID_USER, 1000, 0x1);
  // The first Add, with no attribute yet, creates the ACL.
  ASSERT_EQ(KORRACLAdd(kFile, &first), 0);
  KORR_ACE second = Ace(KORR_ACE_DENY, KORR_ACE_ID_GROUP, 100, 0x2);
  ASSERT_EQ(KORRACLAdd(kFile, &second), 0);
  KORR_ACL *read = nullptr;
  ASSERT_EQ(KORRACLGet(kFile, -1, KORR_ACL_TYPE_SELF, &read), 1);
  std::vector<KORR_ACE> entries = Entries(read);
  KORRACLFree(read);
  ASSERT_EQ(entries.size(), 2u);
  // Readback is deny-first: the group entry added second comes out before the first.
  EXPECT_EQ(entries[0].id, 100);
  EXPECT_EQ(entries[1].id, 1000);

  // A null path is a bad parameter; a missing path is a missing object.
  EXPECT_EQ(KORRACLAdd(nullptr, &first), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KORRACLAdd("/volume1/absent", &first), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OBJECT_MISSING);

  // A broken ACL is refused by the append.
  AclPtr broken(KORRACLAlloc(1));
  KORR_ACE *kept = broken->last;
  broken->last = nullptr;
  EXPECT_EQ(KORRACLAceAppend(broken.get(), nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  broken->last = kept;
}

TEST_F(AclTest, SupportFromTheMountTable) {
  // Each line is a path and the ACL kinds supported under it. The deepest entry decides:
  // /volume1/pub uses "/volume1 1 2" and supports kind 1, while kFile uses "/volume1/docs 2" and
  // supports only kind 2. Kind 3 is a bad parameter, and an absent path gives 0.
  WriteFile(korr::platform::kAclSupportTable, "/ 2\n/volume1 1 2\n/volume1/docs 2\n");
  korr::testing::MakeDirs("/volume1/pub");
  EXPECT_EQ(KORRACLIsSupport("/volume1/pub", -1, 1), 1);
  EXPECT_EQ(KORRACLIsSupport(kFile, -1, 1), 0);
  EXPECT_EQ(KORRACLIsSupport(kFile, -1, 2), 1);
  EXPECT_EQ(KORRACLIsSupport("/volume1", -1, 3), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KORRACLIsSupport("/volume1/absent", -1, 1), 0);
}

TEST_F(AclTest, NamesToIds) {
  int id = 0;
  EXPECT_EQ(KORRACLAceNameToID(KORR_ACE_ID_USER, "root", &id), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(KORRACLAceNameToID(KORR_ACE_ID_USER, "no-such-user", &id), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_USER_NOT_FOUND);
  // id is set to 5 first, so the group lookup is seen to write 0.
  id = 5;
  EXPECT_EQ(KORRACLAceNameToID(KORR_ACE_ID_GROUP, "root", &id), 0);
  EXPECT_EQ(id, 0);
  // EVERYONE ignores the name and gives -1; type 3 fails as a bad parameter.
  EXPECT_EQ(KORRACLAceNameToID(KORR_ACE_ID_EVERYONE, "anything", &id), 0);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(KORRACLAceNameToID(3, "root", &id), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);

  // Domain groups: through the winbind module only.
  EXPECT_EQ(KORRACLAceNameToID(KORR_ACE_ID_GROUP, "CORP\\staff", &id), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_GROUP_NOT_FOUND);
  // With the module placed and the table written, the name resolves to the number on its line; a
  // name missing from the table is still not found.
  korr::testing::PlaceProgram("/lib/libnss_winbind.so.2",
                              korr::testing::StandInProgram("libnss_winbind.so.2"));
  WriteFile("/etc/korr_winbind_groups", "CORP\\staff S-1-5-21-1-2-3-1105 70001\n");
  EXPECT_EQ(KORRACLAceNameToID(KORR_ACE_ID_GROUP, "CORP\\staff", &id), 0);
  EXPECT_EQ(id, 70001);
  EXPECT_EQ(KORRACLAceNameToID(KORR_ACE_ID_GROUP, "CORP\\other", &id), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_GROUP_NOT_FOUND);
}

TEST_F(AclTest, AttributeFolderAcl) {
  // The folder gets a single allow entry for everyone, with permission 0x1FFF and inheritance 6; a
  // null path is refused.
  ASSERT_EQ(KORRACLSetEADirACL("/volume1/docs"), 0);
  KORR_ACL *read = nullptr;
  ASSERT_EQ(KORRACLGet("/volume1/docs", -1, KORR_ACL_TYPE_SELF, &read), 1);
  AclPtr owner(read);
  ASSERT_EQ(read->count, 1);
  EXPECT_EQ(read->first->idType, KORR_ACE_ID_EVERYONE);
  EXPECT_EQ(read->first->perm, 0x1FFFu);
  EXPECT_EQ(read->first->inherit, 6);
  EXPECT_EQ(read->first->type, KORR_ACE_ALLOW);
  EXPECT_EQ(KORRACLSetEADirACL(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

}  // namespace
