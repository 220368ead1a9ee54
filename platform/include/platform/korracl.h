// The appliance kernel's ACL and archive interface: the three ACL attributes
// ("system.korr_acl_self", "system.korr_acl_inherit",
// "system.korr_acl_pseudo_inherit_only"), the ACL-support call (413), the
// archive-bit call (427) and the archive fcntl command (525). The appliance's
// kernel supplies the real ones; the appliance build (KORR_APPLIANCE) issues
// them directly. Any other build keeps the same state where any Linux file
// system can hold it:
//   the ACL attributes   "user." attributes of the same names (the bytes are
//                        the same)
//   the archive word     "user.korr.archive" (platform/korrstat.h), which
//                        the extended status stand-in reads
//   ACL support          the table file kAclSupportTable: one line per mount,
//                        "<mount point> <type> [<type>...]"; the longest
//                        mount point holding the file decides; no line: none
//   the archive command  checks the descriptor and changes nothing
// Tests can make the next calls of one kind fail with an errno of their
// choice. Results are those of a system call: >= 0, or -1 with errno set.
#ifndef KORR_PLATFORM_KORRACL_H
#define KORR_PLATFORM_KORRACL_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace korr::platform {

inline constexpr char kAclSupportTable[] = "/etc/korr_acl_support";

enum class AclCall { kGet, kSet, kRemove, kSupport, kArchiveSet, kArchiveCommand, kCount };

// The attribute calls; name is the "system." name. A non-null path is used,
// else the descriptor.
ssize_t AclAttrGet(const char *path, int fd, const char *name, void *value, size_t size);
int AclAttrSet(const char *path, int fd, const char *name, const void *value, size_t size,
               int flags);
int AclAttrRemove(const char *path, int fd, const char *name);
// 1 supported, 0 not (call 413).
int AclSupport(const char *path, int fd, int type);
// Writes the archive word (call 427).
int ArchiveBitsSet(int fd, uint32_t bits);
// The file system's archive command on a descriptor (fcntl 525).
int ArchiveCommand(int fd);

// Tests: the next `times` calls of `call` fail with `error` (0 clears).
void InjectAclFault(AclCall call, int error, int times = 1);
void ClearAclFaults();

}  // namespace korr::platform

#endif  // KORR_PLATFORM_KORRACL_H
