// Stand-ins for the account writes of the platform's SDK: they edit the
// account files the SDK's lookups read, so every lookup sees what was
// written. Each file is replaced through a synced copy keeping its owner
// and mode.
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "account_files.h"
#include "accounts/account_db_edit.h"
#include "korr/conffile.h"
#include "korr/domain.h"
#include "korr/error.h"
#include "korr/group.h"
#include "korr/user.h"
#include "platform/account.h"
#include "platform/call_log.h"

namespace {

using korr::platform::account_files::kGroupDescFile;
using korr::platform::account_files::kGroupFile;
using korr::platform::account_files::kKorrUserFile;
using korr::platform::account_files::kPasswdFile;
using korr::platform::account_files::kShadowFile;
using korr::platform::account_files::kSmbPasswdFile;
using korr::platform::account_files::Split;

constexpr char kInfoFile[] = "/etc.defaults/korrinfo.conf";

bool TextValid(const char *text, bool colonAllowed) {
  for (const char *at = text; *at != '\0'; ++at) {
    auto byte = static_cast<unsigned char>(*at);
    if (byte < 0x20 || byte == 0x7F || (*at == ':' && !colonAllowed)) {
      return false;
    }
  }
  return true;
}

bool NameValid(const char *name) {
  return name != nullptr && *name != '\0' && *name != '-' && strchr(name, ',') == nullptr &&
         TextValid(name, false);
}

bool FieldValid(const char *text) {
  return text == nullptr || TextValid(text, false);
}

std::string Join(const std::vector<std::string> &fields, char separator) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    line += (i > 0 ? std::string(1, separator) : "") + fields[i];
  }
  return line;
}

// Names compare without regard to ASCII case, as strcasecmp does.
std::string Folded(std::string_view name) {
  std::string folded(name);
  for (char &c : folded) {
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return folded;
}

// The lines of one account file, with an index of the first line of each
// name and of each id (the third field), made when first asked and kept
// along as lines are added: a batch of users looks each one up in files of
// thousands of lines. A change of a line's name or id, or a removal, drops
// the index until the next look-up.
class Lines {
 public:
  // A missing file reads as no line. Bytes the last call of this process
  // read or wrote reuse that call's lines and indexes (see Keep).
  bool Read(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return errno == ENOENT;
    }
    struct stat status {};
    std::string text;
    if (fstat(fd, &status) == 0 && status.st_size > 0) {
      text.reserve(static_cast<size_t>(status.st_size) + 1);
    }
    char buffer[65536];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    if (got < 0) {
      return false;
    }
    if (TakeKept(path, text)) {
      return true;
    }
    existed_ = true;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        end = text.size();
      }
      lines_.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    text_ = std::move(text);
    text_lines_ = lines_.size();
    appendable_ = text_.empty() || text_.back() == '\n';
    names_indexed_ = false;
    ids_indexed_ = false;
    return true;
  }

  // Keeps the lines for the next call reading the same bytes: a restore
  // writes thousands of accounts in batches, and a parse and index of each
  // whole file per batch would make it quadratic. Only lines that stand for
  // the bytes of the file as read or written are kept.
  void Keep(const char *path) {
    if (changed_ || !existed_) {
      return;
    }
    std::lock_guard<std::mutex> hold(KeptMutex());
    Kept().insert_or_assign(path, std::move(*this));
  }

  // Whether Write will write: the lines changed, or the file is missing.
  bool Changed() const { return changed_ || !existed_; }

  // A file whose lines did not change is left as it is.
  bool Write(const char *path, mode_t mode) {
    if (!Changed()) {
      return true;
    }
    struct stat status {};
    bool existed = stat(path, &status) == 0;
    std::string copy = std::string(path) + ".tmp";
    int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return false;
    }
    // Lines only added since the bytes were read or written are appended
    // to them; any other change joins every line again.
    std::string text;
    size_t from = 0;
    const bool appended = appendable_;
    if (appended) {
      text = std::move(text_);
      from = text_lines_;
    }
    const size_t before = text.size();
    appendable_ = false;
    size_t size = text.size();
    for (size_t at = from; at < lines_.size(); ++at) {
      size += lines_[at].size() + 1;
    }
    text.reserve(size);
    for (size_t at = from; at < lines_.size(); ++at) {
      text += lines_[at];
      text += '\n';
    }
    bool ok =
        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    ok = ok && fchmod(fd, existed ? (status.st_mode & 07777) : mode) == 0;
    if (ok && existed) {
      ok = fchown(fd, status.st_uid, status.st_gid) == 0;
    }
    ok = close(fd) == 0 && ok;
    if (!ok || rename(copy.c_str(), path) != 0) {
      unlink(copy.c_str());
      return false;
    }
    if (appended) {
      std::string_view written(text);
      korr::platform::account_files::NoteAppended(path, written.substr(0, before),
                                                  written.substr(before));
    }
    text_ = std::move(text);
    text_lines_ = lines_.size();
    appendable_ = true;
    existed_ = true;
    changed_ = false;
    return true;
  }

  size_t size() const { return lines_.size(); }
  const std::string &operator[](size_t at) const { return lines_[at]; }
  auto begin() const { return lines_.begin(); }
  auto end() const { return lines_.end(); }

  void Add(std::string line) {
    changed_ = true;
    lines_.push_back(std::move(line));
    if (names_indexed_) {
      NoteName(lines_.size() - 1);
    }
    if (ids_indexed_) {
      NoteId(lines_.size() - 1);
    }
  }

  void Set(size_t at, std::string line) {
    if (line == lines_[at]) {
      return;
    }
    changed_ = true;
    appendable_ = false;
    names_indexed_ = names_indexed_ && Name(line) == Name(lines_[at]);
    ids_indexed_ = ids_indexed_ && Id(line) == Id(lines_[at]);
    lines_[at] = std::move(line);
  }

  void Erase(size_t at) {
    changed_ = true;
    appendable_ = false;
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(at));
    names_indexed_ = false;
    ids_indexed_ = false;
  }

  // Index of the first line whose first field is the name (caseless), or -1.
  int Find(const std::string &name) const {
    if (!names_indexed_) {
      by_name_.clear();
      for (size_t at = 0; at < lines_.size(); ++at) {
        NoteName(at);
      }
      names_indexed_ = true;
    }
    auto found = by_name_.find(Folded(name));
    return found != by_name_.end() ? static_cast<int>(found->second) : -1;
  }

  // Index of the first line whose third field is the id, or -1.
  int FindId(unsigned id) const {
    IndexIds();
    auto found = by_id_.find(std::to_string(id));
    return found != by_id_.end() ? static_cast<int>(found->second) : -1;
  }

  // One past the largest id from `first` on (ids of -1 and -2 left out).
  unsigned NextFreeId(unsigned first) const {
    IndexIds();
    return largest_ != kNone && largest_ >= first ? static_cast<unsigned>(largest_) + 1 : first;
  }

 private:
  // Field `index` of a line; "\n" (never a field) when it has fewer.
  static std::string_view Field(std::string_view line, size_t index) {
    size_t start = 0;
    for (; index > 0; --index) {
      size_t colon = line.find(':', start);
      if (colon == std::string_view::npos) {
        return "\n";
      }
      start = colon + 1;
    }
    size_t end = line.find(':', start);
    return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  }
  static std::string Name(std::string_view line) { return Folded(Field(line, 0)); }
  static std::string_view Id(std::string_view line) { return Field(line, 2); }

  void NoteName(size_t at) const { by_name_.emplace(Name(lines_[at]), at); }

  void NoteId(size_t at) const {
    std::string_view id = Id(lines_[at]);
    if (id == "\n") {
      return;
    }
    by_id_.emplace(id, at);
    unsigned long number = strtoul(std::string(id).c_str(), nullptr, 10);
    if (number < 0xFFFFFFFEUL && (largest_ == kNone || number > largest_)) {
      largest_ = number;
    }
  }

  static std::map<std::string, Lines> &Kept() {
    static std::map<std::string, Lines> kept;
    return kept;
  }
  static std::mutex &KeptMutex() {
    static std::mutex mutex;
    return mutex;
  }

  // Takes the kept lines of the path when they stand for these bytes.
  bool TakeKept(const char *path, const std::string &text) {
    std::lock_guard<std::mutex> hold(KeptMutex());
    auto found = Kept().find(path);
    if (found == Kept().end()) {
      return false;
    }
    bool same = found->second.text_ == text;
    if (same) {
      *this = std::move(found->second);
    }
    Kept().erase(found);
    return same;
  }

  void IndexIds() const {
    if (ids_indexed_) {
      return;
    }
    by_id_.clear();
    largest_ = kNone;
    for (size_t at = 0; at < lines_.size(); ++at) {
      NoteId(at);
    }
    ids_indexed_ = true;
  }

  static constexpr unsigned long kNone = ~0UL;
  std::vector<std::string> lines_;
  std::string text_;  // the bytes the first text_lines_ lines stand for
  size_t text_lines_ = 0;
  bool appendable_ = true;  // text_ holds them whole, ends in a line end
  bool existed_ = false;
  bool changed_ = false;
  mutable bool names_indexed_ = false;
  mutable bool ids_indexed_ = false;
  mutable std::unordered_map<std::string, size_t> by_name_;
  mutable std::unordered_map<std::string, size_t> by_id_;
  mutable unsigned long largest_ = kNone;
};

// The account files of one user call, read once and written once.
struct AccountFiles {
  Lines passwd, shadow, korruser, smb, group;
  bool Read() {
    return passwd.Read(kPasswdFile) && shadow.Read(kShadowFile) && korruser.Read(kKorrUserFile) &&
           smb.Read(kSmbPasswdFile) && group.Read(kGroupFile);
  }
  // Writes the files and carries the named accounts into the SDK's lookup
  // databases, opened before the files change, so that a lookup made in
  // the same second sees the new accounts.
  bool Write(const std::vector<std::string> &names) {
    using Edit = korr::accounts::AccountDbEdit;
    const unsigned written =
        (passwd.Changed() ? Edit::kPasswd : 0) | (shadow.Changed() ? Edit::kShadow : 0) |
        (korruser.Changed() ? Edit::kKorrUser : 0) | (smb.Changed() ? Edit::kSmbPasswd : 0) |
        (group.Changed() ? Edit::kGroup : 0);
    Edit databases(Edit::Scope::kUsers);
    if (!passwd.Write(kPasswdFile, 0644) || !shadow.Write(kShadowFile, 0600) ||
        !korruser.Write(kKorrUserFile, 0644) || !smb.Write(kSmbPasswdFile, 0600) ||
        !group.Write(kGroupFile, 0644)) {
      return false;
    }
    passwd.Keep(kPasswdFile);
    shadow.Keep(kShadowFile);
    korruser.Keep(kKorrUserFile);
    smb.Keep(kSmbPasswdFile);
    group.Keep(kGroupFile);
    return databases.Users(names, written);
  }
};

// Replaces the first field of the named line of a file's lines.
void RenameLine(Lines *lines, const std::string &from, const std::string &to) {
  int at = lines->Find(from);
  if (at >= 0) {
    std::vector<std::string> fields = Split((*lines)[at], ':');
    fields[0] = to;
    lines->Set(at, Join(fields, ':'));
  }
}

void RenameMember(Lines *group, const std::string &from, const std::string &to) {
  for (size_t at = 0; at < group->size(); ++at) {
    std::vector<std::string> fields = Split((*group)[at], ':');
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
    group->Set(at, Join(fields, ':'));
  }
}

// Applies one record; false when it is refused.
bool SetUser(AccountFiles *files, const char *szOldName, const KORRUSER &user) {
  if (!NameValid(user.szName) || !FieldValid(user.szFullName) || !FieldValid(user.szShell) ||
      !FieldValid(user.szExtra) || (szOldName != nullptr && !NameValid(szOldName))) {
    return false;
  }
  std::string name = user.szName;
  int taken = files->passwd.Find(name);
  int at = szOldName != nullptr ? files->passwd.Find(szOldName) : -1;
  if ((szOldName != nullptr && at < 0) || (taken >= 0 && taken != at)) {
    return false;
  }
  unsigned uid = user.uid;
  if (user.uid == static_cast<uid_t>(-1)) {
    uid =
        at >= 0
            ? static_cast<unsigned>(strtoul(Split(files->passwd[at], ':')[2].c_str(), nullptr, 10))
            : files->passwd.NextFreeId(1026);
  }
  int uidOwner = files->passwd.FindId(uid);
  if (uidOwner >= 0 && uidOwner != at) {
    return false;
  }
  std::string shell =
      user.szShell != nullptr && *user.szShell != '\0' ? user.szShell : "/sbin/nologin";
  std::string passwdLine = name + ":x:" + std::to_string(uid) + ":" + std::to_string(user.gid) +
                           ":" + (user.szFullName != nullptr ? user.szFullName : "") +
                           ":/var/services/homes/" + name + ":" + shell;
  std::string expire = user.expire < 0 ? "" : std::to_string(user.expire);
  std::string days = user.passwdFlag != 0 ? "99999:99999" : "0:99999";
  if (at >= 0) {
    std::string old = Split(files->passwd[at], ':')[0];
    files->passwd.Set(at, passwdLine);
    int shadow = files->shadow.Find(old);
    std::string hash = shadow >= 0 ? Split(files->shadow[shadow], ':')[1] : "!";
    std::string shadowLine = name + ":" + hash + ":19000:" + days + ":7::" + expire + ":";
    if (shadow >= 0) {
      files->shadow.Set(shadow, shadowLine);
    } else {
      files->shadow.Add(shadowLine);
    }
    RenameLine(&files->smb, old, name);
    RenameMember(&files->group, old, name);
    int misc = files->korruser.Find(old);
    if (misc >= 0) {
      files->korruser.Erase(misc);
    }
  } else {
    files->passwd.Add(passwdLine);
    files->shadow.Add(name + ":!:19000:" + days + ":7::" + expire + ":");
  }
  files->korruser.Add(name + ":0:" + (user.szExtra != nullptr ? user.szExtra : ""));
  return true;
}

// "maxaccounts"-style limit; -1 when missing or not a number.
long InfoNumber(const char *key) {
  char value[40] = "";
  if (KLIBCFileGetKeyValue(kInfoFile, key, value, sizeof value, 0) <= 0 || value[0] == '\0') {
    return -1;
  }
  char *end = nullptr;
  long number = strtol(value, &end, 10);
  return *end == '\0' && number >= 0 ? number : -1;
}

}  // namespace

extern "C" int KORRUserSet(const char *const *rgszOldName, const KORRUSER *rgUser, int count,
                           KLIBCMRESULT ** /*ppResult*/) {
  std::string names;
  for (int i = 0; rgUser != nullptr && i < count; ++i) {
    names += (i > 0 ? "," : "") + std::string(rgUser[i].szName != nullptr ? rgUser[i].szName : "");
  }
  if (korr::platform::StandInCall("KORRUserSet", {std::to_string(count), names})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return 1;
  }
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
  for (int i = 0; i < count; ++i) {
    refused += SetUser(&files, rgszOldName[i], rgUser[i]) ? 0 : 1;
  }
  std::vector<std::string> edited;
  for (int i = 0; i < count; ++i) {
    for (const char *name : {rgszOldName[i], static_cast<const char *>(rgUser[i].szName)}) {
      if (name != nullptr) {
        edited.emplace_back(name);
      }
    }
  }
  if (!files.Write(edited)) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return 1;
  }
  if (refused > 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  }
  return refused;
}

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
      if (hash == nullptr || !TextValid(hash, false)) {
        KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
        return -1;
      }
    }
    if (rgUser[i].szName == nullptr) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
    int at = files.passwd.Find(rgUser[i].szName);
    int shadow = files.shadow.Find(rgUser[i].szName);
    if (at < 0 || shadow < 0) {
      KLIBC_ERR(KLIBC_ERR_USER_NOT_FOUND);
      return -1;
    }
    std::vector<std::string> passwdFields = Split(files.passwd[at], ':');
    std::vector<std::string> fields = Split(files.shadow[shadow], ':');
    fields[1] = rgszPasswd[i];
    files.shadow.Set(shadow, Join(fields, ':'));
    std::string smbLine = passwdFields[0] + ":" + passwdFields[2] + ":" + rgszLM[i] + ":" +
                          rgszNT[i] + ":[U          ]:LCT-00000000:";
    int smb = files.smb.Find(rgUser[i].szName);
    if (smb >= 0) {
      files.smb.Set(smb, smbLine);
    } else {
      files.smb.Add(smbLine);
    }
  }
  std::vector<std::string> edited;
  for (int i = 0; i < count; ++i) {
    edited.emplace_back(rgUser[i].szName);
  }
  if (!files.Write(edited)) {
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
  long limit = InfoNumber("maxaccounts");
  int local = KORRUserTotalNum(1);
  if (limit < 0 || local < 0) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  return limit > local ? static_cast<int>(limit - local) : 0;
}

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
  for (int i = 0; pGroup->rgszMember != nullptr && pGroup->rgszMember[i] != nullptr; ++i) {
    if (!NameValid(pGroup->rgszMember[i])) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
    members.emplace_back(pGroup->rgszMember[i]);
  }
  Lines group;
  Lines desc;
  if (!group.Read(kGroupFile) || !desc.Read(kGroupDescFile)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  int at = szOldName != nullptr ? group.Find(szOldName) : -1;
  if (szOldName != nullptr && at < 0) {
    KLIBC_ERR(KLIBC_ERR_GROUP_NOT_FOUND);
    return -1;
  }
  int taken = group.Find(pGroup->szName);
  unsigned gid = pGroup->gid;
  if (gid == static_cast<gid_t>(-1)) {
    gid = at >= 0 ? static_cast<unsigned>(strtoul(Split(group[at], ':')[2].c_str(), nullptr, 10))
                  : group.NextFreeId(1024);
  }
  int gidOwner = group.FindId(gid);
  if ((taken >= 0 && taken != at) || (gidOwner >= 0 && gidOwner != at)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string line =
      std::string(pGroup->szName) + ":x:" + std::to_string(gid) + ":" + Join(members, ',');
  if (at >= 0) {
    std::string old = Split(group[at], ':')[0];
    group.Set(at, line);
    RenameLine(&desc, old, pGroup->szName);
  } else {
    group.Add(line);
  }
  korr::accounts::AccountDbEdit databases(korr::accounts::AccountDbEdit::Scope::kGroups);
  const unsigned written = (group.Changed() ? korr::accounts::AccountDbEdit::kGroup : 0) |
                           (desc.Changed() ? korr::accounts::AccountDbEdit::kGroupDesc : 0);
  bool files = group.Write(kGroupFile, 0644) && desc.Write(kGroupDescFile, 0644);
  if (files) {
    group.Keep(kGroupFile);
    desc.Keep(kGroupDescFile);
  }
  if (!files ||
      !databases.Groups({szOldName != nullptr ? szOldName : "", pGroup->szName}, written)) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

extern "C" int KORRGroupDescSet(const char *szName, const char *szDesc) {
  if (korr::platform::StandInCall("KORRGroupDescSet", {szName != nullptr ? szName : "(null)",
                                                       szDesc != nullptr ? szDesc : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  if (!NameValid(szName) || szDesc == nullptr || !TextValid(szDesc, true)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  Lines desc;
  if (!desc.Read(kGroupDescFile)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  int at = desc.Find(szName);
  if (at >= 0) {
    desc.Erase(at);
  }
  if (*szDesc != '\0') {
    desc.Add(std::string(szName) + ":x:" + szDesc);
  }
  korr::accounts::AccountDbEdit databases(korr::accounts::AccountDbEdit::Scope::kGroupDescriptions);
  bool written = desc.Write(kGroupDescFile, 0644);
  if (written) {
    desc.Keep(kGroupDescFile);
  }
  if (!written || !databases.Groups({szName}, korr::accounts::AccountDbEdit::kGroupDesc)) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

extern "C" int KORRGroupAddDomainAdminGroup(void) {
  if (korr::platform::StandInCall("KORRGroupAddDomainAdminGroup", {})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  char workgroup[256] = "";
  if (KORRWinWorkgroupGet(workgroup, sizeof workgroup) != 0 || workgroup[0] == '\0') {
    return -1;
  }
  std::string member = std::string(workgroup) + "\\domain admins";
  Lines group;
  if (!group.Read(kGroupFile)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  int at = group.FindId(101);
  if (at < 0) {
    KLIBC_ERR(KLIBC_ERR_GROUP_NOT_FOUND);
    return -1;
  }
  if (!NameValid(member.c_str())) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::vector<std::string> fields = Split(group[at], ':');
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
  group.Set(at, Join(fields, ':'));
  korr::accounts::AccountDbEdit databases(korr::accounts::AccountDbEdit::Scope::kGroups);
  bool written = group.Write(kGroupFile, 0644);
  if (written) {
    group.Keep(kGroupFile);
  }
  if (!written || !databases.Groups({fields[0]}, korr::accounts::AccountDbEdit::kGroup)) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}
