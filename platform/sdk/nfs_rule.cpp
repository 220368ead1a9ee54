// Stand-ins for the NFS rule calls of the platform's SDK: the rules of one
// share are one line of the exports file, read and replaced whole. The file
// is replaced through a synced copy, so a failed write leaves it as it was.
#include "platform/nfs_rule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korr/error.h"
#include "platform/call_log.h"

namespace {

// The path as exports(5) writes it: blanks, control bytes, '\' and '"' as
// three-digit octal escapes.
std::string EscapePath(const std::string &path) {
  // Example: "/data/my share" becomes "/data/my\040share", since a space is 0x20, which is octal
  // 040. The 5-byte buffer holds the backslash, three digits and the terminator.
  std::string out;
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '\\' || c == '"') {
      char escape[5];
      snprintf(escape, sizeof escape, "\\%03o", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// Reverses EscapePath. A backslash followed by three digits is read as octal; any other backslash
// is kept as it is. The i + 3 < size test makes sure all three digits are present.
std::string UnescapePath(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && isdigit(text[i + 1]) && isdigit(text[i + 2]) &&
        isdigit(text[i + 3])) {
      out += static_cast<char>(strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A host must be non-empty and hold no blank, control byte, '(', ')', '"', '\\' or ','. Any of
// these would break the "host(options)" item or split the line at a blank.
bool HostValid(const char *host) {
  if (host[0] == '\0') {
    return false;
  }
  for (const char *at = host; *at != '\0'; ++at) {
    auto byte = static_cast<unsigned char>(*at);
    if (byte <= 0x20 || byte == 0x7F || strchr("()\"\\,", *at) != nullptr) {
      return false;
    }
  }
  return true;
}

// Each flag must be exactly 0 or 1, because RuleText turns each one into a choice between two
// words.
bool FlagsValid(const NFS_OPTION_EXTEND &rule) {
  for (int flag : {rule.privilege, rule.root_squash, rule.sync, rule.insecure, rule.krb5,
                   rule.krb5i, rule.krb5p, rule.sys}) {
    if (flag != 0 && flag != 1) {
      return false;
    }
  }
  return true;
}

std::string RuleText(const NFS_OPTION_EXTEND &rule) {
  std::string text = std::string(rule.host) + "(" + (rule.privilege ? "rw" : "ro") + "," +
                     (rule.root_squash ? "root_squash" : "no_root_squash") + "," +
                     (rule.sync ? "sync" : "async") + "," + (rule.insecure ? "insecure" : "secure");
  std::string flavours;
  const std::pair<int, const char *> kFlavours[] = {
      {rule.sys, "sys"}, {rule.krb5, "krb5"}, {rule.krb5i, "krb5i"}, {rule.krb5p, "krb5p"}};
  for (const auto &[on, name] : kFlavours) {
    if (on) {
      flavours += (flavours.empty() ? "" : ":") + std::string(name);
    }
  }
  if (!flavours.empty()) {
    text += ",sec=" + flavours;
  }
  return text + ")";
}

// One "host(options)" item into a new rule.
NFS_OPTION_EXTEND *ParseRule(const std::string &item) {
  // Without a '(' or a closing ')', the item gives null and the caller drops it. The host is
  // everything before the first '(', cut to the size of the host field.
  size_t open = item.find('(');
  if (open == std::string::npos || item.back() != ')') {
    return nullptr;
  }
  auto *rule = static_cast<NFS_OPTION_EXTEND *>(calloc(1, sizeof(NFS_OPTION_EXTEND)));
  if (rule == nullptr) {
    return nullptr;
  }
  snprintf(rule->host, sizeof rule->host, "%s", item.substr(0, open).c_str());
  // Defaults for options the item leaves out: root_squash and sync on, ro, secure, no flavour.
  // Unknown options are ignored.
  rule->root_squash = 1;
  rule->sync = 1;
  std::istringstream options(item.substr(open + 1, item.size() - open - 2));
  for (std::string option; std::getline(options, option, ',');) {
    if (option == "rw" || option == "ro") {
      rule->privilege = option == "rw";
    } else if (option == "root_squash" || option == "no_root_squash") {
      rule->root_squash = option == "root_squash";
    } else if (option == "sync" || option == "async") {
      rule->sync = option == "sync";
    } else if (option == "insecure" || option == "secure") {
      rule->insecure = option == "insecure";
    } else if (option.rfind("sec=", 0) == 0) {
      // Flavours are separated by ':'. The |= makes several "sec=" options add up instead of
      // replacing each other.
      std::istringstream flavours(option.substr(4));
      for (std::string flavour; std::getline(flavours, flavour, ':');) {
        rule->sys |= flavour == "sys";
        rule->krb5 |= flavour == "krb5";
        rule->krb5i |= flavour == "krb5i";
        rule->krb5p |= flavour == "krb5p";
      }
    }
  }
  return rule;
}

// readable reports whether the file opened. A file that cannot be opened gives true only when
// access finds no file, so a missing exports file reads as empty, while one that exists but cannot
// be read fails. Reading stops at end of file, and only a bad stream counts as an error.
bool ReadLines(const char *path, std::vector<std::string> *lines, bool *readable) {
  std::ifstream in(path);
  *readable = static_cast<bool>(in);
  if (!in) {
    return access(path, F_OK) != 0;  // a missing file holds no line
  }
  for (std::string line; std::getline(in, line);) {
    lines->push_back(line);
  }
  return !in.bad();
}

// The first field of a line, unescaped ("" for blank lines and comments).
std::string LinePath(const std::string &line) {
  // >> skips leading blanks, so an indented line still yields its path. A line whose first field
  // starts with '#' gives "", which matches no share.
  std::istringstream fields(line);
  std::string first;
  fields >> first;
  return first.empty() || first[0] == '#' ? "" : UnescapePath(first);
}

bool WriteLines(const char *path, const std::vector<std::string> &lines) {
  std::string copy = std::string(path) + ".tmp";
  // The copy's name is always path + ".tmp". O_TRUNC clears anything left by an earlier attempt,
  // and O_NOFOLLOW refuses a symbolic link at that name.
  int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  std::string text;
  for (const std::string &line : lines) {
    text += line + "\n";
  }
  // A single write must take the whole text, so a short write counts as a failure. The result of
  // close is checked as well, since close can report a lost write.
  bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(copy.c_str(), path) != 0) {
    unlink(copy.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Returns 1 with a new rule set for the first line whose unescaped path equals szSharePath
// exactly, 0 when no line matches, and -1 on error. The caller frees the result with
// KORRNFSRuleExtFree.
extern "C" int KORRNFSRuleExtGet(const char *szExports, const char *szSharePath,
                                 NFS_RULE_EXTEND **ppRule) {
  if (korr::platform::StandInCall("KORRNFSRuleExtGet",
                                  {szExports != nullptr ? szExports : "(null)",
                                   szSharePath != nullptr ? szSharePath : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  if (szExports == nullptr || szSharePath == nullptr || ppRule == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  *ppRule = nullptr;
  std::vector<std::string> lines;
  bool readable = false;
  if (!ReadLines(szExports, &lines, &readable)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  for (const std::string &line : lines) {
    if (LinePath(line) != szSharePath) {
      continue;
    }
    auto *set = static_cast<NFS_RULE_EXTEND *>(calloc(1, sizeof(NFS_RULE_EXTEND)));
    if (set == nullptr) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    snprintf(set->path, sizeof set->path, "%s", szSharePath);
    // tail points at the link to fill next, so the rules keep the order of the file.
    NFS_OPTION_EXTEND **tail = &set->pOption;
    std::istringstream items(line);
    std::string item;
    items >> item;  // the path
    // Items that ParseRule rejects are skipped without notice, so a matching line with no valid
    // item still returns 1 with an empty list.
    while (items >> item) {
      NFS_OPTION_EXTEND *rule = ParseRule(item);
      if (rule != nullptr) {
        *tail = rule;
        tail = &rule->next;
      }
    }
    *ppRule = set;
    return 1;
  }
  return 0;
}

// Replaces every line for szSharePath with one line holding the given rules. With a null pRule or
// an empty list, those lines are removed and nothing is added.
extern "C" int KORRNFSRuleExtSetAll(const char *szSharePath, const NFS_RULE_EXTEND *pRule) {
  if (korr::platform::StandInCall("KORRNFSRuleExtSetAll",
                                  {szSharePath != nullptr ? szSharePath : "(null)",
                                   pRule != nullptr ? "rules" : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  if (szSharePath == nullptr || szSharePath[0] != '/') {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string line = EscapePath(szSharePath);
  bool any = false;
  for (const NFS_OPTION_EXTEND *rule = pRule != nullptr ? pRule->pOption : nullptr; rule != nullptr;
       rule = rule->next) {
    // Every rule is checked before the file is read, so one bad rule leaves the file unchanged.
    if (!HostValid(rule->host) || !FlagsValid(*rule)) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
    line += " " + RuleText(*rule);
    any = true;
  }
  std::vector<std::string> lines;
  bool readable = false;
  if (!ReadLines(KORR_NFS_EXPORTS, &lines, &readable)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  std::vector<std::string> kept;
  // Every line with this path is dropped, duplicates included, and the new line goes at the end.
  // All other lines, comments included, keep their order.
  for (const std::string &old : lines) {
    if (LinePath(old) != szSharePath) {
      kept.push_back(old);
    }
  }
  if (any) {
    kept.push_back(line);
  }
  // The kept lines are written even when none remain.
  if (!WriteLines(KORR_NFS_EXPORTS, kept)) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

extern "C" void KORRNFSRuleExtFree(NFS_RULE_EXTEND *pRule) {
  if (pRule == nullptr) {
    return;
  }
  for (NFS_OPTION_EXTEND *rule = pRule->pOption; rule != nullptr;) {
    NFS_OPTION_EXTEND *next = rule->next;
    free(rule);
    rule = next;
  }
  free(pRule);
}
