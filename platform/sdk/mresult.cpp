// The platform SDK's result collector: one SDK error code per item of a call
// that works on several items.
#include "platform/mresult.h"

#include <new>
#include <vector>

#include "korr/error.h"
#include "platform/call_log.h"

// Codes are kept in the order they were appended, and index i reads the i-th appended one.
struct _tag_klibc_mresult_ {
  std::vector<int> errors;
};

extern "C" {

KLIBCMRESULT *KLIBCMResultAlloc(void) {
  // The StandInCall result is ignored here, so allocation always proceeds.
  korr::platform::StandInCall("KLIBCMResultAlloc", {});
  auto *result = new (std::nothrow) KLIBCMRESULT;
  // nothrow new yields null on failure rather than throwing, so no exception reaches a C caller.
  if (result == nullptr)
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
  return result;
}

void KLIBCMResultFree(KLIBCMRESULT *pResult) {
  delete pResult;
}

int KLIBCMResultCoreErrorsGet(KLIBCMRESULT *pResult) {
  // A null collector counts as zero errors.
  return pResult == nullptr ? 0 : static_cast<int>(pResult->errors.size());
}

int KLIBCMResultGetCoreErrorByIndex(KLIBCMRESULT *pResult, int index, int *pError) {
  // Valid indices run from 0 to one below the count; anything else, or a null pointer, sets the
  // bad-parameter error.
  if (pResult == nullptr || pError == nullptr || index < 0 ||
      static_cast<size_t>(index) >= pResult->errors.size()) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  *pError = pResult->errors[static_cast<size_t>(index)];
  return 0;
}

}  // extern "C"

namespace korr::platform {

void MResultReset(KLIBCMRESULT *result) {
  if (result != nullptr)
    result->errors.clear();
}

void MResultAppend(KLIBCMRESULT *result, int error) {
  if (result != nullptr)
    result->errors.push_back(error);
}

}  // namespace korr::platform
