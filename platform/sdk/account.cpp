// Stand-ins for the account calls of the platform's SDK: they read the
// account files the SDK's own lookups read.
#include "platform/account.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "account_files.h"
#include "accounts/user_lookup_batch.h"
#include "korr/error.h"
#include "platform/call_log.h"

namespace {

using korr::platform::account_files::FileIdentity;
using korr::platform::account_files::IdentityOf;
using korr::platform::account_files::kGroupDescFile;
using korr::platform::account_files::kGroupFile;
using korr::platform::account_files::kKorrUserFile;
using korr::platform::account_files::kPasswdFile;
using korr::platform::account_files::kShadowFile;
using korr::platform::account_files::kSmbPasswdFile;
using korr::platform::account_files::Split;

constexpr unsigned kFirstUserId = 1024;

// The lines of a file split at ':', blank lines and comments left out,
// with indexes by name (folded to lower case) and by id (the third field)
// of the first line of each. Kept per file while the file is unchanged
// (FileIdentity): a restore of thousands of accounts looks each one up,
// and a fresh read per lookup would make that quadratic.
struct FileRecords {
  std::vector<std::vector<std::string>> records;
  std::unordered_map<std::string, size_t> byName;
  std::unordered_map<std::string, size_t> byId;
};

std::string Lower(std::string text) {
  for (char &c : text) {
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// The whole file; false when it cannot be read.
bool ReadText(const char *path, std::string *text) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char buffer[65536];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    text->append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return got == 0;
}

// The records of the lines of `text` (whole lines) added to `file`.
void AddRecords(std::string_view text, FileRecords *file) {
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start && text[start] != '#') {
      file->records.push_back(Split(std::string(text.substr(start, end - start)), ':'));
      file->byName.emplace(Lower(file->records.back()[0]), file->records.size() - 1);
      if (file->records.back().size() > 2) {
        file->byId.emplace(file->records.back()[2], file->records.size() - 1);
      }
    }
    start = end + 1;
  }
}

struct CacheEntry {
  FileIdentity identity;
  FileRecords file;
  std::string text;     // the bytes parsed, while the identity does not tell
  unsigned long batch;  // the lookup batch that last found it current, or 0
};

// Whether the file is one of the user files a lookup batch's shared
// lock_pw keeps writers off (the group files have a lock of their own).
bool UserFile(const char *path) {
  return strcmp(path, kPasswdFile) == 0 || strcmp(path, kShadowFile) == 0 ||
         strcmp(path, kKorrUserFile) == 0 || strcmp(path, kSmbPasswdFile) == 0;
}

std::map<std::string, CacheEntry> &Cache() {
  static std::map<std::string, CacheEntry> cache;
  return cache;
}

// NULL when the file cannot be read. A copy is reused while the file's
// identity is the one it was read or written with, when that tells every
// change; otherwise only while the file holds the same bytes: a restore
// looks accounts up right after writing them, and a comparison costs less
// than a parse.
//
// Inside a lookup batch a user file found current once stays current (no
// writer can change it while the batch holds its lock), so an export of
// thousands of accounts checks each file once instead of once per account.
const FileRecords *CachedRecords(const char *path) {
  std::map<std::string, CacheEntry> &cache = Cache();
  const unsigned long batch = UserFile(path) ? korr::accounts::BatchSerial() : 0;
  if (batch != 0) {
    auto kept = cache.find(path);
    if (kept != cache.end() && kept->second.batch == batch) {
      return &kept->second.file;
    }
  }
  struct stat status {};
  if (stat(path, &status) != 0) {
    cache.erase(path);
    return nullptr;
  }
  const FileIdentity identity = IdentityOf(status);
  auto found = cache.find(path);
  std::string text;
  bool read = false;
  if (found != cache.end()) {
    CacheEntry &entry = found->second;
    if (entry.identity.tells && entry.identity == identity) {
      entry.batch = batch;
      return &entry.file;
    }
    if (!entry.identity.tells && entry.text.size() == static_cast<size_t>(status.st_size)) {
      read = ReadText(path, &text);
      if (read && text == entry.text) {
        entry.identity = identity;
        entry.batch = batch;
        if (identity.tells) {
          std::string().swap(entry.text);
        }
        return &entry.file;
      }
    }
    cache.erase(found);
  }
  if (!read && !ReadText(path, &text)) {
    return nullptr;
  }
  CacheEntry entry{identity, {}, {}, batch};
  AddRecords(text, &entry.file);
  if (!identity.tells) {
    entry.text = std::move(text);
  }
  return &cache.insert_or_assign(path, std::move(entry)).first->second.file;
}

bool ReadRecords(const char *path, std::vector<std::vector<std::string>> *records) {
  const FileRecords *file = CachedRecords(path);
  if (file == nullptr) {
    return false;
  }
  *records = file->records;
  return true;
}

// The first record of the name (compared without regard to case), or NULL.
const std::vector<std::string> *FindByName(const FileRecords &file, const char *name) {
  auto found = file.byName.find(Lower(name));
  return found != file.byName.end() ? &file.records[found->second] : nullptr;
}

// Local users are the accounts from uid 1024 on; local groups are the
// users' primary group 100, the administrators 101 and those from gid 1024
// on. The system's own accounts below are neither listed nor counted.
bool IsLocal(const char *path, const std::vector<std::string> &record) {
  if (record.size() < 3 || record[2].empty()) {
    return false;
  }
  char *end = nullptr;
  unsigned long id = strtoul(record[2].c_str(), &end, 10);
  if (*end != '\0') {
    return false;
  }
  bool groups = strcmp(path, kGroupFile) == 0;
  return id >= kFirstUserId || (groups && (id == 100 || id == 101));
}

int EnumNames(const char *function, const char *path, KLIBSZLIST **ppList, int type) {
  if (korr::platform::StandInCall(function, {std::to_string(type)})) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  if (ppList == nullptr || *ppList == nullptr || type != 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::vector<std::vector<std::string>> records;
  if (!ReadRecords(path, &records)) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  int count = 0;
  for (const auto &record : records) {
    if (!IsLocal(path, record)) {
      continue;
    }
    if (KLIBCSzListPush(ppList, record[0].c_str()) < 0) {
      return -1;
    }
    ++count;
  }
  return count;
}

int CountRecords(const char *function, const char *path, int type) {
  if (korr::platform::StandInCall(function, {std::to_string(type)})) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  std::vector<std::vector<std::string>> records;
  if (type != 1 || !ReadRecords(path, &records)) {
    KLIBC_ERR(type != 1 ? KLIBC_ERR_BAD_PARAMETERS : KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  int count = 0;
  for (const auto &record : records) {
    count += IsLocal(path, record) ? 1 : 0;
  }
  return count;
}

void CopyCut(char *buffer, int size, const std::string &text) {
  if (size <= 0) {
    return;
  }
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// One heap block: the record, the member pointers, then the strings.
KORRGROUP *NewGroup(const std::vector<std::string> &record) {
  std::vector<std::string> members;
  if (record.size() > 3 && !record[3].empty()) {
    for (const std::string &member : Split(record[3], ',')) {
      if (!member.empty()) {
        members.push_back(member);
      }
    }
  }
  size_t size = sizeof(KORRGROUP) + (members.size() + 1) * sizeof(char *) + record[0].size() + 1;
  for (const std::string &member : members) {
    size += member.size() + 1;
  }
  auto *group = static_cast<KORRGROUP *>(calloc(1, size));
  if (group == nullptr) {
    return nullptr;
  }
  group->rgszMember = reinterpret_cast<char **>(group + 1);
  char *text = reinterpret_cast<char *>(group->rgszMember + members.size() + 1);
  group->szName = text;
  memcpy(text, record[0].c_str(), record[0].size() + 1);
  text += record[0].size() + 1;
  for (size_t i = 0; i < members.size(); ++i) {
    group->rgszMember[i] = text;
    memcpy(text, members[i].c_str(), members[i].size() + 1);
    text += members[i].size() + 1;
  }
  group->rgszMember[members.size()] = nullptr;
  group->gid = record.size() > 2 ? static_cast<gid_t>(strtoul(record[2].c_str(), nullptr, 10)) : 0;
  return group;
}

// Finds the group by name (caseless) or by gid and gives a new record.
int FindGroup(const char *function, const char *szName, gid_t gid, KORRGROUP **ppGroup) {
  std::string key = szName != nullptr ? szName : std::to_string(gid);
  if (korr::platform::StandInCall(function, {key})) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (ppGroup == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const FileRecords *file = CachedRecords(kGroupFile);
  if (file == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  const std::vector<std::string> *found = nullptr;
  if (szName != nullptr) {
    found = FindByName(*file, szName);
  } else {
    auto at = file->byId.find(std::to_string(gid));
    found = at != file->byId.end() ? &file->records[at->second] : nullptr;
  }
  if (found != nullptr) {
    KORRGROUP *group = NewGroup(*found);
    if (group == nullptr) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    free(*ppGroup);
    *ppGroup = group;
    return 0;
  }
  KLIBC_ERR(KLIBC_ERR_GROUP_NOT_FOUND);
  return -1;
}

}  // namespace

namespace korr::platform::account_files {

void NoteAppended(const char *path, const FileIdentity &before, std::string_view before_text,
                  std::string_view added, const FileIdentity &after) {
  auto found = Cache().find(path);
  if (found == Cache().end()) {
    return;
  }
  CacheEntry &entry = found->second;
  // Only a copy of the bytes the writer started from is carried along.
  const bool trusted = entry.identity.tells;
  if (trusted ? !(before.tells && entry.identity == before) : entry.text != before_text) {
    Cache().erase(found);
    return;
  }
  AddRecords(added, &entry.file);
  entry.identity = after;
  if (after.tells) {
    std::string().swap(entry.text);
    return;
  }
  if (trusted) {
    entry.text.assign(before_text);
  }
  entry.text.append(added);
}

}  // namespace korr::platform::account_files

extern "C" int KORRUserEnum(KLIBSZLIST **ppList, int type) {
  return EnumNames("KORRUserEnum", kPasswdFile, ppList, type);
}

extern "C" int KLIBUserSmbPasswdGet(const char *szName, char *szLm, int cbLm, char *szNt,
                                    int cbNt) {
  if (korr::platform::StandInCall("KLIBUserSmbPasswdGet",
                                  {szName != nullptr ? szName : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (szName == nullptr || szLm == nullptr || szNt == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const FileRecords *file = CachedRecords(kSmbPasswdFile);
  if (file == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  CopyCut(szLm, cbLm, "");
  CopyCut(szNt, cbNt, "");
  // The name is compared exactly: the index finds the first line of any
  // case, the walk the exact one when that is another.
  const std::vector<std::string> *found = FindByName(*file, szName);
  if (found != nullptr && (*found)[0] != szName) {
    found = nullptr;
    for (const auto &record : file->records) {
      if (record[0] == szName) {
        found = &record;
        break;
      }
    }
  }
  if (found != nullptr && found->size() > 3) {
    CopyCut(szLm, cbLm, (*found)[2]);
    CopyCut(szNt, cbNt, (*found)[3]);
  }
  return 0;
}

extern "C" int KORRUserTotalNum(int type) {
  return CountRecords("KORRUserTotalNum", kPasswdFile, type);
}

extern "C" int KORRUserIsReservedLocalUid(uid_t uid) {
  return uid < kFirstUserId ? 1 : 0;
}

extern "C" int KORRGroupEnum(KLIBSZLIST **ppList, int type) {
  return EnumNames("KORRGroupEnum", kGroupFile, ppList, type);
}

extern "C" int KORRGroupGet(const char *szName, KORRGROUP **ppGroup) {
  if (szName == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return FindGroup("KORRGroupGet", szName, 0, ppGroup);
}

extern "C" int KORRGroupGetLocal(const char *szName, KORRGROUP **ppGroup) {
  if (szName == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return FindGroup("KORRGroupGetLocal", szName, 0, ppGroup);
}

extern "C" int KORRGroupGetLocalByGID(gid_t gid, KORRGROUP **ppGroup) {
  return FindGroup("KORRGroupGetLocalByGID", nullptr, gid, ppGroup);
}

extern "C" int KORRGroupGetByGID(gid_t gid, KORRGROUP **ppGroup) {
  return FindGroup("KORRGroupGetByGID", nullptr, gid, ppGroup);
}

extern "C" int KORRGroupGetGID(const char *szName, gid_t *pGid) {
  if (szName == nullptr || pGid == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KORRGROUP *group = nullptr;
  if (FindGroup("KORRGroupGetGID", szName, 0, &group) != 0) {
    return -1;
  }
  *pGid = group->gid;
  free(group);
  return 0;
}

extern "C" int KORRUserGetUGID(const char *szName, uid_t *pUid, gid_t *pGid) {
  if (korr::platform::StandInCall("KORRUserGetUGID", {szName != nullptr ? szName : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (szName == nullptr || pUid == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const FileRecords *file = CachedRecords(kPasswdFile);
  if (file == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  const std::vector<std::string> *record = FindByName(*file, szName);
  if (record != nullptr && record->size() >= 4) {
    *pUid = static_cast<uid_t>(strtoul((*record)[2].c_str(), nullptr, 10));
    if (pGid != nullptr) {
      *pGid = static_cast<gid_t>(strtoul((*record)[3].c_str(), nullptr, 10));
    }
    return 0;
  }
  KLIBC_ERR(KLIBC_ERR_USER_NOT_FOUND);
  return -1;
}

extern "C" void KORRGroupFree(KORRGROUP *pGroup) {
  free(pGroup);
}

extern "C" int KORRGroupDescGet(const char *szName, char **pszDesc, void * /*pReserved*/) {
  if (korr::platform::StandInCall("KORRGroupDescGet", {szName != nullptr ? szName : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (szName == nullptr || pszDesc == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const FileRecords *file = CachedRecords(kGroupDescFile);
  if (file == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  std::string desc;
  const std::vector<std::string> *record = FindByName(*file, szName);
  if (record != nullptr && record->size() == 2) {
    // A line "name:text", as the system's own updates write it.
    desc = (*record)[1];
  } else if (record != nullptr && record->size() > 2) {
    // The description is the rest of the line: it may hold ':'.
    desc = (*record)[2];
    for (size_t i = 3; i < record->size(); ++i) {
      desc += ":" + (*record)[i];
    }
  }
  char *copy = strdup(desc.c_str());
  if (copy == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  *pszDesc = copy;
  return 0;
}

extern "C" int KORRGroupTotalNum(int type) {
  return CountRecords("KORRGroupTotalNum", kGroupFile, type);
}

extern "C" int KORRGroupIsReservedLocalGid(gid_t gid) {
  return gid < kFirstUserId ? 1 : 0;
}
