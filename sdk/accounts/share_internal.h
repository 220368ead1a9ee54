// Share helpers shared by the share sources of the SDK (not public).
#ifndef KORR_SDK_ACCOUNTS_SHARE_INTERNAL_H
#define KORR_SDK_ACCOUNTS_SHARE_INTERNAL_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "korr/bdb.h"
#include "korr/share.h"

namespace korr::accounts {

// How long share reads wait for the account lock, in seconds.
inline constexpr int kShareLockTimeout = 5;
// The folder of a removable volume that holds its shares ("@sharebin").
inline constexpr const char *kShareBin = "@sharebin";

struct ShareDeleter {
  void operator()(KORRSHARE *share) const { KORRShareFree(share); }
};
using SharePtr = std::unique_ptr<KORRSHARE, ShareDeleter>;

struct ListDeleter {
  void operator()(KLIBSZLIST *list) const { KLIBCSzListFree(list); }
};
using ListPtr = std::unique_ptr<KLIBSZLIST, ListDeleter>;

struct HashDeleter {
  void operator()(KLIBSZHASH *hash) const { KLIBCSzHashFree(hash); }
};
using HashPtr = std::unique_ptr<KLIBSZHASH, HashDeleter>;

// The growable key and value buffers of the database layer.
struct DbBuffers {
  char *key = nullptr;
  int key_size = 0;
  char *value = nullptr;
  int value_size = 0;
  DbBuffers() = default;
  DbBuffers(const DbBuffers &) = delete;
  DbBuffers &operator=(const DbBuffers &) = delete;
  ~DbBuffers() {
    KLIBCBdbFree(key);
    KLIBCBdbFree(value);
  }
};

// Runs fill(&raw) on the raw pointer of an owner whose block a call may
// move (the lists and hashes grow by replacing their block), and takes the
// result back into the owner.
template <typename Owner, typename Fill>
auto Refill(Owner &owner, Fill &&fill) {
  auto *raw = owner.release();
  auto result = fill(&raw);
  owner.reset(raw);
  return result;
}

// The database key of a share name: upper-cased, without its NUL (callers
// store it with the NUL). False with the code recorded when it fails.
bool ShareKey(const char *name, std::string *key);

// Unpacks a packed value of `size` bytes into *share (replacing the record
// it held). A value whose fields do not all end inside `size`, or whose
// numbers are not decimal, is refused with 0x4000.
int UnpackShareValue(const char *value, size_t size, KORRSHARE **share);

// True when text can be written as one smb.conf value: no control
// character (CR, LF, tab, DEL, ...).
bool IsPlainText(std::string_view text);

// True when every string of the record can be written into smb.conf as it
// is: a valid name and plain texts, and a path that does not end in a
// backslash (which would continue the line).
bool IsWritableShare(const KORRSHARE &share);

}  // namespace korr::accounts

#endif  // KORR_SDK_ACCOUNTS_SHARE_INTERNAL_H
