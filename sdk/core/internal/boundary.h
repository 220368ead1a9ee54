/*
 * AtBoundary runs the body of a C-linkage function so that no exception
 * crosses the boundary: an allocation failure records 0x0200, any other
 * exception 0x2A00, and the caller's failure value is returned.
 */
#ifndef KORR_SDK_CORE_INTERNAL_BOUNDARY_H
#define KORR_SDK_CORE_INTERNAL_BOUNDARY_H

#include <new>
#include <source_location>
#include <string_view>

#include "korr/error.h"

namespace korr::io {

template <typename Result, typename Body>
Result AtBoundary(Result failure, Body &&body,
                  std::source_location where = std::source_location::current()) {
  // The failure is recorded at the calling function's own file and line.
  std::string_view path = where.file_name();
  const char *file = where.file_name() + (path.rfind('/') + 1);
  int line = static_cast<int>(where.line());
  try {
    return body();
  } catch (const std::bad_alloc &) {
    KLIBCErrSetEx(KLIBC_ERR_OUT_OF_MEMORY, file, line);
  } catch (...) {
    KLIBCErrSetEx(KLIBC_ERR_OPERATION_FAILED, file, line);
  }
  return failure;
}

}  // namespace korr::io

#endif  // KORR_SDK_CORE_INTERNAL_BOUNDARY_H
