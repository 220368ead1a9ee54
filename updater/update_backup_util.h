// Small helpers shared by the backup and wireless update routines: owners of
// the SDK's string hashes and lists (whose writers may replace the block, so
// the owner hands out the address of its pointer), and the log line form of
// these routines.
#ifndef KORR_UPDATER_UPDATE_BACKUP_UTIL_H
#define KORR_UPDATER_UPDATE_BACKUP_UTIL_H

#include <korr/error.h>
#include <korr/szhash.h>
#include <korr/szlist.h>
#include <syslog.h>

#include <utility>

// Error-priority log line with the "file:line " prefix.
#define UPDT_LOG(fmt, ...) \
  syslog(LOG_ERR, "%s:%d " fmt, KLIBC_SOURCE_FILE, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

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
