// Helpers shared by the domain sources of the SDK (not public).
#ifndef KORR_SDK_ACCOUNTS_DOMAIN_INTERNAL_H
#define KORR_SDK_ACCOUNTS_DOMAIN_INTERNAL_H

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "share_internal.h"

namespace korr::accounts {

inline constexpr const char *kSmbConf = "/usr/korr/etc/smb.conf";
inline constexpr const char *kPrivateDir = "/usr/korr/etc/private";
inline constexpr const char *kNetTool = "/usr/bin/net";
inline constexpr const char *kWbinfoTool = "/usr/bin/wbinfo";
inline constexpr const char *kNmblookupTool = "/usr/bin/nmblookup";
inline constexpr const char *kKinitTool = "/usr/korr/sbin/kinit";
inline constexpr const char *kSyncDcTimeTool = "/usr/korr/bin/korrsyncdctime";
inline constexpr const char *kDcTestTool = "/usr/korr/bin/korrdctest";

// Where a tool's output stream goes.
enum class Sink {
  kNull,     // "/dev/null"
  kCapture,  // read back into ToolRun::output
  kFile,     // ToolRun::file, truncated
  kAppend,   // ToolRun::file, appended
  kStdout,   // wherever standard output goes (stderr only)
};

// One run of an outside tool, through an argument vector and never a shell.
struct ToolRun {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string input;              // written to its standard input, then closed
  Sink out = Sink::kNull;
  Sink err = Sink::kNull;
  std::string file;    // for kFile / kAppend
  std::string output;  // what kCapture collected
  // "NAME=value" entries added to the tool's environment only (a secret
  // here is in no argument vector, which every local user can read).
  std::vector<std::string> env;
};

// Runs the tool and waits: its exit status 0..255, -1 when it could not be
// started, was killed by a signal or could not be waited for.
int RunTool(ToolRun &run);

// Reads the [global] section of an SMB configuration into hash (1024 bytes
// to start): the number of pairs, -1 on failure.
int ReadGlobalSection(const char *path, HashPtr &hash);

// Splits at ',' into the entries that are not empty.
std::vector<std::string> SplitList(std::string_view text);

// A DC list entry as a host: "" for an entry holding '*', else the entry
// without a colon and port number.
std::string DcHost(std::string_view entry);

// The whole content of a file; false when it cannot be read.
bool ReadWholeFile(const std::string &path, std::string *text);

// Replaces a file's content through the one copy-and-rename step (a missing
// file is created with mode).
bool WriteWholeFile(const std::string &path, std::string_view text, mode_t mode);

// Copies text into a C buffer of size bytes, always NUL-ended, cut to fit.
void CopyOut(std::string_view text, char *buffer, int size);

}  // namespace korr::accounts

#endif  // KORR_SDK_ACCOUNTS_DOMAIN_INTERNAL_H
