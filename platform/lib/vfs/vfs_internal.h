// The error state, the failure file and the record stores shared by the
// remote-mount library's sources.
#ifndef KORR_PLATFORM_VFS_INTERNAL_H
#define KORR_PLATFORM_VFS_INTERNAL_H

#include <json/json.h>

#include <string>

#include "platform/json_store.h"

namespace KORRVFS::internal {

// Starts a call: clears the last error, then fires the failure file when it
// names this call. False when the call must fail (the error is then set).
bool Begin(const char *call);
// Records a failure; always false.
bool Fail(int error);

// True for a protocol of the protocol list.
bool KnownProtocol(const std::string &name);

// Opens the store of a uid ("users/UID"), or the settings store; with create
// the folders are made (0700). False when it does not exist or cannot be made.
bool OpenUserStore(unsigned uid, bool create, korr::platform::JsonStore *store);
bool OpenSettingsStore(bool create, korr::platform::JsonStore *store);

}  // namespace KORRVFS::internal

#endif  // KORR_PLATFORM_VFS_INTERNAL_H
