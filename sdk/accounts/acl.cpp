// ACLs in extended attributes: the packed form of the "system.korr_acl_*"
// attributes, the bit maps between stored and interface values, the
// deny-first order and the archive bits beside the ACL. The attribute and
// archive calls go through the kernel interface of platform/korracl.h.
#include "korr/acl.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "acl_internal.h"
#include "base/io.h"
#include "internal/boundary.h"
#include "korr/error.h"
#include "korr/filestat.h"
#include "platform/korracl.h"

namespace kp = korr::platform;

namespace {

constexpr char kSelfAttribute[] = "system.korr_acl_self";
constexpr char kInheritAttribute[] = "system.korr_acl_inherit";
constexpr char kPseudoAttribute[] = "system.korr_acl_pseudo_inherit_only";
constexpr char kWinbindLibrary[] = "/lib/libnss_winbind.so.2";

// Packed layout: a 4-byte header whose first 16 bits hold the version, then 20-byte entries with
// the tag (16 bits) at offset 0, perm at 4, inherit (16 bits) at 8, id at 12 and level at 16, all
// little-endian; the bytes in between stay zero.
constexpr size_t kHeaderSize = 4;
constexpr size_t kEntrySize = 20;

#define LOG(...) syslog(LOG_ERR, __VA_ARGS__)
#define HERE KLIBC_SOURCE_FILE, __LINE__

// One row of a translation table between an interface value (api) and its stored value; the same
// tables serve bit sets through BitsTo* and single values through ValueTo*.
struct BitRow {
  uint32_t api;
  uint32_t stored;
};

// The type lives in the low two bits of the stored tag, and the stored id types are bits 2 to 5,
// so EncodeEntry can OR the two without overlap.
constexpr BitRow kTypeMap[] = {{1, 2}, {0, 1}};
constexpr BitRow kIdTypeMap[] = {{1, 0x04}, {2, 0x20}, {4, 0x08}, {8, 0x10}};
constexpr BitRow kInheritMap[] = {{1, 1}, {2, 2}, {4, 4}, {8, 8}};
constexpr BitRow kPermMap[] = {{0x1, 0x1},      {0x2, 0x2},      {0x4, 0x4},      {0x8, 0x8},
                               {0x10, 0x40},    {0x20, 0x80},    {0x40, 0x100},   {0x80, 0x200},
                               {0x100, 0x400},  {0x200, 0x1000}, {0x400, 0x2000}, {0x800, 0x800},
                               {0x1000, 0x4000}};
// Interface and stored order differ here: api 1 is stored as 0x40 while api 2 is stored as 0x20.
constexpr BitRow kArchiveMap[] = {{2, 0x20}, {1, 0x40}, {4, 0x80}, {8, 0x100}, {16, 0x200}};

// Bits without a row are dropped. For example, perm 0x11 becomes 0x01 | 0x40 = 0x41, while 0x8000
// becomes 0.
template <size_t N>
uint32_t BitsToStored(const BitRow (&map)[N], uint32_t api) {
  uint32_t stored = 0;
  for (const BitRow &row : map) {
    if (api & row.api) {
      stored |= row.stored;
    }
  }
  return stored;
}

// Stored bits without a row are ignored. For example, stored perm 0x30 gives 0, because neither
// 0x10 nor 0x20 is a stored value in kPermMap.
template <size_t N>
uint32_t BitsToApi(const BitRow (&map)[N], uint32_t stored) {
  uint32_t api = 0;
  for (const BitRow &row : map) {
    if (stored & row.stored) {
      api |= row.api;
    }
  }
  return api;
}

// Value maps: false when the value has no row.
template <size_t N>
bool ValueToStored(const BitRow (&map)[N], uint32_t api, uint32_t *stored) {
  for (const BitRow &row : map) {
    if (row.api == api) {
      *stored = row.stored;
      return true;
    }
  }
  return false;
}

template <size_t N>
bool ValueToApi(const BitRow (&map)[N], uint32_t stored, uint32_t *api) {
  for (const BitRow &row : map) {
    if (row.stored == stored) {
      *api = row.api;
      return true;
    }
  }
  return false;
}

// Returns null for any type without an attribute; KORRACLRawGetFromEA turns that into a failure.
const char *AttributeOf(int type) {
  switch (type) {
    case KORR_ACL_TYPE_INHERIT:
      return kInheritAttribute;
    case KORR_ACL_TYPE_SELF:
      return kSelfAttribute;
    case KORR_ACL_TYPE_PSEUDO_INHERIT_ONLY:
      return kPseudoAttribute;
    default:
      return nullptr;
  }
}

// Accepts values below 16 in which bit 0 appears only together with bit 1 or bit 2. So 0, 2, 3 and
// 6 pass, while 1, 9 and 16 fail.
bool InheritValid(uint32_t inherit) {
  return inherit < 16 && (!(inherit & 1) || (inherit & 6));
}

// Assembled byte by byte, so the result does not depend on the host's byte order.
uint16_t Le16(const unsigned char *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void PutLe16(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void PutLe32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<unsigned char>(v >> (8 * i));
  }
}

// A file is named either by a path or by a descriptor, and a call is rejected only when both are
// missing. When both are given, KORRACLArchiveGet and KORRACLArchiveSet use the path.
bool BadFile(const char *path, int fd) {
  return path == nullptr && fd < 0;
}

// Unlinks every entry for which drop() holds and frees it.
template <typename Drop>
void RemoveEntries(KORR_ACL *acl, Drop &&drop) {
  // Walking a pointer to each link lets removal of the head work like any other removal. last is
  // rebuilt as the last kept entry and is null when every entry is dropped. For example, levels 0,
  // 1, 0 leave two entries and count falls by one.
  KORR_ACE **link = &acl->first;
  acl->last = nullptr;
  while (*link != nullptr) {
    KORR_ACE *entry = *link;
    if (drop(*entry)) {
      *link = entry->next;
      free(entry);
      --acl->count;
      continue;
    }
    acl->last = entry;
    link = &entry->next;
  }
}

// Runs body with the effective user root, switching back afterwards. A
// failed switch back fails the call: the caller must not go on as root.
template <typename Body>
int AsRoot(Body &&body) {
  // The switch is only attempted when the caller is not already root. The body's result is
  // returned only if switching back succeeds.
  uid_t user = geteuid();
  if (user != 0 && seteuid(0) != 0) {
    LOG("%s:%d failed to set euid to root, errno=%m", HERE);
    KLIBCErrSet(korr::accounts::AclErrnoCode(errno));
    return -1;
  }
  int result = body();
  if (user != 0 && seteuid(user) != 0) {
    LOG("%s:%d failed to set euid to user [%u], errno=%m", HERE, user);
    KLIBCErrSet(KLIBC_ERR_NO_PRIVILEGE);
    return -1;
  }
  return result;
}

// Writes one 20-byte entry. It returns -1, leaving out untouched, when inherit fails InheritValid,
// when perm has no bit of KORR_ACE_PERM_ALL, or when idType or type has no exact row.
int EncodeEntry(const KORR_ACE &entry, unsigned char *out) {
  // For principal and everyone entries, all-ones is stored whatever entry.id holds; DecodeEntry
  // turns it back into -1.
  uint32_t id = (entry.idType & (KORR_ACE_ID_PRINCIPAL | KORR_ACE_ID_EVERYONE))
                    ? 0xFFFFFFFFu
                    : static_cast<uint32_t>(entry.id);
  if (!InheritValid(entry.inherit)) {
    LOG("%s:%d failed to parse: inherit: %X", HERE, entry.inherit);
    return -1;
  }
  if (!(entry.perm & KORR_ACE_PERM_ALL)) {
    LOG("%s:%d failed to parse: inherit: %X", HERE, entry.inherit);
    return -1;
  }
  uint32_t stored_id_type = 0;
  uint32_t stored_type = 0;
  if (!ValueToStored(kIdTypeMap, static_cast<uint32_t>(entry.idType), &stored_id_type) ||
      !ValueToStored(kTypeMap, static_cast<uint32_t>(entry.type), &stored_type) ||
      stored_id_type == 0 || stored_type == 0) {
    LOG("%s:%d failed to dump tag: %d, type: %d", HERE, entry.type, entry.idType);
    return -1;
  }
  // Zeroing the whole entry keeps bytes 2-3 and 10-11 at zero, and the level at offset 16 is
  // always written as 0.
  std::memset(out, 0, kEntrySize);
  PutLe16(out, stored_id_type | stored_type);
  PutLe32(out + 4, BitsToStored(kPermMap, entry.perm));
  PutLe16(out + 8, BitsToStored(kInheritMap, entry.inherit));
  PutLe32(out + 12, id);
  PutLe32(out + 16, 0);
  return 0;
}

// Fills *entry field by field: inherit, perm, type, then id type, id and level. A bad field is
// logged and ends the decode early, leaving that field and the later ones as they were; entries
// from KORRACLAlloc are zeroed.
void DecodeEntry(const unsigned char *in, KORR_ACE *entry) {
  uint32_t tag = Le16(in);
  uint32_t stored_perm = Le32(in + 4);
  uint32_t stored_inherit = Le16(in + 8);
  uint32_t id = Le32(in + 12);
  uint32_t inherit = BitsToApi(kInheritMap, stored_inherit);
  if (inherit > 15 || !InheritValid(inherit)) {
    LOG("%s:%d failed to parse: ACE Owner id: 0x%X, ACE tag: 0x%X, perm: 0x%X, EA_inherit: 0x%X, "
        "inherit: 0x%X",
        HERE, id, tag, stored_perm, stored_inherit, inherit);
    return;
  }
  entry->inherit = static_cast<uint16_t>(inherit);
  uint32_t perm = BitsToApi(kPermMap, stored_perm);
  if (!(perm & KORR_ACE_PERM_ALL)) {
    LOG("%s:%d failed to parse: ACE Owner id: 0x%X, ACE tag: 0x%X, EA_inherit: 0x%X, EA_perm: "
        "0x%X, perm: 0x%X",
        HERE, id, tag, stored_inherit, stored_perm, perm);
    return;
  }
  entry->perm = perm;
  uint32_t type = KORR_ACE_DENY;
  // Low tag bits with no row (0 or 3) leave the type at KORR_ACE_DENY.
  ValueToApi(kTypeMap, tag & 0x3, &type);
  entry->type = static_cast<int32_t>(type);
  uint32_t id_type = 0;
  // Example: tag 0x0A has low bits 2, giving type api 1. The id-type bits are ((0x0A >> 2) & 0xF)
  // << 2 = 0x08, which gives idType 4.
  if (!ValueToApi(kIdTypeMap, (tag >> 2 & 0xF) << 2, &id_type)) {
    LOG("%s:%d failed to parse: idtype: 0x%X", HERE, (tag >> 2 & 0xF) << 2);
    return;
  }
  entry->idType = static_cast<int32_t>(id_type);
  entry->id =
      (id_type & (KORR_ACE_ID_PRINCIPAL | KORR_ACE_ID_EVERYONE)) ? -1 : static_cast<int32_t>(id);
  entry->level = static_cast<int32_t>(Le32(in + 16));
}

// Records the mapped code of errno; the code.
int RecordErrno(int error) {
  // Callers compare the returned code with KLIBC_ERR_SYSCALL_FAILED so that only errnos without
  // their own code are logged.
  int code = korr::accounts::AclErrnoCode(error);
  KLIBCErrSet(code);
  return code;
}

int RemoveSelfAttribute(const char *path, int fd) {
  if (kp::AclAttrRemove(path, fd, kSelfAttribute) == 0) {
    return 0;
  }
  // errno is saved before RecordErrno and put back before LOG, so %m prints the error of the
  // attribute call.
  int error = errno;
  if (RecordErrno(error) == KLIBC_ERR_SYSCALL_FAILED) {
    errno = error;
    LOG("%s:%d failed to fsetxattr on [%s], errno=%m", HERE, path ? path : "");
  }
  return -1;
}

// Packs the ACL (already reduced to level 0 entries) into a new buffer.
bool Encode(KORR_ACL *acl, std::vector<unsigned char> *buffer) {
  // Sized before sorting; KORRACLAceSort only relinks the entries, so count stays the same.
  buffer->assign(kHeaderSize + kEntrySize * static_cast<size_t>(acl->count), 0);
  // Stores deny entries ahead of allow entries. The sort fails, and no bytes are written, when any
  // entry's type is neither allow nor deny.
  if (KORRACLAceSort(acl) != 0) {
    KLIBCErrSet(KLIBC_ERR_SYSCALL_FAILED);
    return false;
  }
  // Only the low 16 bits of the version are kept; header bytes 2-3 stay zero from assign.
  PutLe16(buffer->data(), static_cast<uint32_t>(acl->version));
  unsigned char *out = buffer->data() + kHeaderSize;
  for (KORR_ACE *entry = acl->first; entry != nullptr; entry = entry->next, out += kEntrySize) {
    if (EncodeEntry(*entry, out) != 0) {
      LOG("%s:%d failed to dump acl to EA of '%d', errno=%X", HERE, -1, KLIBC_ERR_SYSCALL_FAILED);
      KLIBCErrSet(KLIBC_ERR_SYSCALL_FAILED);
      return false;
    }
  }
  return true;
}

}  // namespace

namespace korr::accounts {

// Errnos not listed here become KLIBC_ERR_SYSCALL_FAILED, which callers use as the cue to log.
// EOPNOTSUPP becomes KLIBC_ERR_BAD_SHARE_PATH, which SetEADirAclOn and KORRACLAdd handle on their
// own path.
int AclErrnoCode(int error) {
  switch (error) {
    case EPERM:
    case EACCES:
      return KLIBC_ERR_NO_PRIVILEGE;
    case ENOENT:
      return KLIBC_ERR_OBJECT_MISSING;
    case ENOTDIR:
      return KLIBC_ERR_MODULE_NOT_LOADED;
    case EINVAL:
      return KLIBC_ERR_INVALID_ARGUMENT;
    case ENOSPC:
      return KLIBC_ERR_ACL_STORE;
    case EROFS:
      return KLIBC_ERR_READ_ONLY_FS;
    case ERANGE:
      return KLIBC_ERR_BAD_RECORD_TEXT;
    case EOPNOTSUPP:
      return KLIBC_ERR_BAD_SHARE_PATH;
    default:
      return KLIBC_ERR_SYSCALL_FAILED;
  }
}

int SetEADirAclOn(const char *path, int fd) {
  // KORRACLAlloc(1) gives one zeroed entry, which the aggregate below overwrites whole. The null
  // next keeps the ACL at a single entry.
  KORR_ACL *acl = KORRACLAlloc(1);
  if (acl == nullptr) {
    return -1;
  }
  *acl->first =
      KORR_ACE{KORR_ACE_ID_EVERYONE, -1, KORR_ACE_PERM_ALL, 6, 0, KORR_ACE_ALLOW, 0, nullptr};
  // With isArchive 0, KORRACLSet clears KORR_ACL_ARCHIVE_1.
  acl->isArchive = 0;
  int result = KORRACLSet(path, fd, acl);
  // A KLIBC_ERR_BAD_SHARE_PATH failure is still returned, but it is not logged.
  if (result != 0 && KLIBCErrGet() != KLIBC_ERR_BAD_SHARE_PATH) {
    LOG("%s:%d Failed to set acl for [%s], errno = %X", HERE, path ? path : "", KLIBCErrGet());
  }
  KORRACLFree(acl);
  return result;
}

}  // namespace korr::accounts

using korr::accounts::AclErrnoCode;

// Builds an ACL of version 1 with count zeroed entries chained from first to last; a count of 0 or
// less gives an empty ACL whose first and last are null. On failure, everything built so far is
// freed. The caller owns the result and releases it with KORRACLFree.
extern "C" KORR_ACL *KORRACLAlloc(int count) {
  auto *acl = static_cast<KORR_ACL *>(calloc(1, sizeof(KORR_ACL)));
  if (acl == nullptr) {
    LOG("%s:%d Failed to alloc acl, errno = %m", HERE);
    KLIBCErrSet(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  acl->version = 1;
  for (int i = 0; i < count; ++i) {
    auto *entry = static_cast<KORR_ACE *>(calloc(1, sizeof(KORR_ACE)));
    if (entry == nullptr) {
      LOG("%s:%d Failed to alloc ace, errno = %m", HERE);
      KORRACLFree(acl);
      KLIBCErrSet(KLIBC_ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    if (acl->last == nullptr) {
      acl->first = entry;
    } else {
      acl->last->next = entry;
    }
    acl->last = entry;
    ++acl->count;
  }
  return acl;
}

// Accepts null and always returns 0. Entries are released with free(), so any entry linked into an
// ACL must come from malloc or calloc.
extern "C" int KORRACLFree(KORR_ACL *acl) {
  if (acl == nullptr) {
    return 0;
  }
  for (KORR_ACE *entry = acl->first; entry != nullptr;) {
    KORR_ACE *next = entry->next;
    free(entry);
    entry = next;
  }
  free(acl);
  return 0;
}

// Returns 1 with a malloc'd buffer in *ppBuffer, which the caller frees, and its length in
// *pcbBuffer. Returns 0, with no buffer, when the attribute is absent (ENODATA) or empty, and -1
// with an SDK code on error. A type of 0, or a type without an attribute, is rejected.
extern "C" int KORRACLRawGetFromEA(const char *szPath, int fd, int type, char **ppBuffer,
                                   int *pcbBuffer) {
  if (type == 0 || ppBuffer == nullptr || pcbBuffer == nullptr || BadFile(szPath, fd)) {
    LOG("%s:%d bad parameters: fd=%d", HERE, fd);
    KLIBCErrSet(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const char *name = AttributeOf(type);
  if (name == nullptr) {
    KLIBCErrSet(KLIBC_ERR_SYSCALL_FAILED);
    return -1;
  }
  // The first read tries 256 bytes. If that fails, the size is queried with a null buffer, the
  // block is grown to exactly that size, and the attribute is read again.
  size_t size = 256;
  auto *buffer = static_cast<char *>(malloc(size));
  if (buffer == nullptr) {
    LOG("%s:%d failed to malloc acl from EA for '%d', errno=%m", HERE, fd);
    KLIBCErrSet(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  auto give = [&](ssize_t length) {
    *ppBuffer = buffer;
    *pcbBuffer = static_cast<int>(length);
    return 1;
  };
  auto fail_read = [&](int error) {
    if (RecordErrno(error) == KLIBC_ERR_SYSCALL_FAILED) {
      errno = error;
      LOG("%s:%d failed to get acl from EA of '%s', errno=%m/%d", HERE, szPath ? szPath : "",
          error);
    }
  };
  ssize_t length = kp::AclAttrGet(szPath, fd, name, buffer, size);
  if (length > 0) {
    return give(length);
  }
  // An absent attribute on the first read counts as no ACL rather than as an error.
  if (length == 0 || errno == ENODATA) {
    free(buffer);
    return 0;
  }
  // Errors other than ERANGE are recorded, but the size query still runs, and its outcome decides
  // the result.
  if (errno != ERANGE) {
    fail_read(errno);
  }
  ssize_t needed = kp::AclAttrGet(szPath, fd, name, nullptr, 0);
  if (needed <= 0) {
    int error = errno;
    free(buffer);
    if (needed < 0 && error == ENODATA) {
      return 0;
    }
    // An empty attribute reported by the size query fails, unlike an empty first read, which
    // returns 0.
    if (needed == 0) {
      KLIBCErrSet(KLIBC_ERR_SYSCALL_FAILED);
    } else {
      fail_read(error);
    }
    return -1;
  }
  // When realloc fails, the old block is still allocated, so it is freed here.
  auto *grown = static_cast<char *>(realloc(buffer, static_cast<size_t>(needed)));
  if (grown == nullptr) {
    free(buffer);
    LOG("%s:%d failed to realloc acl from EA of '%d', errno=%m", HERE, fd);
    KLIBCErrSet(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  buffer = grown;
  length = kp::AclAttrGet(szPath, fd, name, buffer, static_cast<size_t>(needed));
  if (length > 0) {
    return give(length);
  }
  int error = errno;
  free(buffer);
  if (length == 0) {
    KLIBCErrSet(KLIBC_ERR_SYSCALL_FAILED);
    return -1;
  }
  // An attribute removed between the size query and this read ends up reported as absent.
  if (error == ENODATA) {
    return 0;
  }
  fail_read(error);
  return -1;
}

// Writes the bytes to the self attribute exactly as given; the layout is not checked here.
extern "C" int KORRACLRawSetToEA(const char *szPath, int fd, const char *pBuffer, int cbBuffer) {
  if (cbBuffer <= 0 || pBuffer == nullptr || BadFile(szPath, fd)) {
    KLIBCErrSet(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (kp::AclAttrSet(szPath, fd, kSelfAttribute, pBuffer, static_cast<size_t>(cbBuffer), 0) == 0) {
    return 0;
  }
  int error = errno;
  if (RecordErrno(error) == KLIBC_ERR_SYSCALL_FAILED) {
    errno = error;
    LOG("%s:%d failed to fsetxattr on [%s], errno=%m", HERE, szPath ? szPath : "");
  }
  return -1;
}

// Decodes the attribute of the given type into a new ACL in *ppAcl, which the caller frees with
// KORRACLFree. Returns 1 when there are entries and 0 when the attribute is absent or holds only a
// header (an empty ACL is still returned). Returns -1 on error, and *ppAcl is then untouched.
extern "C" int KORRACLGet(const char *szPath, int fd, int type, KORR_ACL **ppAcl) {
  if (ppAcl == nullptr) {
    KLIBCErrSet(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char *raw = nullptr;
  int length = 0;
  int found = KORRACLRawGetFromEA(szPath, fd, type, &raw, &length);
  if (found < 0) {
    return -1;
  }
  std::unique_ptr<char, decltype(&free)> owner(raw, &free);
  size_t entries = 0;
  if (found > 0) {
    size_t size = static_cast<size_t>(length);
    // Example: 44 bytes hold (44 - 4) / 20 = 2 entries, while 3 or 30 bytes are rejected.
    if (size < kHeaderSize || (size - kHeaderSize) % kEntrySize != 0) {
      LOG("%s:%d failed to count acl from EA of '%d', errno=%m", HERE, fd);
      KLIBCErrSet(KLIBC_ERR_SYSCALL_FAILED);
      return -1;
    }
    entries = (size - kHeaderSize) / kEntrySize;
  }
  KORR_ACL *acl = KORRACLAlloc(static_cast<int>(entries));
  if (acl == nullptr) {
    LOG("%s:%d failed to alloc KORR ACL of '%d'", HERE, fd);
    return -1;
  }
  const auto *in = reinterpret_cast<const unsigned char *>(raw);
  // With no attribute, the version stays 1 from KORRACLAlloc and in stays null; no entry is read
  // because the count is 0.
  if (found > 0) {
    acl->version = Le16(in);
    in += kHeaderSize;
  }
  for (KORR_ACE *entry = acl->first; entry != nullptr; entry = entry->next, in += kEntrySize) {
    DecodeEntry(in, entry);
  }
  unsigned int bits = 0;
  // A failed archive-bit read fails the whole get and frees the decoded ACL.
  if (KORRACLArchiveGet(szPath, fd, &bits) != 0) {
    KORRACLFree(acl);
    return -1;
  }
  acl->isArchive = (bits & KORR_ACL_ARCHIVE_1) ? 1 : 0;
  *ppAcl = acl;
  return entries > 0 ? 1 : 0;
}

// Changes the caller's ACL in place: entries whose level is not 0 are unlinked and freed, and the
// rest are sorted deny-first. The caller still owns the ACL afterwards.
extern "C" int KORRACLSet(const char *szPath, int fd, KORR_ACL *acl) {
  if (BadFile(szPath, fd) || acl == nullptr) {
    KLIBCErrSet(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  RemoveEntries(acl, [](const KORR_ACE &entry) { return entry.level != 0; });
  korr::io::UniqueFd opened;
  int descriptor = fd;
  // When no entries remain, the self attribute is removed instead of storing a header with no
  // entries.
  if (acl->count == 0) {
    if (fd < 0) {
      // The file is opened only to reach ArchiveCommand; a failed open leaves the descriptor
      // negative, and the command is then skipped.
      opened = korr::io::MakeFd(open(szPath, O_RDONLY | O_CLOEXEC));
      descriptor = *opened;
    }
    if (RemoveSelfAttribute(szPath, fd) != 0) {
      return -1;
    }
    // A failed ArchiveCommand is logged (for unmapped errnos only) but does not fail the call.
    if (descriptor >= 0 && kp::ArchiveCommand(descriptor) != 0) {
      int error = errno;
      if (AclErrnoCode(error) == KLIBC_ERR_SYSCALL_FAILED) {
        errno = error;
        LOG("%s:%d failed to set archive bit to [%d] of [fd:%d], errno=%m", HERE, 0, descriptor);
      }
    }
  } else {
    // Oversized ACLs fail with KLIBC_ERR_ACL_STORE, the same code that ENOSPC maps to.
    if (acl->count > KORR_ACL_MAX_ENTRIES) {
      KLIBCErrSet(KLIBC_ERR_ACL_STORE);
      return -1;
    }
    std::vector<unsigned char> buffer;
    if (!Encode(acl, &buffer)) {
      return -1;
    }
    if (KORRACLRawSetToEA(szPath, fd, reinterpret_cast<const char *>(buffer.data()),
                          static_cast<int>(buffer.size())) != 0) {
      return -1;
    }
  }
  // VALID is always set. HAS_ACL follows whether entries were stored, and ARCHIVE_1 mirrors
  // isArchive. Example: an empty ACL with isArchive 1 sets VALID and ARCHIVE_1 and clears HAS_ACL.
  unsigned int set_bits = KORR_ACL_ARCHIVE_VALID;
  unsigned int clear_bits = 0;
  if (acl->count > 0) {
    set_bits |= KORR_ACL_ARCHIVE_HAS_ACL;
  } else {
    clear_bits |= KORR_ACL_ARCHIVE_HAS_ACL;
  }
  if (acl->isArchive) {
    set_bits |= KORR_ACL_ARCHIVE_1;
  } else {
    clear_bits |= KORR_ACL_ARCHIVE_1;
  }
  // The attribute is already written before this step, but the call's result is the result of this
  // archive step run as root.
  return AsRoot([&] { return KORRACLArchiveSet(szPath, fd, set_bits, clear_bits); });
}

// Adds a copy of *ace to the path's self ACL and stores it again. Because KORRACLSet sorts, the
// new entry lands after the other entries of its type, not simply at the end.
extern "C" int KORRACLAdd(const char *szPath, const KORR_ACE *ace) {
  if (szPath == nullptr || ace == nullptr) {
    LOG("%s:%d bad parameters: szPath=%s", HERE, szPath ? szPath : "(null)");
    KLIBCErrSet(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KORR_ACL *acl = nullptr;
  if (KORRACLGet(szPath, -1, KORR_ACL_TYPE_SELF, &acl) < 0) {
    // A read failing with KLIBC_ERR_BAD_SHARE_PATH starts from an empty ACL; any other read
    // failure ends the call.
    if (KLIBCErrGet() != KLIBC_ERR_BAD_SHARE_PATH) {
      LOG("%s:%d  Failed to get acl of [%s], errro = [%X] \n", HERE, szPath, KLIBCErrGet());
      return -1;
    }
    acl = KORRACLAlloc(0);
    if (acl == nullptr) {
      return -1;
    }
  }
  std::unique_ptr<KORR_ACL, decltype(&KORRACLFree)> owner(acl, &KORRACLFree);
  // calloc leaves next null, and KORRACLAceCopy does not touch next, so the append links exactly
  // one entry.
  auto *copy = static_cast<KORR_ACE *>(calloc(1, sizeof(KORR_ACE)));
  if (copy == nullptr || KORRACLAceCopy(copy, ace) != 0) {
    free(copy);
    KLIBCErrSet(KLIBC_ERR_OUT_OF_MEMORY);
    LOG("%s:%d  Failed to dup ace into acl of [%s], errro = [%X] \n", HERE, szPath, KLIBCErrGet());
    return -1;
  }
  // KORRACLAceAppend fails only before linking anything, so the copy freed here is not part of the
  // ACL.
  if (KORRACLAceAppend(acl, copy) < 0) {
    free(copy);
    LOG("%s:%d  Failed to append ace into acl of [%s], errro = [%X]", HERE, szPath, KLIBCErrGet());
    return -1;
  }
  if (KORRACLSet(szPath, -1, acl) != 0) {
    LOG("%s:%d  Failed to set acl of [%s], errro = [%X]", HERE, szPath, KLIBCErrGet());
    return -1;
  }
  return 0;
}

// Returns 1 or 0, with 0 also meaning bad arguments or a failed query. The error code, reset to
// NONE first, tells these cases apart. Only the inherit and self types are accepted.
extern "C" int KORRACLIsSupport(const char *szPath, int fd, int type) {
  KLIBCErrSet(KLIBC_ERR_NONE);
  if (type != KORR_ACL_TYPE_INHERIT && type != KORR_ACL_TYPE_SELF) {
    KLIBCErrSet(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  if (BadFile(szPath, fd)) {
    KLIBCErrSet(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  int answer = kp::AclSupport(szPath, fd, type);
  if (answer < 0) {
    RecordErrno(errno);
    return 0;
  }
  return answer > 0 ? 1 : 0;
}

// Reads the stored archive word through a status call, using the path when it is given, and
// translates it with kArchiveMap. EPERM, ENOENT and EACCES are recorded but not logged.
extern "C" int KORRACLArchiveGet(const char *szPath, int fd, unsigned int *pBits) {
  if (BadFile(szPath, fd) || pBits == nullptr) {
    KLIBCErrSet(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KORRSTAT status;
  int result = szPath != nullptr ? KLIBCFileStat(szPath, KORRST_ARCHIVE, &status)
                                 : KLIBCFileFStat(fd, KORRST_ARCHIVE, &status);
  if (result != 0) {
    int error = errno;
    RecordErrno(error);
    if (error != EPERM && error != ENOENT && error != EACCES) {
      errno = error;
      if (szPath != nullptr) {
        LOG("%s:%d Failed to stat %s: (errno:%d %m)", HERE, szPath, error);
      } else {
        LOG("%s:%d Failed to stat: (errno:%d %m)", HERE, error);
      }
    }
    return -1;
  }
  *pBits = BitsToApi(kArchiveMap, status.archiveBits);
  return 0;
}

// Read-modify-write of the stored archive word; bits without a row in kArchiveMap keep their
// stored value.
extern "C" int KORRACLArchiveSet(const char *szPath, int fd, unsigned int setBits,
                                 unsigned int clearBits) {
  if (BadFile(szPath, fd)) {
    KLIBCErrSet(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  korr::io::UniqueFd opened;
  int descriptor = fd;
  if (szPath != nullptr) {
    opened = korr::io::MakeFd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (*opened < 0) {
      KLIBCErrSet(KLIBC_ERR_OPEN_FAILED);
      return -1;
    }
    descriptor = *opened;
  }
  KORRSTAT status;
  if (KLIBCFileFStat(descriptor, KORRST_ARCHIVE, &status) != 0) {
    RecordErrno(errno);
    return -1;
  }
  // Each row is set first and then cleared, so a bit named in both masks ends up clear. Example:
  // stored 0x20 with setBits 1 and clearBits 2 gives 0x40.
  uint32_t word = status.archiveBits;
  for (const BitRow &row : kArchiveMap) {
    if (setBits & row.api) {
      word |= row.stored;
    }
    if (clearBits & row.api) {
      word &= ~row.stored;
    }
  }
  if (kp::ArchiveBitsSet(descriptor, word) != 0) {
    RecordErrno(errno);
    return -1;
  }
  return 0;
}

namespace {

// getpwnam_r / getgrnam_r with a growing buffer.
template <typename Record, typename Lookup>
int LookupGrowing(size_t size, int attempts, Lookup &&lookup, Record *record, bool *found) {
  std::vector<char> buffer;
  for (int attempt = 0; attempt < attempts; ++attempt, size *= 2) {
    buffer.resize(size);
    Record *result = nullptr;
    int error = lookup(record, buffer.data(), buffer.size(), &result);
    if (error == ERANGE) {
      continue;
    }
    *found = error == 0 && result != nullptr;
    return *found ? 0 : -1;
  }
  return 1;
}

// Resolves a group name containing a backslash through the winbind NSS module, first name to SID
// and then SID to gid. A return of 1 is the NSS success status. Returns 0 with *id set, or -1
// otherwise; the handle is closed on every call.
int DomainGroupToGid(const char *name, int *id) {
  using NameToSid = int (*)(const char *, char **, char *, size_t, int *);
  using SidToGid = int (*)(const char *, gid_t *, int *);
  // RTLD_NODELETE: the module stays in memory once loaded.
  void *library = dlopen(kWinbindLibrary, RTLD_LAZY | RTLD_NODELETE);
  if (library == nullptr) {
    LOG("%s:%d dlsym failed.", HERE);
    return -1;
  }
  auto name_to_sid = reinterpret_cast<NameToSid>(dlsym(library, "_nss_winbind_nametosid"));
  auto sid_to_gid = reinterpret_cast<SidToGid>(dlsym(library, "_nss_winbind_sidtogid"));
  int result = -1;
  if (name_to_sid == nullptr || sid_to_gid == nullptr) {
    LOG("%s:%d dlsym failed.", HERE);
  } else {
    char buffer[1024] = {};
    char *sid = nullptr;
    int error = 0;
    gid_t gid = 0;
    // sid points into buffer, so it is valid only while buffer is in scope.
    if (name_to_sid(name, &sid, buffer, sizeof buffer, &error) != 1 || sid == nullptr) {
      LOG("%s:%d name[%s] to sid fail\n", HERE, name);
    } else if (sid_to_gid(sid, &gid, &error) != 1) {
      LOG("%s:%d sid to gid fail\n", HERE);
    } else {
      *id = static_cast<int>(gid);
      result = 0;
    }
  }
  dlclose(library);
  return result;
}

}  // namespace

// Principal and everyone need no lookup and get -1, matching how ids are stored. Group names with
// a backslash go to winbind, and all other group names go to getgrnam_r.
extern "C" int KORRACLAceNameToID(int idType, const char *szName, int *pId) {
  if (szName == nullptr || pId == nullptr) {
    LOG("%s:%d bad parameters", HERE);
    KLIBCErrSet(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return korr::io::AtBoundary(-1, [&] {
    bool found = false;
    switch (idType) {
      case KORR_ACE_ID_USER: {
        passwd record{};
        // 17 attempts starting at 4096 bytes end at 4096 × 2^16 = 256 MiB. The group lookup makes
        // 13 attempts from 65536 bytes and reaches the same final size.
        int result = LookupGrowing(
            4096, 17,
            [&](passwd *r, char *b, size_t n, passwd **out) {
              return getpwnam_r(szName, r, b, n, out);
            },
            &record, &found);
        // Running out of attempts is only logged; found stays false, so the name is then reported
        // as not found.
        if (result > 0) {
          LOG("%s:%d getpwnam_r failed. [%s]. Too many buffer needed.", HERE, szName);
        }
        if (!found) {
          KLIBCErrSet(KLIBC_ERR_USER_NOT_FOUND);
          return -1;
        }
        *pId = static_cast<int>(record.pw_uid);
        return 0;
      }
      case KORR_ACE_ID_PRINCIPAL:
      case KORR_ACE_ID_EVERYONE:
        *pId = -1;
        return 0;
      case KORR_ACE_ID_GROUP: {
        if (std::strchr(szName, '\\') != nullptr) {
          if (DomainGroupToGid(szName, pId) != 0) {
            KLIBCErrSet(KLIBC_ERR_GROUP_NOT_FOUND);
            return -1;
          }
          return 0;
        }
        group record{};
        int result = LookupGrowing(
            65536, 13,
            [&](group *r, char *b, size_t n, group **out) {
              return getgrnam_r(szName, r, b, n, out);
            },
            &record, &found);
        if (result > 0) {
          LOG("%s:%d getgrnam_r failed. [%s]. Too many buffer needed.", HERE, szName);
        }
        if (!found) {
          KLIBCErrSet(KLIBC_ERR_GROUP_NOT_FOUND);
          return -1;
        }
        *pId = static_cast<int>(record.gr_gid);
        return 0;
      }
      default:
        LOG("%s:%d bad parameters", HERE);
        KLIBCErrSet(KLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
  });
}

extern "C" int KORRACLSetEADirACL(const char *szEADirPath) {
  if (szEADirPath == nullptr) {
    LOG("%s:%d Invaild Argument (%s)=[%d]\n", HERE, "((void *)0) != szEADirPath", 0);
    KLIBCErrSet(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The descriptor is -1, so the ACL is set through the path alone.
  return korr::accounts::SetEADirAclOn(szEADirPath, -1);
}

// Links the whole chain, following next, after the current last entry. The ACL takes over those
// entries and KORRACLFree later frees them. first and last must be both null or both set. Returns
// the number of entries linked, which is 0 for a null chain.
extern "C" int KORRACLAceAppend(KORR_ACL *acl, KORR_ACE *chain) {
  if (acl == nullptr || (acl->first == nullptr) != (acl->last == nullptr)) {
    LOG("%s:%d illegal KORR ACL", HERE);
    KLIBCErrSet(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int appended = 0;
  for (KORR_ACE *entry = chain; entry != nullptr; entry = entry->next) {
    if (acl->last == nullptr) {
      acl->first = entry;
    } else {
      acl->last->next = entry;
    }
    acl->last = entry;
    ++appended;
  }
  acl->count += appended;
  return appended;
}

// Copies every field except next, which dst keeps.
extern "C" int KORRACLAceCopy(KORR_ACE *dst, const KORR_ACE *src) {
  if (dst == nullptr || src == nullptr) {
    KLIBCErrSet(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  dst->idType = src->idType;
  dst->id = src->id;
  dst->perm = src->perm;
  dst->inherit = src->inherit;
  dst->type = src->type;
  dst->level = src->level;
  return 0;
}

// A stable partition that puts deny entries first, then allow entries, each keeping its relative
// order. Example: A1 D1 A2 D2 becomes D1 D2 A1 A2. An ACL with fewer than two entries is left as
// it is.
extern "C" int KORRACLAceSort(KORR_ACL *acl) {
  if (acl == nullptr) {
    KLIBCErrSet(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (acl->count < 2) {
    return 0;
  }
  int allow = 0;
  int deny = 0;
  for (const KORR_ACE *entry = acl->first; entry != nullptr; entry = entry->next) {
    allow += entry->type == KORR_ACE_ALLOW;
    deny += entry->type == KORR_ACE_DENY;
  }
  if (allow + deny != acl->count) {
    // Checked before anything moves: a failed sort leaves the ACL whole.
    LOG("%s:%d Bug!! failed to sort acl (org: %d, allow: %d, deny: %d)", HERE, acl->count, allow,
        deny);
    KLIBCErrSet(KLIBC_ERR_SYSCALL_FAILED);
    return -1;
  }
  KORR_ACE *deny_first = nullptr;
  KORR_ACE **deny_tail = &deny_first;
  KORR_ACE *allow_first = nullptr;
  KORR_ACE **allow_tail = &allow_first;
  KORR_ACE *last_allow = nullptr;
  KORR_ACE *last_deny = nullptr;
  // Each entry is detached and then appended to its list through that list's tail pointer, so no
  // second pass is needed.
  for (KORR_ACE *entry = acl->first; entry != nullptr;) {
    KORR_ACE *next = entry->next;
    entry->next = nullptr;
    if (entry->type == KORR_ACE_DENY) {
      *deny_tail = entry;
      deny_tail = &entry->next;
      last_deny = entry;
    } else {
      *allow_tail = entry;
      allow_tail = &entry->next;
      last_allow = entry;
    }
    entry = next;
  }
  *deny_tail = allow_first;
  acl->first = deny_first != nullptr ? deny_first : allow_first;
  // last is the final allow entry, or the final deny entry when no allow entry exists.
  acl->last = last_allow != nullptr ? last_allow : last_deny;
  return 0;
}
