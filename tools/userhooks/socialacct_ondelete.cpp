// socialacct_ondelete: a user-operation hook (see userhooks.h).
#include "userhooks.h"

// Entry point of the social-account hook: HookMain answers as KorrSocialAccount and, on --post,
// runs SocialAcctWork in a detached child.
int main(int argc, char **argv) {
  static const korr::userhooks::Hook hook = {"socialacct_ondelete", "KorrSocialAccount",
                                             "%s:%d Failed to fork social user delete process",
                                             korr::userhooks::SocialAcctWork};
  return korr::userhooks::HookMain(argc, argv, hook);
}
