// Owners of the SDK's string hashes and lists for the backup and wireless
// update routines: the SDK's writers may replace the block, so the owner
// hands out the address of its pointer.
#ifndef KORR_UPDATER_UPDATE_BACKUP_UTIL_H
#define KORR_UPDATER_UPDATE_BACKUP_UTIL_H

#include <korr/error.h>
#include <korr/szhash.h>
#include <korr/szlist.h>
#include <syslog.h>

#include <utility>

#include "update_files.h"  // UPDATE_LOG

namespace korr::updater {

template <typename T, void (*Free)(T *), T *(*Alloc)(int), int kSize>
class SdkBox {
 public:
  SdkBox() : p_(Alloc(kSize)) {}
  explicit SdkBox(T *p) : p_(p) {}
  SdkBox(SdkBox &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  SdkBox &operator=(SdkBox &&other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  SdkBox(const SdkBox &) = delete;
  SdkBox &operator=(const SdkBox &) = delete;
  ~SdkBox() { Free(p_); }
  T *get() const { return p_; }
  T **addr() { return &p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T *p_;
};

inline KLIBSZHASH *AllocHash(int size) {
  return KLIBCSzHashAlloc(size);
}
inline KLIBSZLIST *AllocList(int size) {
  return KLIBCSzListAlloc(size);
}

using Hash = SdkBox<KLIBSZHASH, KLIBCSzHashFree, AllocHash, 1024>;
using List = SdkBox<KLIBSZLIST, KLIBCSzListFree, AllocList, 512>;

}  // namespace korr::updater

#endif  // KORR_UPDATER_UPDATE_BACKUP_UTIL_H
