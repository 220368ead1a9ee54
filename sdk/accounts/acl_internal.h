// ACL helpers shared by the SDK's sources (not public).
#ifndef KORR_SDK_ACCOUNTS_ACL_INTERNAL_H
#define KORR_SDK_ACCOUNTS_ACL_INTERNAL_H

namespace korr::accounts {

// The SDK code of an errno of an attribute, status or archive call.
int AclErrnoCode(int error);

// Gives an attribute folder its ACL of one entry (everyone, allow, all,
// inheritance 6); through the descriptor when path is NULL.
int SetEADirAclOn(const char *path, int fd);

}  // namespace korr::accounts

#endif  // KORR_SDK_ACCOUNTS_ACL_INTERNAL_H
