// linkshare_onadd: a user-operation hook (see userhooks.h).
#include "userhooks.h"

// Entry point of the link-share hook: HookMain answers the plug-in queries as Pellivar and, on
// --post, runs LinkShareWork in a detached child.
int main(int argc, char **argv) {
  static const korr::userhooks::Hook hook = {"linkshare_onadd", "Pellivar",
                                             "%s:%d Failed to fork sharing user add process",
                                             korr::userhooks::LinkShareWork};
  return korr::userhooks::HookMain(argc, argv, hook);
}
