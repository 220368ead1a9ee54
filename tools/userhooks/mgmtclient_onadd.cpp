// mgmtclient_onadd: a user-operation hook (see userhooks.h).
#include "userhooks.h"

// Entry point of the management-client hook: HookMain answers as NRVClient and, on --post, runs
// MgmtClientWork in a detached child.
int main(int argc, char **argv) {
  static const korr::userhooks::Hook hook = {"mgmtclient_onadd", "NRVClient",
                                             "%s:%d Failed to fork management client add process",
                                             korr::userhooks::MgmtClientWork};
  return korr::userhooks::HookMain(argc, argv, hook);
}
