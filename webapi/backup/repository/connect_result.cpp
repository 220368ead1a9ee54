// The answer over the results of several destinations.
#include "repository/connect_result.h"

#include "util.h"

bool DecideConnectResults(const std::vector<int> &codes, int *code) {
  for (int found : codes) {
    if (found == 0)
      return true;
  }
  if (codes.empty()) {
    *code = WEBAPI_BACKUP_ERR_BAD_PARAM;
    return false;
  }
  *code = codes.front();
  // Example: {7, 7} sets *code to 7 and {7, 9} sets it to 4458. {9, 0} returns true and leaves
  // *code unwritten, wherever the 0 sits.
  for (int failed : codes) {
    if (failed != codes.front()) {
      *code = 4458;
      break;
    }
  }
  return false;
}
