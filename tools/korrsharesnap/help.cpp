// The command tables of korrsharesnap, their dispatch and help texts.
#include <cstdio>
#include <cstring>
#include <string>

#include "korrsharesnap.h"
#include "platform/sdk_banner.h"

namespace korr::sharesnap {

namespace {

// The value every help handler returns, and so the process's exit status after a help text.
constexpr int kHelpStatus = 255;

// Replaced by SetProgramName; this default stays when that is given a null name.
std::string g_program = "korrsharesnap";

// Printed by HelpMain only; PrintLines walks up to the nullptr entry, so the terminator must stay
// last.
const char *const kMainLines[] = {
    "    create <share-name> [attr1=val1 attr2=val2 ...]",
    "        Create a snapshot, and set attr if given.",
    "    delete <share-name> <snapshot1> [snapshot2 snapshot3 ...]",
    "        Delete snapshots.",
    "    restore <share> <snapshot>",
    "        Restore share from specified snapshot",
    "    clone <src-share-name> <dst-share-name> [src-snapshot]",
    "        Clone share.",
    "    list <share-name> [attr|attr=value]",
    "        List share snapshots filtered by specified attribute.",
    "    bind <share-name>",
    "        Bind mount snapshot direcotry.",
    "    unbind <share-name>",
    "        Unmount snapshot directory.",
    nullptr,
};

// Printed both by HelpMain and by HelpAttr.
const char *const kAttrLines[] = {
    "    attr set <share-name> <snapshot> <attr=value>",
    "        Set value of snapshot attribute",
    "    attr get <share-name> <snapshot> <attr>",
    "        Get value of snapshot attribute",
    "    attr delete <share-name> <snapshot> <attr>",
    "        Delete snapshot attribute",
    "    attr list <share-name> <snapshot>",
    "        List snapshot attributes",
    nullptr,
};

// Printed only by HelpMisc; HelpMain lists the main and attr lines but not these or the sched
// lines.
const char *const kMiscLines[] = {
    "    misc boot-check",
    "        Startup snapshot check",
    "    misc vol-mount <location> <device path> <mount point>",
    "        Called by volume mount hook",
    "    misc vol-unmount <location> <device path> <mount point>",
    "        Called by volume unmount hook",
    nullptr,
};

const char *const kSchedLines[] = {
    "    sched task_run <share name>",
    "        run share schedule snapshot task",
    "    sched task_remove <task id>",
    "        task_remove hook to delete schedule snapshot config",
    nullptr,
};

// Needs a nullptr-terminated array; without it the loop reads past the end.
void PrintLines(const char *const *lines) {
  for (; *lines != nullptr; ++lines)
    printf("%s\n", *lines);
}

}  // namespace

// Row 0 must be the help handler: RunAction falls back to table[0] for an empty or unknown
// command. The {nullptr, nullptr} row ends the search.
const Action MainActions[] = {
    {"help", HelpMain},  {"create", ActCreate}, {"delete", ActDelete}, {"restore", ActRestore},
    {"clone", ActClone}, {"list", ActList},     {"bind", ActBind},     {"unbind", ActUnbind},
    {"attr", ActAttr},   {"sched", ActSched},   {"misc", ActMisc},     {nullptr, nullptr},
};

const Action AttrActions[] = {
    {"help", HelpAttr},        {"set", ActAttrSet},   {"get", ActAttrGet},
    {"delete", ActAttrDelete}, {"list", ActAttrList}, {nullptr, nullptr},
};

// Both volume rows call one handler; it receives the command name as argv[0], so it can tell them
// apart.
const Action MiscActions[] = {
    {"help", HelpMisc},           {"boot-check", ActMiscBootCheck},
    {"vol-mount", ActMiscVolume}, {"vol-unmount", ActMiscVolume},
    {nullptr, nullptr},
};

const Action SchedActions[] = {
    {"help", HelpSched},
    {"task_run", ActSchedTaskRun},
    {"task_remove", ActSchedTaskRemove},
    {nullptr, nullptr},
};

// Called by main with argv[0] before dispatch, so the main help shows the name the program was run
// as.
void SetProgramName(const char *name) {
  if (name != nullptr)
    g_program = name;
}

// Matches argv[0] against each row with strcmp, so the match is exact and case-sensitive. Example:
// "korrsharesnap attr get s snap x" reaches here with argv {"attr","get",...}; ActAttr then calls
// again with argv+1, so ActAttrGet sees argv[0]="get" and argv[1]="s".
int RunAction(const Action *table, int argc, char **argv) {
  if (argc > 0) {
    for (const Action *row = table; row->name != nullptr; ++row) {
      if (strcmp(row->name, argv[0]) == 0)
        return row->handler(argc, argv);
    }
  }
  // The first row of every table is its help.
  return table[0].handler(argc, argv);
}

// Ignores its arguments, so it serves both "help" and any unknown or missing command.
int HelpMain(int, char **) {
  KLIBCBannerPrint();
  printf("usage: %s <command> [<args>]\n\n", g_program.c_str());
  PrintLines(kMainLines);
  PrintLines(kAttrLines);
  printf("    help\n");
  printf("        Display help information\n");
  return kHelpStatus;
}

int HelpAttr(int, char **) {
  PrintLines(kAttrLines);
  return kHelpStatus;
}

int HelpMisc(int, char **) {
  PrintLines(kMiscLines);
  return kHelpStatus;
}

int HelpSched(int, char **) {
  PrintLines(kSchedLines);
  return kHelpStatus;
}

// argc < 2 means "attr" alone; argv[0] is then "attr", not the program name. An unknown subcommand
// such as "attr foo" goes through RunAction and prints HelpAttr without this usage line.
int ActAttr(int argc, char **argv) {
  if (argc < 2) {
    printf("usage: %s <command> [<args>]\n\n", argv[0]);
    return HelpAttr(argc, argv);
  }
  // Drops "attr" so the subcommand becomes argv[0] for the table lookup.
  return RunAction(AttrActions, argc - 1, argv + 1);
}

int ActMisc(int argc, char **argv) {
  if (argc < 2) {
    printf("usage %s <command> [<args>]\n\n", argv[0]);
    return HelpMisc(argc, argv);
  }
  // Drops "misc" so the subcommand becomes argv[0] for the table lookup.
  return RunAction(MiscActions, argc - 1, argv + 1);
}

int ActSched(int argc, char **argv) {
  if (argc < 2) {
    printf("usage %s <command> [<args>]\n\n", argv[0]);
    return HelpSched(argc, argv);
  }
  // Drops "sched" so the subcommand becomes argv[0] for the table lookup.
  return RunAction(SchedActions, argc - 1, argv + 1);
}

}  // namespace korr::sharesnap
