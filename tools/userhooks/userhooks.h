// The user-operation hooks: their answers to the plug-in protocol and the
// work each does after a user change.
#ifndef KORR_TOOLS_USERHOOKS_H
#define KORR_TOOLS_USERHOOKS_H

#include <string>
#include <string_view>

namespace korr::userhooks {

struct Hook {
  const char *program;       // its name in the usage text
  const char *module;        // the answer to "--name"
  const char *fork_failure;  // logged when the "--post" child cannot be forked
  bool (*work)();            // the "--post" work, run in a detached child
};

// The hook's main(): answers the first argument and gives the exit status.
int HookMain(int argc, char **argv, const Hook &hook);

// text as an SQL string literal: in single quotes, each single quote doubled.
std::string SqlLiteral(std::string_view text);

// The "--post" work of each hook, from the environment of the change.
// false when the work ended on a failure (logged).
bool LinkShareWork();
bool SocialAcctWork();
bool MgmtClientWork();

}  // namespace korr::userhooks

#endif  // KORR_TOOLS_USERHOOKS_H
