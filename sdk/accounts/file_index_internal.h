// File-index helpers shared by the SDK's sources and tests (not public).
#ifndef KORR_SDK_ACCOUNTS_FILE_INDEX_INTERNAL_H
#define KORR_SDK_ACCOUNTS_FILE_INDEX_INTERNAL_H

#include <string>

namespace korr::accounts {

// The index database of the share at share_path; false with a code.
bool FIndexDbPathOf(const char *share_path, std::string *db_path);

// Tests: forget the cached capability answers.
void ResetIndexCapabilities();

}  // namespace korr::accounts

#endif  // KORR_SDK_ACCOUNTS_FILE_INDEX_INTERNAL_H
