// System account and password-file updates.
//
// The account files are rewritten through the SDK's copy-and-rename step:
// the copy keeps the file's owner and mode and is synced before it replaces
// the file, and the file is left alone when no line changes, so a second run
// writes nothing. The system users of the database packages are made by a
// small shell script that edits the three files the same way.
#include "update_account.h"

#include <fcntl.h>
#include <korr/conffile.h>
#include <korr/exec.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "progress.h"
#include "update_util.h"

using korr::updater::RewriteLines;
using korr::updater::RewriteResult;

namespace {

constexpr char kPasswd[] = "/etc/passwd";
constexpr char kShadow[] = "/etc/shadow";
constexpr char kGroup[] = "/etc/group";
constexpr char kUserScript[] = "/tmp/.@DDUSERGROUP.sh";

// The account script. It takes its values from the variables set before it;
// awk compares them as exact texts (fields are compared as strings, so an id
// matches only the whole id field). Every step is checked and any failure
// ends the script with a non-zero status before the file it was writing is
// replaced.
constexpr std::string_view kUserScriptBody = R"SH(
PASSWD=/etc/passwd
SHADOW=/etc/shadow
GROUP=/etc/group
PASSWD_LINE="$NAME:x:$WANT_UID:$WANT_GID::$HOME_DIR:$LOGIN_SHELL"
SHADOW_LINE="$NAME:*:10933:0:99999:7:::"
GROUP_LINE="$NAME:x:$WANT_GID:"
export NAME WANT_UID WANT_GID HOME_DIR LOGIN_SHELL PASSWD_LINE SHADOW_LINE GROUP_LINE

has_passwd=$(awk -F: 'BEGIN { f = 0 }
  NF == 7 && ($1 "") == ENVIRON["NAME"] && $2 == "x" && ($3 "") == ENVIRON["WANT_UID"] &&
  ($4 "") == ENVIRON["WANT_GID"] && ($6 "") == ENVIRON["HOME_DIR"] &&
  ($7 "") == ENVIRON["LOGIN_SHELL"] { f = 1 }
  END { print f }' "$PASSWD") || exit 1
has_shadow=$(awk 'BEGIN { f = 0 } $0 == ENVIRON["SHADOW_LINE"] { f = 1 } END { print f }' "$SHADOW") || exit 1
has_group=$(awk 'BEGIN { f = 0 } $0 == ENVIRON["GROUP_LINE"] { f = 1 } END { print f }' "$GROUP") || exit 1
if [ "$has_passwd" = 1 ] && [ "$has_shadow" = 1 ] && [ "$has_group" = 1 ]; then
  exit 0
fi

suffix=$(tr -dc 'A-Za-z' </dev/urandom | head -c 8)
[ "${#suffix}" -eq 8 ] || exit 1
ALT="$NAME$suffix"
export ALT

# Makes an empty copy "$1.XXXXXX" beside the file $1, named as the SDK names
# its copies (a digit or a capital among the six characters), so that a run
# after one cut off before the rename recognises it and removes it.
new_copy() {
  while :; do
    made=$(mktemp "$1.XXXXXX") || return 1
    case ${made##*.} in
    *[0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ]*)
      echo "$made"
      return 0
      ;;
    esac
    rm -f "$made"
  done
}

# Replaces "$1.bak" by a copy of the file $1 (owner, mode and times kept),
# through a copy beside it that is synced first.
back_up() {
  copy=$(new_copy "$1.bak") || return 1
  if cp -p "$1" "$copy" && sync "$copy" && mv -f "$copy" "$1.bak"; then
    return 0
  fi
  rm -f "$copy"
  return 1
}

# Replaces file $1 by the output of the awk program $2 run over it, through a
# copy beside it that keeps the file's owner and mode and is synced first.
rewrite() {
  copy=$(new_copy "$1") || return 1
  if awk -F: "$2" "$1" >"$copy" && chown --reference="$1" "$copy" &&
    chmod --reference="$1" "$copy" && sync "$copy" && mv -f "$copy" "$1"; then
    return 0
  fi
  rm -f "$copy"
  return 1
}

back_up "$PASSWD" || exit 1
back_up "$SHADOW" || exit 1
back_up "$GROUP" || exit 1

# Prints "name:id" of the first line of file $1 named like the account (any
# case) that does not hold the wanted id $2 with password "x".
kept_namesake() {
  ID="$2" awk -F: 'tolower($1) == tolower(ENVIRON["NAME"]) &&
    !($2 == "x" && ($3 "") == ENVIRON["ID"]) { print $1 ":" $3; exit }' "$1"
}

# Renames an account ($1 file, $2 tool, $3 highest id edited in place, $4
# wanted id) and puts the wanted line ($5) first, without the lines that
# hold the wanted id.
replace_account() {
  found=$(kept_namesake "$1" "$4") || return 1
  IN_PLACE=0
  if [ -n "$found" ]; then
    if [ "${found##*:}" -gt "$3" ] 2>/dev/null; then
      "$2" --rename "${found%:*}" "$ALT" || return 1
    else
      IN_PLACE=1
    fi
  fi
  ID="$4" IN_PLACE="$IN_PLACE" LINE="$5" rewrite "$1" 'BEGIN { print ENVIRON["LINE"] }
    $2 == "x" && ($3 "") == ENVIRON["ID"] { next }
    !done && ENVIRON["IN_PLACE"] == "1" && tolower($1) == tolower(ENVIRON["NAME"]) {
      $0 = ENVIRON["ALT"] substr($0, length($1) + 1); done = 1
    }
    { print }'
}

if [ "$has_passwd" != 1 ]; then
  replace_account "$PASSWD" /usr/korr/sbin/korruser 1023 "$WANT_UID" "$PASSWD_LINE" || exit 1
fi
if [ "$has_shadow" != 1 ]; then
  rewrite "$SHADOW" 'BEGIN { print ENVIRON["SHADOW_LINE"] }
    !done && tolower($1) == tolower(ENVIRON["NAME"]) {
      $0 = ENVIRON["ALT"] substr($0, length($1) + 1); done = 1
    }
    { print }' || exit 1
fi
if [ "$has_group" != 1 ]; then
  replace_account "$GROUP" /usr/korr/sbin/korrgroup 65535 "$WANT_GID" "$GROUP_LINE" || exit 1
fi
exit 0
)SH";

// A value as one single-quoted shell word.
std::string ShellQuoted(std::string_view value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string UserScriptText(const char *name, unsigned uid, unsigned gid, const char *home,
                           const char *shell) {
  std::string text = "#!/bin/sh\n";
  text += "NAME=" + ShellQuoted(name) + "\n";
  text += "WANT_UID=" + std::to_string(uid) + "\n";
  text += "WANT_GID=" + std::to_string(gid) + "\n";
  text += "HOME_DIR=" + ShellQuoted(home) + "\n";
  text += "LOGIN_SHELL=" + ShellQuoted(shell) + "\n";
  text += kUserScriptBody;
  return text;
}

// Gives an open new script its mode and text, syncs and closes it.
bool FillScript(int fd, std::string_view text) {
  bool written = fchmod(fd, 0700) == 0 && korr::io::WriteAll(fd, text) && fsync(fd) == 0;
  return close(fd) == 0 && written;
}

bool IsAccountValue(const char *value) {
  return value != nullptr && value[0] != '\0' && !korr::core::HoldsLineBreak(value) &&
         strchr(value, ':') == nullptr;
}

// Makes sure a database package's system user and group exist.
int EnsureSystemUser(const char *name, unsigned id, const char *home, const char *shell) {
  int status = UpdateUserScriptRun(name, id, id, home, shell);
  if (status == -2) {
    UPDATE_LOG("failed to create script for adding system user [%m][0x%04X %s:%d]",
               UPDATE_ERR_ARGS);
    return -1;
  }
  if (status != 0) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    UPDATE_LOG("failed to create system user [%m][0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return -1;
  }
  return 0;
}

// The fields of an account line, each ended by ':', in the order found.
struct FieldSplit {
  std::string line;  // NUL-terminated copy for UpdateCharFind
  int pos = 0;

  // The next field with its ':'; false when its ':' is missing.
  bool Next(std::string_view *field) {
    int colon = UpdateCharFind(line.c_str(), ':', pos);
    if (colon < 0)
      return false;
    *field = std::string_view(line).substr(pos, colon - pos + 1);
    pos = colon + 1;
    return true;
  }
  std::string_view Rest() const { return std::string_view(line).substr(pos); }
};

bool IsAccountLine(std::string_view line, std::string_view name) {
  size_t colon = line.find(':');
  return colon != std::string_view::npos && line.substr(0, colon) == name;
}

std::string_view WithoutNewline(std::string_view text) {
  if (!text.empty() && text.back() == '\n')
    text.remove_suffix(1);
  return text;
}

// Rewrites the line of one account: its name and the named fields after it
// are written each with its ':' (through field_edit), then the rest of the
// line through rest_edit. A field without its ':' logs "Failed to find ':'
// <field>" and fails the rewrite, leaving the file as it was.
template <typename FieldEdit, typename RestEdit>
RewriteResult RewriteAccountLine(const char *path, std::string_view account,
                                 std::initializer_list<std::string_view> names,
                                 FieldEdit &&field_edit, RestEdit &&rest_edit) {
  return RewriteLines(path, [&](std::string_view line, std::string *out) {
    if (!IsAccountLine(line, account)) {
      out->assign(line);
      return true;
    }
    FieldSplit fields{std::string(line)};
    std::string_view field;
    fields.Next(&field);  // the name, found above
    out->assign(field);
    for (std::string_view name : names) {
      if (!fields.Next(&field)) {
        UPDATE_LOG("Failed to find ':' %.*s", static_cast<int>(name.size()), name.data());
        return false;
      }
      field_edit(name, field, out);
    }
    rest_edit(fields.Rest(), out);
    return true;
  });
}

}  // namespace

extern "C" int UpdateCharFind(const char *szText, char c, int start) {
  if (szText == nullptr || start < 0)
    return -1;
  size_t length = strlen(szText);
  if (static_cast<size_t>(start) > length)
    return -1;
  const char *found = strchr(szText + start, c);
  if (found == nullptr || c == '\0')
    return -1;
  return static_cast<int>(found - szText);
}

extern "C" int UpdateUserScriptWrite(const char *szName, unsigned uid, unsigned gid,
                                     const char *szHome, const char *szShell) {
  if (!IsAccountValue(szName) || !IsAccountValue(szHome) || !IsAccountValue(szShell))
    return -1;
  return korr::core::Guarded(-1, [&] {
    std::string text = UserScriptText(szName, uid, gid, szHome, szShell);
    // A stale script (or anything planted in its place) goes; the new one is
    // created by this process alone and no link is followed.
    if (unlink(kUserScript) != 0 && errno != ENOENT)
      return -1;
    int fd = open(kUserScript, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0)
      return -1;
    if (!FillScript(fd, text)) {
      unlink(kUserScript);
      return -1;
    }
    return 0;
  });
}

int UpdateUserScriptRun(const char *name, unsigned uid, unsigned gid, const char *home,
                        const char *shell) {
  if (!IsAccountValue(name) || !IsAccountValue(home) || !IsAccountValue(shell))
    return -2;
  return korr::core::Guarded(-2, [&] {
    std::string text = UserScriptText(name, uid, gid, home, shell);
    std::string path = "/tmp/.@DDUSERGROUP.XXXXXX";
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
      return -2;
    if (!FillScript(fd, text)) {
      unlink(path.c_str());
      return -2;
    }
    int status = UpdtRun({"/bin/sh", path});
    unlink(path.c_str());
    return status;
  });
}

extern "C" int UpdatePostgresUser(void) {
  return EnsureSystemUser("postgres", 55, "/var/services/pgsql", "/bin/sh");
}

extern "C" int UpdateMysqlUser(void) {
  return EnsureSystemUser("mysql", 66, "/var/services/mysql", "/bin/false");
}

extern "C" int UpdateRootHomeMode(void) {
  return chmod("/root", 0700) == 0 ? 0 : -1;
}

extern "C" int UpdateProfileReset(void) {
  int result = 0;
  for (const char *path : {"/etc/ld.so.preload", "/var/services/homes/admin/.profile"}) {
    if (KLIBCExec("/bin/rm", "-f", path, nullptr, nullptr) != 0) {
      UPDATE_LOG("Fail to remove [%s]", path);
      result = -1;
    }
  }
  constexpr char kDefaults[] = "/etc.defaults/profile";
  constexpr char kProfile[] = "/etc/profile";
  bool copied = korr::core::Guarded(false, [&] {
    korr::core::FilePtr source = korr::core::OpenForReading(kDefaults);
    if (!source)
      return false;
    struct stat status {};
    if (fstat(fileno(source.get()), &status) != 0)
      return false;
    std::string text;
    korr::core::LineReader reader(source.get());
    std::string_view line;
    while (reader.Next(&line))
      text += line;
    if (reader.Failed())
      return false;
    korr::core::FilePtr old = korr::core::OpenForReading(kProfile);
    if (!old)
      return errno == ENOENT &&
             korr::core::CreateNewFile(kProfile, text, status.st_mode & 07777, true, true);
    korr::core::FileRewrite rewrite(kProfile);
    return rewrite.Begin(std::move(old)) && rewrite.Write(text) && rewrite.Commit();
  });
  if (!copied) {
    UPDATE_LOG("Fail to cp [%s] to [%s]", kDefaults, kProfile);
    result = -1;
  }
  return result;
}

extern "C" int UpdateGuestShell(void) {
  constexpr std::string_view kNologin = ":/sbin/nologin";
  RewriteResult result = RewriteLines(kPasswd, [&](std::string_view line, std::string *out) {
    std::string_view text = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
    size_t last = line.rfind(':');
    if (!text.starts_with("guest:") || line.substr(last).starts_with(kNologin)) {
      out->assign(line);
      return true;
    }
    out->assign(line.substr(0, last));
    out->append(kNologin);
    out->push_back('\n');
    return true;
  });
  if (result == RewriteResult::kFailed) {
    UPDATE_LOG("failed to replace %s (%m)", kPasswd);
    return -1;
  }
  if (result == RewriteResult::kChanged)
    UPDATE_LOG("guest login shell is corrected");
  return 0;
}

extern "C" int UpdatePasswdRsync(void) {
  RewriteResult result = RewriteAccountLine(
      kPasswd, "rsync", {"pass", "uid", "gid", "desc", "home"},
      [](std::string_view name, std::string_view field, std::string *out) {
        out->append(name == "home" && field == "/:" ? "/var/services/homes/rsync:" : field);
      },
      [](std::string_view shell, std::string *out) {
        out->append(WithoutNewline(shell) == "/bin/sh" ? "/sbin/nologin\n" : shell);
      });
  return result == RewriteResult::kFailed ? -1 : 0;
}

extern "C" int UpdateGroupSmmsp(void) {
  RewriteResult result = RewriteAccountLine(
      kGroup, "smmsp", {"pass", "gid"},
      [](std::string_view, std::string_view field, std::string *out) { out->append(field); },
      [](std::string_view members, std::string *out) {
        bool newline = members.ends_with('\n');
        members = WithoutNewline(members);
        bool first = true;
        while (true) {
          size_t comma = members.find(',');
          std::string_view member = members.substr(0, comma);
          if (member != "rsync") {
            if (!first)
              out->push_back(',');
            out->append(member);
            first = false;
          }
          if (comma == std::string_view::npos)
            break;
          members.remove_prefix(comma + 1);
        }
        if (newline)
          out->push_back('\n');
      });
  int status = result == RewriteResult::kFailed ? -1 : 0;
  // The secrets file must be root's alone; a unit without one has nothing
  // to secure.
  constexpr char kSecrets[] = "/etc/rsyncd.secrets";
  if ((chmod(kSecrets, 0600) != 0 || chown(kSecrets, 0, 0) != 0) && errno != ENOENT) {
    UPDATE_LOG("failed to secure %s, errno=[%d/%m]", kSecrets, errno);
    status = -1;
  }
  return status;
}

extern "C" int UpdateShadowRoot(void) {
  RewriteResult result = RewriteLines(kShadow, [](std::string_view line, std::string *out) {
    if (!line.starts_with("root:")) {
      out->assign(line);
      return true;
    }
    size_t end = line.find_first_of(":\n", 5);
    out->assign("root:*");
    if (end != std::string_view::npos)
      out->append(line.substr(end));
    return true;
  });
  if (result == RewriteResult::kFailed) {
    UPDATE_LOG("Failed to replace root's password [0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return -1;
  }
  return 0;
}
