/*
 * The processes that build the domain's user and group lists in the
 * background, named by root's pid files "/tmp/domain_user.pid" and
 * "/tmp/domain_group.pid".
 *
 * A pid names a process only while it runs, and a later process may take
 * the number of a builder that has ended. Whoever acts on such a pid (the
 * join stops the builders by process group, a restore waits for them) asks
 * IsListBuilder first and acts only when it holds.
 */
#ifndef KORR_SDK_ACCOUNTS_DOMAIN_LIST_BUILDER_H
#define KORR_SDK_ACCOUNTS_DOMAIN_LIST_BUILDER_H

#include <sys/types.h>

namespace korr::accounts {

// True while `pid` is a list builder: a live process group leader, not of
// the caller's own group (nor pid 1), whose command line names a domain
// program.
bool IsListBuilder(pid_t pid);

}  // namespace korr::accounts

#endif  // KORR_SDK_ACCOUNTS_DOMAIN_LIST_BUILDER_H
