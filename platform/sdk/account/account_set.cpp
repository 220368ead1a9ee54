// Stand-ins for the account writes of the platform's SDK: they edit the
// account files the SDK's lookups read, so every lookup sees what was
// written. Each file is replaced through a synced copy keeping its owner
// and mode.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "korr/conffile.h"
#include "korr/domain.h"
#include "korr/error.h"
#include "korr/group.h"
#include "korr/user.h"
#include "platform/account.h"
#include "platform/call_log.h"

namespace {

// Paths of the files edited here: AccountFiles reads and writes the first five together, the group
// calls also edit kGroupDescFile, and kInfoFile is only read for limits.
constexpr char kPasswdFile[] = "/etc/passwd";
constexpr char kShadowFile[] = "/etc/shadow";
constexpr char kKorrUserFile[] = "/etc/korruser.conf";
constexpr char kSmbPasswdFile[] = "/usr/korr/etc/private/smbpasswd";
constexpr char kGroupFile[] = "/etc/group";
constexpr char kGroupDescFile[] = "/etc/group_desc";
constexpr char kInfoFile[] = "/etc.defaults/korrinfo.conf";

using Lines = std::vector<std::string>;

// Refuses any byte below 0x20 (newline and tab included) and DEL, so a value cannot split a line;
// a colon is refused unless allowed, since it separates fields. An empty string passes.
bool TextValid(const char *text, bool colonAllowed) {
  for (const char *at = text; *at != '\0'; ++at) {
    auto byte = static_cast<unsigned char>(*at);
    if (byte < 0x20 || byte == 0x7F || (*at == ':' && !colonAllowed)) {
      return false;
    }
  }
  return true;
}

// A name must be non-null and non-empty, must not start with '-', and must hold no comma (the
// separator of group member lists) and nothing TextValid refuses. For example, "ann,bob" and "-x"
// fail, while "ann bob" passes.
bool NameValid(const char *name) {
  return name != nullptr && *name != '\0' && *name != '-' && strchr(name, ',') == nullptr &&
         TextValid(name, false);
}

// Null is accepted, since optional fields are written as empty or given a default. Otherwise the
// byte rules of names apply with colons refused, but a comma or a leading '-' is allowed.
bool FieldValid(const char *text) {
  return text == nullptr || TextValid(text, false);
}

// A missing file reads as no line.
bool ReadLines(const char *path, Lines *lines) {
  // Each line is appended to lines without its newline, after whatever lines already holds.
  std::ifstream in(path);
  if (!in) {
    // An open that fails counts as success only when the file does not exist; an existing but
    // unreadable file fails the read.
    return access(path, F_OK) != 0;
  }
  std::string line;
  while (std::getline(in, line)) {
    lines->push_back(line);
  }
  // Reaching end of file is normal; only a read error fails.
  return !in.bad();
}

// Writes the lines, each ending in a newline, to path plus ".tmp" and syncs the copy. The copy
// then gets the old file's permission bits and owner, or mode for a new file, and is renamed over
// path, so a reader sees either the whole old file or the whole new one. Any failing step unlinks
// the copy and leaves path as it was.
bool WriteLines(const char *path, const Lines &lines, mode_t mode) {
  struct stat status {};
  bool existed = stat(path, &status) == 0;
  std::string copy = std::string(path) + ".tmp";
  // O_NOFOLLOW makes the open fail when the copy's path is a symlink, and O_TRUNC drops what an
  // earlier failed write left. 0600 is only the starting mode; fchmod sets the final one.
  int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  std::string text;
  for (const std::string &line : lines) {
    text += line + "\n";
  }
  // The text must go out in one write: a short write counts as failure.
  bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  // Masking st_mode with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits. A new file gets mode instead, for example 0600 for shadow.
  ok = ok && fchmod(fd, existed ? (status.st_mode & 07777) : mode) == 0;
  if (ok && existed) {
    ok = fchown(fd, status.st_uid, status.st_gid) == 0;
  }
  // close runs even after a failed step so the descriptor is released; its result can only add a
  // failure.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(copy.c_str(), path) != 0) {
    unlink(copy.c_str());
    return false;
  }
  return true;
}

// Always yields at least one field. An empty line gives {""}, and "a::b:" gives {"a","","b",""},
// so Join restores the line exactly.
std::vector<std::string> Split(const std::string &line, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(separator, start);
    fields.push_back(
        line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      return fields;
    }
    start = end + 1;
  }
}

// Inverse of Split: Join(Split(s, c), c) equals s for any s.
std::string Join(const std::vector<std::string> &fields, char separator) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    line += (i > 0 ? std::string(1, separator) : "") + fields[i];
  }
  return line;
}

// Index of the line whose first field is the name (caseless), or -1.
int Find(const Lines &lines, const std::string &name) {
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only the first match counts. Field 0 always exists, so a blank line compares as an empty
    // name and never matches a name that passed NameValid.
    if (strcasecmp(Split(lines[i], ':')[0].c_str(), name.c_str()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Index of the line whose third field is the id, or -1.
int FindId(const Lines &lines, unsigned id) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> fields = Split(lines[i], ':');
    // Ids are compared as text, so a field "0100" does not match id 100; lines with fewer than
    // three fields are skipped.
    if (fields.size() > 2 && fields[2] == std::to_string(id)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Returns one past the highest id that is at least first, or first when no id is. With first 1026
// and ids 0, 1026 and 1030 the result is 1031; with only ids below 1026 it is 1026. Gaps are never
// reused.
unsigned NextFreeId(const Lines &lines, unsigned first) {
  unsigned next = first;
  for (const std::string &line : lines) {
    std::vector<std::string> fields = Split(line, ':');
    if (fields.size() > 2) {
      unsigned long id = strtoul(fields[2].c_str(), nullptr, 10);
      // Ids of 0xFFFFFFFE and above are skipped, so id + 1 neither wraps nor becomes (uid_t)-1,
      // which SetUser reads as a request for a new id.
      if (id >= next && id < 0xFFFFFFFEUL) {
        next = static_cast<unsigned>(id) + 1;
      }
    }
  }
  return next;
}

// The account files of one user call, read once and written once.
struct AccountFiles {
  // The lines of each file, in file order. SetUser edits them in memory, and nothing reaches disk
  // before Write.
  Lines passwd, shadow, korruser, smb, group;
  // Stops at the first file that fails to read; both callers then return without writing.
  bool Read() {
    return ReadLines(kPasswdFile, &passwd) && ReadLines(kShadowFile, &shadow) &&
           ReadLines(kKorrUserFile, &korruser) && ReadLines(kSmbPasswdFile, &smb) &&
           ReadLines(kGroupFile, &group);
  }
  // Writes the files and rebuilds the SDK's lookup caches, so a lookup made
  // in the same second sees the new accounts.
  bool Write() {
    // The files are replaced one by one in this order, so files written before a failure stay
    // replaced. The caches are rebuilt only after all five writes succeed.
    return WriteLines(kPasswdFile, passwd, 0644) && WriteLines(kShadowFile, shadow, 0600) &&
           WriteLines(kKorrUserFile, korruser, 0644) && WriteLines(kSmbPasswdFile, smb, 0600) &&
           WriteLines(kGroupFile, group, 0644) && KORRUserDbRebuild() == 0 &&
           KORRUserSecretDbRebuild() == 0 && KORRGroupDbRebuild() == 0;
  }
};

// Replaces the first field of the named line of a file's lines.
void RenameLine(Lines *lines, const std::string &from, const std::string &to) {
  // Renames only the first caseless match and leaves its other fields as they were; when no line
  // matches, nothing changes.
  int at = Find(*lines, from);
  if (at >= 0) {
    std::vector<std::string> fields = Split((*lines)[at], ':');
    fields[0] = to;
    (*lines)[at] = Join(fields, ':');
  }
}

// Renames the user, matched caselessly, in the fourth field of every group line; lines with fewer
// than four fields stay as they are. With from "ann" and to "anne", "staff:x:100:Ann,bob" becomes
// "staff:x:100:anne,bob".
void RenameMember(Lines *group, const std::string &from, const std::string &to) {
  for (std::string &line : *group) {
    std::vector<std::string> fields = Split(line, ':');
    if (fields.size() < 4) {
      continue;
    }
    std::vector<std::string> members = Split(fields[3], ',');
    for (std::string &member : members) {
      if (strcasecmp(member.c_str(), from.c_str()) == 0) {
        member = to;
      }
    }
    fields[3] = Join(members, ',');
    line = Join(fields, ':');
  }
}

// Applies one record; false when it is refused.
bool SetUser(AccountFiles *files, const char *szOldName, const KORRUSER &user) {
  // A null szOldName makes a new account; otherwise it names the account to replace. Every string
  // that ends up in a line is checked here, so none of them can add a field or a line. A refused
  // record changes nothing.
  if (!NameValid(user.szName) || !FieldValid(user.szFullName) || !FieldValid(user.szShell) ||
      !FieldValid(user.szExtra) || (szOldName != nullptr && !NameValid(szOldName))) {
    return false;
  }
  std::string name = user.szName;
  int taken = Find(files->passwd, name);
  int at = szOldName != nullptr ? Find(files->passwd, szOldName) : -1;
  // The new name may belong to no other line, and a renamed account must exist. Keeping the name,
  // or changing only its case, passes because taken then equals at.
  if ((szOldName != nullptr && at < 0) || (taken >= 0 && taken != at)) {
    return false;
  }
  unsigned uid = user.uid;
  // A uid of (uid_t)-1 asks for an id: an existing account keeps its current uid, and a new one
  // gets the next free id from 1026 up.
  if (user.uid == static_cast<uid_t>(-1)) {
    uid =
        at >= 0
            ? static_cast<unsigned>(strtoul(Split(files->passwd[at], ':')[2].c_str(), nullptr, 10))
            : NextFreeId(files->passwd, 1026);
  }
  int uidOwner = FindId(files->passwd, uid);
  // Another account may not hold the chosen uid, but the edited account's own line may.
  if (uidOwner >= 0 && uidOwner != at) {
    return false;
  }
  // A null or empty shell becomes /sbin/nologin, and the home directory is always
  // /var/services/homes/ followed by the name.
  std::string shell =
      user.szShell != nullptr && *user.szShell != '\0' ? user.szShell : "/sbin/nologin";
  std::string passwdLine = name + ":x:" + std::to_string(uid) + ":" + std::to_string(user.gid) +
                           ":" + (user.szFullName != nullptr ? user.szFullName : "") +
                           ":/var/services/homes/" + name + ":" + shell;
  // A negative expire leaves the expiry field of shadow empty. A nonzero passwdFlag writes 99999
  // as both minimum and maximum password age; otherwise the minimum is 0 and the maximum 99999.
  std::string expire = user.expire < 0 ? "" : std::to_string(user.expire);
  std::string days = user.passwdFlag != 0 ? "99999:99999" : "0:99999";
  if (at >= 0) {
    // old is the name as stored in passwd; the other files are then searched for it caselessly.
    std::string old = Split(files->passwd[at], ':')[0];
    files->passwd[at] = passwdLine;
    int shadow = Find(files->shadow, old);
    // The existing hash is kept; without a shadow line the account gets "!".
    std::string hash = shadow >= 0 ? Split(files->shadow[shadow], ':')[1] : "!";
    std::string shadowLine = name + ":" + hash + ":19000:" + days + ":7::" + expire + ":";
    if (shadow >= 0) {
      files->shadow[shadow] = shadowLine;
    } else {
      files->shadow.push_back(shadowLine);
    }
    // A rename carries over into smbpasswd and into every member list. The old korruser line is
    // dropped and written again below under the new name.
    RenameLine(&files->smb, old, name);
    RenameMember(&files->group, old, name);
    int misc = Find(files->korruser, old);
    if (misc >= 0) {
      files->korruser.erase(files->korruser.begin() + misc);
    }
  } else {
    files->passwd.push_back(passwdLine);
    // A new account gets hash "!" and no smbpasswd line; KLIBUserImportPasswd sets both later.
    files->shadow.push_back(name + ":!:19000:" + days + ":7::" + expire + ":");
  }
  // The korruser line is always appended, so each update moves it to the end of the file. Its
  // second field is 0 and its third is szExtra, or empty.
  files->korruser.push_back(name + ":0:" + (user.szExtra != nullptr ? user.szExtra : ""));
  return true;
}

// "maxaccounts"-style limit; -1 when missing or not a number.
long InfoNumber(const char *key) {
  char value[40] = "";
  // A result of 0 or less, or an empty value, counts as missing.
  if (KLIBCFileGetKeyValue(kInfoFile, key, value, sizeof value, 0) <= 0 || value[0] == '\0') {
    return -1;
  }
  char *end = nullptr;
  long number = strtol(value, &end, 10);
  // Trailing text or a negative number gives -1: "12abc" and "-3" both give -1, while "40" gives
  // 40.
  return *end == '\0' && number >= 0 ? number : -1;
}

}  // namespace

// Applies count records with one read and one write of the files, pairing rgszOldName[i] with
// rgUser[i]. Refused records are skipped and the rest are still written. Returns the number
// refused (0 when all were applied), or 1 when the whole call fails.
extern "C" int KORRUserSet(const char *const *rgszOldName, const KORRUSER *rgUser, int count,
                           KLIBCMRESULT ** /*ppResult*/) {
  // The names, joined by commas with a null name as empty, go to StandInCall only, together with
  // count.
  std::string names;
  for (int i = 0; rgUser != nullptr && i < count; ++i) {
    names += (i > 0 ? "," : "") + std::string(rgUser[i].szName != nullptr ? rgUser[i].szName : "");
  }
  // When StandInCall returns true, the call fails with a write error before anything is checked or
  // read.
  if (korr::platform::StandInCall("KORRUserSet", {std::to_string(count), names})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return 1;
  }
  // rgszOldName must be a non-null array even when every record is new; its entries may be null.
  if (rgUser == nullptr || rgszOldName == nullptr || count < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 1;
  }
  AccountFiles files;
  if (!files.Read()) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return 1;
  }
  int refused = 0;
  // Records are applied in order to the same lines, so each sees the ones before it. Two new
  // records with uid -1 get consecutive ids, and a second record with the first one's name is
  // refused.
  for (int i = 0; i < count; ++i) {
    refused += SetUser(&files, rgszOldName[i], rgUser[i]) ? 0 : 1;
  }
  // The files are written even when every record was refused; they then hold what was read.
  if (!files.Write()) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return 1;
  }
  // Refusals set a bad-parameters error but return their count, after the accepted records were
  // written.
  if (refused > 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  }
  return refused;
}

// For each existing user, sets the shadow hash from rgszPasswd[i] and writes an smbpasswd line
// built from rgszLM[i] and rgszNT[i]. Unlike KORRUserSet, a single bad entry fails the whole call
// with -1 and nothing is written; success returns 0.
extern "C" int KLIBUserImportPasswd(const KORRUSER *rgUser, char *const *rgszPasswd,
                                    char *const *rgszLM, char *const *rgszNT, int count) {
  std::string names;
  for (int i = 0; rgUser != nullptr && i < count; ++i) {
    names += (i > 0 ? "," : "") + std::string(rgUser[i].szName != nullptr ? rgUser[i].szName : "");
  }
  // The hashes themselves are never logged.
  if (korr::platform::StandInCall("KLIBUserImportPasswd", {std::to_string(count), names})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // A count of 0 with null arrays is accepted and rewrites the files as they were read.
  if (count < 0 || (count > 0 && (rgUser == nullptr || rgszPasswd == nullptr || rgszLM == nullptr ||
                                  rgszNT == nullptr))) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  AccountFiles files;
  if (!files.Read()) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    const char *hashes[] = {rgszPasswd[i], rgszLM[i], rgszNT[i]};
    for (const char *hash : hashes) {
      // Each hash fills one colon-separated field, so it may hold no colon and no control byte.
      if (hash == nullptr || !TextValid(hash, false)) {
        KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
        return -1;
      }
    }
    if (rgUser[i].szName == nullptr) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
    int at = Find(files.passwd, rgUser[i].szName);
    int shadow = Find(files.shadow, rgUser[i].szName);
    // The user is matched caselessly by name and needs both a passwd line and a shadow line.
    if (at < 0 || shadow < 0) {
      KLIBC_ERR(KLIBC_ERR_USER_NOT_FOUND);
      return -1;
    }
    std::vector<std::string> passwdFields = Split(files.passwd[at], ':');
    std::vector<std::string> fields = Split(files.shadow[shadow], ':');
    // Only the second field, the hash, changes; the other shadow fields stay as they were.
    fields[1] = rgszPasswd[i];
    files.shadow[shadow] = Join(fields, ':');
    // The line is name:uid:LM:NT:flags:LCT:, with the name spelled as passwd holds it and the uid
    // taken from passwd. Any earlier line for the user is replaced whole.
    std::string smbLine = passwdFields[0] + ":" + passwdFields[2] + ":" + rgszLM[i] + ":" +
                          rgszNT[i] + ":[U          ]:LCT-00000000:";
    int smb = Find(files.smb, rgUser[i].szName);
    if (smb >= 0) {
      files.smb[smb] = smbLine;
    } else {
      files.smb.push_back(smbLine);
    }
  }
  if (!files.Write()) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

extern "C" int KLIBUserNumRemained(void) {
  if (korr::platform::StandInCall("KLIBUserNumRemained", {})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  // With maxaccounts 100, 98 counted accounts leave 2 and 120 counted accounts leave 0. A missing
  // or invalid value on either side gives -1.
  long limit = InfoNumber("maxaccounts");
  int local = KORRUserTotalNum(1);
  if (limit < 0 || local < 0) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  return limit > local ? static_cast<int>(limit - local) : 0;
}

// Creates a group line when szOldName is null, or replaces the named one, and on a rename gives
// its description line the new name. Returns 0, or -1 with an error set.
extern "C" int KORRGroupSet(const char *szOldName, const KORRGROUP *pGroup) {
  if (korr::platform::StandInCall(
          "KORRGroupSet", {szOldName != nullptr ? szOldName : "(null)",
                           pGroup != nullptr && pGroup->szName != nullptr ? pGroup->szName : ""})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  if (pGroup == nullptr || !NameValid(pGroup->szName) ||
      (szOldName != nullptr && !NameValid(szOldName))) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::vector<std::string> members;
  // The member list is replaced whole by the null-terminated rgszMember, or emptied when that is
  // null; a single invalid member fails the call.
  for (int i = 0; pGroup->rgszMember != nullptr && pGroup->rgszMember[i] != nullptr; ++i) {
    if (!NameValid(pGroup->rgszMember[i])) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
    members.emplace_back(pGroup->rgszMember[i]);
  }
  Lines group;
  Lines desc;
  if (!ReadLines(kGroupFile, &group) || !ReadLines(kGroupDescFile, &desc)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  int at = szOldName != nullptr ? Find(group, szOldName) : -1;
  // A rename needs the old group. A gid of (gid_t)-1 keeps an existing group's gid, or takes the
  // next free one from 1024 up for a new group.
  if (szOldName != nullptr && at < 0) {
    KLIBC_ERR(KLIBC_ERR_GROUP_NOT_FOUND);
    return -1;
  }
  int taken = Find(group, pGroup->szName);
  unsigned gid = pGroup->gid;
  if (gid == static_cast<gid_t>(-1)) {
    gid = at >= 0 ? static_cast<unsigned>(strtoul(Split(group[at], ':')[2].c_str(), nullptr, 10))
                  : NextFreeId(group, 1024);
  }
  int gidOwner = FindId(group, gid);
  // The name and the gid may each belong only to the edited line, so keeping the name or changing
  // only its case passes.
  if ((taken >= 0 && taken != at) || (gidOwner >= 0 && gidOwner != at)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The password field is always "x", and members are joined by commas, for example
  // "staff:x:1030:ann,bob".
  std::string line =
      std::string(pGroup->szName) + ":x:" + std::to_string(gid) + ":" + Join(members, ',');
  if (at >= 0) {
    std::string old = Split(group[at], ':')[0];
    group[at] = line;
    RenameLine(&desc, old, pGroup->szName);
  } else {
    group.push_back(line);
  }
  // The group file is written, then the descriptions, then the group cache is rebuilt; a failure
  // at any step returns -1.
  if (!WriteLines(kGroupFile, group, 0644) || !WriteLines(kGroupDescFile, desc, 0644) ||
      KORRGroupDbRebuild() != 0) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

// Stores the description as a line "name:x:desc" that replaces any line for the name; an empty
// description only removes the line. Colons are allowed in the description.
extern "C" int KORRGroupDescSet(const char *szName, const char *szDesc) {
  if (korr::platform::StandInCall("KORRGroupDescSet", {szName != nullptr ? szName : "(null)",
                                                       szDesc != nullptr ? szDesc : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // The group is not looked up, so a description can be set for a name the group file does not
  // hold.
  if (!NameValid(szName) || szDesc == nullptr || !TextValid(szDesc, true)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  Lines desc;
  if (!ReadLines(kGroupDescFile, &desc)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  int at = Find(desc, szName);
  if (at >= 0) {
    // Removing the line and appending a new one moves an updated description to the end of the
    // file.
    desc.erase(desc.begin() + at);
  }
  if (*szDesc != '\0') {
    desc.push_back(std::string(szName) + ":x:" + szDesc);
  }
  if (!WriteLines(kGroupDescFile, desc, 0644) || KORRGroupDbRebuild() != 0) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

// Adds workgroup\domain admins to the member list of the group with gid 101. Returns 0 when a
// caseless match is already there or once it is added, and -1 on failure.
extern "C" int KORRGroupAddDomainAdminGroup(void) {
  if (korr::platform::StandInCall("KORRGroupAddDomainAdminGroup", {})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  char workgroup[256] = "";
  // A failed or empty workgroup lookup returns -1 without setting an error.
  if (KORRWinWorkgroupGet(workgroup, sizeof workgroup) != 0 || workgroup[0] == '\0') {
    return -1;
  }
  std::string member = std::string(workgroup) + "\\domain admins";
  Lines group;
  if (!ReadLines(kGroupFile, &group)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  int at = FindId(group, 101);
  if (at < 0) {
    KLIBC_ERR(KLIBC_ERR_GROUP_NOT_FOUND);
    return -1;
  }
  // The member must pass NameValid, so a workgroup holding a comma, a colon, a control byte or a
  // leading '-' is refused.
  if (!NameValid(member.c_str())) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::vector<std::string> fields = Split(group[at], ':');
  // Padding to four fields gives a line without a member field one. An empty fourth field starts
  // an empty list instead of a list with one empty name.
  fields.resize(std::max<size_t>(fields.size(), 4));
  std::vector<std::string> members;
  if (!fields[3].empty()) {
    members = Split(fields[3], ',');
  }
  for (const std::string &existing : members) {
    if (strcasecmp(existing.c_str(), member.c_str()) == 0) {
      return 0;
    }
  }
  members.push_back(member);
  fields[3] = Join(members, ',');
  group[at] = Join(fields, ':');
  if (!WriteLines(kGroupFile, group, 0644) || KORRGroupDbRebuild() != 0) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}
