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
#include <unordered_set>
#include <utility>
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

using korr::accounts::PlainAsciiName;
using korr::platform::account_files::FileIdentity;
using korr::platform::account_files::IdentityOf;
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
  // A missing file reads as no line. A file the last call of this process
  // read or wrote, still of the identity it had then, or holding the same
  // bytes, reuses that call's lines and indexes (see Keep).
  bool Read(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return errno == ENOENT;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
      close(fd);
      return false;
    }
    const FileIdentity identity = IdentityOf(status);
    if (TakeKept(path, identity, nullptr)) {
      close(fd);
      return true;
    }
    std::string text;
    if (status.st_size > 0) {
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
    if (TakeKept(path, identity, &text)) {
      return true;
    }
    existed_ = true;
    identity_ = identity;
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
    members_indexed_ = false;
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
    // The times asked for before the rename make the kernels that can
    // give the rename a finer time than the clock's tick do so, and the
    // written file's identity then tells the next change (IdentityOf).
    struct stat written_status {};
    ok = ok && fstat(fd, &written_status) == 0;
    if (!ok || rename(copy.c_str(), path) != 0) {
      close(fd);
      unlink(copy.c_str());
      return false;
    }
    const FileIdentity before_identity = identity_;
    identity_ = {};
    if (fstat(fd, &written_status) == 0) {
      identity_ = IdentityOf(written_status);
    }
    if (close(fd) != 0) {
      identity_ = {};
    }
    if (appended) {
      std::string_view written(text);
      korr::platform::account_files::NoteAppended(path, before_identity, written.substr(0, before),
                                                  written.substr(before), identity_);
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
      next_.push_back(kNoLine);
      NoteName(lines_.size() - 1);
    }
    if (ids_indexed_) {
      NoteId(lines_.size() - 1);
    }
    if (members_indexed_) {
      NoteMembers(lines_.size() - 1);
    }
  }

  void Set(size_t at, std::string line) {
    if (line == lines_[at]) {
      return;
    }
    changed_ = true;
    appendable_ = false;
    names_indexed_ = names_indexed_ && Name(line) == Name(lines_[at]) &&
                     Odd(line) == Odd(lines_[at]) && Short(line) == Short(lines_[at]);
    ids_indexed_ = ids_indexed_ && Id(line) == Id(lines_[at]);
    members_indexed_ = false;
    lines_[at] = std::move(line);
  }

  void Erase(size_t at) {
    changed_ = true;
    appendable_ = false;
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(at));
    names_indexed_ = false;
    ids_indexed_ = false;
    members_indexed_ = false;
  }

  // Index of the first line whose first field is the name (caseless), or -1.
  int Find(const std::string &name) const {
    IndexNames();
    auto found = by_name_.find(Folded(name));
    return found != by_name_.end() ? static_cast<int>(found->second.first) : -1;
  }

  // The lines a refresh of the account databases for the keys acts on, as
  // AccountLineSource gives them: those of the keys' names, and the odd
  // ones (Odd), in file order. Only odd lines may be of a key that is not
  // plain ASCII (PlainAsciiName).
  void LinesOf(const std::unordered_set<std::string> &keys,
               std::vector<std::string_view> *lines) const {
    IndexNames();
    std::vector<size_t> at(odd_);
    for (const std::string &key : keys) {
      auto found = PlainAsciiName(key) ? by_name_.find(Folded(key)) : by_name_.end();
      for (size_t line = found != by_name_.end() ? found->second.first : kNoLine; line != kNoLine;
           line = next_[line]) {
        at.push_back(line);
      }
    }
    Views(&at, lines);
  }

  // The lines whose member list (the last field) may name one of the keys,
  // the odd ones and the short ones, in file order.
  void ListingOf(const std::unordered_set<std::string> &keys,
                 std::vector<std::string_view> *lines) const {
    IndexNames();
    IndexMembers();
    std::vector<size_t> at(odd_);
    at.insert(at.end(), short_.begin(), short_.end());
    at.insert(at.end(), odd_members_.begin(), odd_members_.end());
    for (const std::string &key : keys) {
      auto found = PlainAsciiName(key) ? by_member_.find(Folded(key)) : by_member_.end();
      if (found != by_member_.end()) {
        at.insert(at.end(), found->second.begin(), found->second.end());
      }
    }
    Views(&at, lines);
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

  // A line a refresh must see whatever its keys: a comment, or one whose
  // name is not plain.
  static bool Odd(std::string_view line) {
    return !line.empty() &&
           (line.front() == '#' || !PlainAsciiName(line.substr(0, line.find(':'))));
  }
  // A line a pass over the whole file logs as a format error: of fewer
  // than four fields (the least a group line has).
  static bool Short(std::string_view line) {
    return !line.empty() && line.front() != '#' && std::count(line.begin(), line.end(), ':') < 3;
  }

  void IndexNames() const {
    if (names_indexed_) {
      return;
    }
    by_name_.clear();
    odd_.clear();
    short_.clear();
    next_.assign(lines_.size(), kNoLine);
    for (size_t at = 0; at < lines_.size(); ++at) {
      NoteName(at);
    }
    names_indexed_ = true;
  }

  void NoteName(size_t at) const {
    auto [found, added] = by_name_.try_emplace(Name(lines_[at]), NameLines{at, at});
    if (!added) {
      next_[found->second.last] = at;
      found->second.last = at;
    }
    if (Odd(lines_[at])) {
      odd_.push_back(at);
    }
    if (Short(lines_[at])) {
      short_.push_back(at);
    }
  }

  void IndexMembers() const {
    if (members_indexed_) {
      return;
    }
    by_member_.clear();
    odd_members_.clear();
    for (size_t at = 0; at < lines_.size(); ++at) {
      NoteMembers(at);
    }
    members_indexed_ = true;
  }

  void NoteMembers(size_t at) const {
    std::string_view line = lines_[at];
    const size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) {
      return;  // odd: fewer than four fields
    }
    std::string_view members = line.substr(colon + 1);
    for (size_t start = 0; start <= members.size();) {
      size_t comma = members.find(',', start);
      if (comma == std::string_view::npos) {
        comma = members.size();
      }
      std::string_view member = members.substr(start, comma - start);
      start = comma + 1;
      if (member.empty()) {
        continue;
      }
      if (!PlainAsciiName(member)) {
        odd_members_.push_back(at);
        continue;
      }
      std::vector<size_t> &where = by_member_[Folded(member)];
      if (where.empty() || where.back() != at) {
        where.push_back(at);
      }
    }
  }

  void Views(std::vector<size_t> *at, std::vector<std::string_view> *lines) const {
    std::sort(at->begin(), at->end());
    at->erase(std::unique(at->begin(), at->end()), at->end());
    for (size_t line : *at) {
      lines->emplace_back(lines_[line]);
    }
  }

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

  // Takes the kept lines of the path when they stand for the file: without
  // `text`, when its identity is theirs and tells every change; with it,
  // when they stand for these bytes (those not taken are then dropped).
  bool TakeKept(const char *path, const FileIdentity &identity, const std::string *text) {
    std::lock_guard<std::mutex> hold(KeptMutex());
    auto found = Kept().find(path);
    if (found == Kept().end()) {
      return false;
    }
    const Lines &kept = found->second;
    bool same =
        text != nullptr ? kept.text_ == *text : kept.identity_.tells && kept.identity_ == identity;
    if (!same && text == nullptr) {
      return false;
    }
    if (same) {
      *this = std::move(found->second);
      // An identity that told every change still does while it holds.
      if (text != nullptr) {
        identity_ = identity;
      }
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
  static constexpr size_t kNoLine = ~size_t{0};
  struct NameLines {
    size_t first;
    size_t last;
  };
  std::vector<std::string> lines_;
  FileIdentity identity_;  // of the file text_ was read from or written to
  std::string text_;       // the bytes the first text_lines_ lines stand for
  size_t text_lines_ = 0;
  bool appendable_ = true;  // text_ holds them whole, ends in a line end
  bool existed_ = false;
  bool changed_ = false;
  mutable bool names_indexed_ = false;
  mutable bool ids_indexed_ = false;
  mutable bool members_indexed_ = false;
  mutable std::unordered_map<std::string, NameLines> by_name_;
  mutable std::vector<size_t> next_;   // the next line of the same name
  mutable std::vector<size_t> odd_;    // the odd lines (Odd)
  mutable std::vector<size_t> short_;  // the short lines (Short)
  mutable std::unordered_map<std::string, std::vector<size_t>> by_member_;
  mutable std::vector<size_t> odd_members_;  // lines listing a name that is not plain
  mutable std::unordered_map<std::string, size_t> by_id_;
  mutable unsigned long largest_ = kNone;
};

// The lines of the account files a call wrote, handed to the databases'
// refresh so that it reads no file again.
class HeldLines : public korr::accounts::AccountLineSource {
 public:
  HeldLines(std::initializer_list<std::pair<unsigned, const Lines *>> files) : files_(files) {}
  bool LinesOf(unsigned file, const std::unordered_set<std::string> &keys,
               std::vector<std::string_view> *lines) const override {
    const Lines *held = Held(file);
    if (held != nullptr) {
      held->LinesOf(keys, lines);
    }
    return held != nullptr;
  }
  bool ListingLines(const std::unordered_set<std::string> &keys,
                    std::vector<std::string_view> *lines) const override {
    const Lines *group = Held(korr::accounts::AccountDbEdit::kGroup);
    if (group != nullptr) {
      group->ListingOf(keys, lines);
    }
    return group != nullptr;
  }

 private:
  const Lines *Held(unsigned file) const {
    for (const auto &[bit, lines] : files_) {
      if (bit == file) {
        return lines;
      }
    }
    return nullptr;
  }
  std::vector<std::pair<unsigned, const Lines *>> files_;
};

// The account files of one user call, read once and written once (the
// shadow file twice when an account was renamed).
//
// The passwd file is written last: its line makes the account (a lookup
// needs its shadow line too), so a call cut off before it leaves every
// account whole as it was, and the same call made again finishes it: a
// shadow or korruser line of a name that no passwd line has gives way to
// the account's own, and a renamed account's smbpasswd line and group
// memberships that carry the new name already stay. A renamed account
// keeps its old shadow line until the passwd file no longer names it; cut
// off right there, that line stays, unseen by lookups, until an account is
// made under that name.
struct AccountFiles {
  Lines passwd, shadow, korruser, smb, group;
  // Names whose shadow line goes once the passwd file is written.
  std::vector<std::string> renamedAway;
  bool Read() {
    return passwd.Read(kPasswdFile) && shadow.Read(kShadowFile) && korruser.Read(kKorrUserFile) &&
           smb.Read(kSmbPasswdFile) && group.Read(kGroupFile);
  }
  bool RenamesAway(const char *name) const {
    return name != nullptr &&
           std::any_of(renamedAway.begin(), renamedAway.end(),
                       [&](const std::string &away) { return Folded(away) == Folded(name); });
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
    if (!shadow.Write(kShadowFile, 0600) || !korruser.Write(kKorrUserFile, 0644) ||
        !smb.Write(kSmbPasswdFile, 0600) || !group.Write(kGroupFile, 0644) ||
        !passwd.Write(kPasswdFile, 0644)) {
      return false;
    }
    for (const std::string &name : renamedAway) {
      for (int at = shadow.Find(name); at >= 0 && passwd.Find(name) < 0; at = shadow.Find(name)) {
        shadow.Erase(static_cast<size_t>(at));
      }
    }
    if (!shadow.Write(kShadowFile, 0600)) {
      return false;
    }
    const HeldLines held{{Edit::kPasswd, &passwd},
                         {Edit::kShadow, &shadow},
                         {Edit::kKorrUser, &korruser},
                         {Edit::kSmbPasswd, &smb},
                         {Edit::kGroup, &group}};
    const bool refreshed = databases.Users(names, written, &held);
    passwd.Keep(kPasswdFile);
    shadow.Keep(kShadowFile);
    korruser.Keep(kKorrUserFile);
    smb.Keep(kSmbPasswdFile);
    group.Keep(kGroupFile);
    return refreshed;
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

// The shadow line of an account the record writes: its expiry, and its
// minimum days from the flag (a flagged password may not be changed yet).
// The hash stays the account's own ("!" for a new account). An account
// written under the name it has keeps the fields the record does not carry
// (the day of the last change, the maximum and warning days, the inactive
// days); a new or renamed one gets the usual ones.
std::string ShadowLine(const std::string &name, const std::string &own, bool sameName,
                       const KORRUSER &user) {
  std::vector<std::string> fields = {name, "!", "19000", "0", "99999", "7", "", "", ""};
  if (!own.empty()) {
    const std::vector<std::string> kept = Split(own, ':');
    fields[1] = kept.size() > 1 ? kept[1] : "!";
    if (sameName && kept.size() == fields.size()) {
      fields = kept;
    }
  }
  fields[3] = user.passwdFlag != 0 ? "99999" : "0";
  fields[7] = user.expire < 0 ? "" : std::to_string(user.expire);
  return Join(fields, ':');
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
  const std::vector<std::string> oldPasswd =
      at >= 0 ? Split(files->passwd[at], ':') : std::vector<std::string>{};
  const std::string old = at >= 0 ? oldPasswd[0] : "";
  // An account written under the name it has keeps its home, which the
  // record does not carry; a new or renamed one gets the homes folder of
  // its name.
  const bool sameName = at >= 0 && old == name;
  const std::string home =
      sameName && oldPasswd.size() >= 7 ? oldPasswd[5] : "/var/services/homes/" + name;
  std::string passwdLine = name + ":x:" + std::to_string(uid) + ":" + std::to_string(user.gid) +
                           ":" + (user.szFullName != nullptr ? user.szFullName : "") + ":" + home +
                           ":" + shell;
  // A name new to the passwd file: a shadow or korruser line it has already
  // belongs to no account (a cut-off call wrote it before its passwd line)
  // and gives way to the account's own.
  const bool newName = at < 0 || Folded(old) != Folded(name);
  const int ownShadow = at >= 0 ? files->shadow.Find(old) : -1;
  const std::string shadowLine =
      ShadowLine(name, ownShadow >= 0 ? files->shadow[ownShadow] : "", sameName, user);
  if (!newName && ownShadow >= 0) {
    files->shadow.Set(static_cast<size_t>(ownShadow), shadowLine);
  } else {
    const int orphan = newName ? files->shadow.Find(name) : -1;
    if (orphan >= 0) {
      files->shadow.Erase(static_cast<size_t>(orphan));
    }
    files->shadow.Add(shadowLine);
  }
  // A renamed account keeps its old shadow line until the passwd file
  // carries the new name.
  if (newName && ownShadow >= 0) {
    files->renamedAway.push_back(old);
  }
  if (at >= 0) {
    files->passwd.Set(at, passwdLine);
    RenameLine(&files->smb, old, name);
    RenameMember(&files->group, old, name);
  } else {
    files->passwd.Add(passwdLine);
  }
  auto eraseMisc = [files](const std::string &of) {
    int misc = files->korruser.Find(of);
    if (misc >= 0) {
      files->korruser.Erase(misc);
    }
  };
  if (at >= 0) {
    eraseMisc(old);
  }
  if (newName) {
    eraseMisc(name);
  }
  files->korruser.Add(name + ":0:" + (user.szExtra != nullptr ? user.szExtra : ""));
  return true;
}

// The hash field of an smbpasswd line for an account without password, as
// the system writes it.
std::string SmbHash(const char *hash) {
  return *hash != '\0' ? hash : std::string(32, 'X');
}

// Puts the LM and NT hashes into the account's smbpasswd line. A line there
// keeps its account flags and its "LCT-" time; a missing one is made, new
// flags and no time, unless there is no NT hash: the account had no line
// where the hashes come from either.
void ImportSmbHashes(Lines *smb, const std::string &name, const std::string &uid, const char *lm,
                     const char *nt) {
  const int at = smb->Find(name);
  std::vector<std::string> fields = at >= 0 ? Split((*smb)[at], ':') : std::vector<std::string>{};
  if (fields.size() < 7) {
    if (at < 0 && *nt == '\0') {
      return;
    }
    fields = {name, uid, "", "", "[U          ]", "LCT-00000000", ""};
  }
  fields[0] = name;
  fields[1] = uid;
  fields[2] = SmbHash(lm);
  fields[3] = SmbHash(nt);
  if (at >= 0) {
    smb->Set(static_cast<size_t>(at), Join(fields, ':'));
  } else {
    smb->Add(Join(fields, ':'));
  }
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
  std::vector<std::string> edited;
  for (int i = 0; i < count; ++i) {
    // A name an earlier record renamed away keeps its shadow line until
    // that rename is written; the record taking the name comes after it.
    if (files.RenamesAway(rgUser[i].szName)) {
      if (!files.Write(edited)) {
        KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
        return 1;
      }
      edited.clear();
      files = AccountFiles();
      if (!files.Read()) {
        KLIBC_ERR(KLIBC_ERR_READ_FAILED);
        return 1;
      }
    }
    refused += SetUser(&files, rgszOldName[i], rgUser[i]) ? 0 : 1;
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
    ImportSmbHashes(&files.smb, passwdFields[0], passwdFields[2], rgszLM[i], rgszNT[i]);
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
  const HeldLines held{{korr::accounts::AccountDbEdit::kGroup, &group},
                       {korr::accounts::AccountDbEdit::kGroupDesc, &desc}};
  const bool refreshed =
      files &&
      databases.Groups({szOldName != nullptr ? szOldName : "", pGroup->szName}, written, &held);
  if (files) {
    group.Keep(kGroupFile);
    desc.Keep(kGroupDescFile);
  }
  if (!refreshed) {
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
  const HeldLines held{{korr::accounts::AccountDbEdit::kGroupDesc, &desc}};
  const bool refreshed =
      written && databases.Groups({szName}, korr::accounts::AccountDbEdit::kGroupDesc, &held);
  if (written) {
    desc.Keep(kGroupDescFile);
  }
  if (!refreshed) {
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
  const HeldLines held{{korr::accounts::AccountDbEdit::kGroup, &group}};
  const bool refreshed =
      written && databases.Groups({fields[0]}, korr::accounts::AccountDbEdit::kGroup, &held);
  if (written) {
    group.Keep(kGroupFile);
  }
  if (!refreshed) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}
