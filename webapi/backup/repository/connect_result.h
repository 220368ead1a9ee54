// The answer of a request that tries several destinations in turn
// (repository find, network connection list): each destination gives a
// finding or a failure code.
#ifndef KORR_WEBAPI_BACKUP_REPOSITORY_CONNECT_RESULT_H
#define KORR_WEBAPI_BACKUP_REPOSITORY_CONNECT_RESULT_H

#include <vector>

// `codes` holds one entry per destination in request order, 0 for a finding.
// True (success) at the first finding. Otherwise false with *code: the one
// failure's code, the common code of several, 4458 when they differ, and
// 4400 when no destination was asked (an incomplete request).
bool DecideConnectResults(const std::vector<int> &codes, int *code);

#endif  // KORR_WEBAPI_BACKUP_REPOSITORY_CONNECT_RESULT_H
