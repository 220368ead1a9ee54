// The group database: built from /etc/group (member lists cleaned against
// the local users), /etc/group_desc and the directory's group file.
#include <fcntl.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "account_db.h"
#include "account_db_edit.h"
#include "core/file_rewrite.h"
#include "korr/group.h"

namespace korr::accounts {
namespace {

using korr::core::Guarded;

constexpr char kGroupFile[] = "/etc/group";
constexpr char kGroupDescFile[] = "/etc/group_desc";
constexpr char kLdapGroupFile[] = "/usr/korr/etc/private/ldap_group";

// Null-terminated; the order matches kName, kDesc and kId, which index the opened handles.
constexpr const char *kGroupDbFiles[] = {"/tmp/.db.group.name.5055", "/tmp/.db.group.desc.5055",
                                         "/tmp/.db.group.id.5055", nullptr};

// How the directory file's lines are stored.
const DirectoryLines kDirectoryLines{kLdapGroupFile, "/tmp/.db.group.name.5055", "x:-1:"};

// Positions in the file table.
enum { kName = 0, kDesc = 1, kId = 2 };

// The buffer of an upper-cased member name (the NUL included).
constexpr size_t kMemberNameSize = 493;

// Build state passed through the build callbacks as pUserData.
struct GroupBuild {
  KORR_USER_DB *users;  // the private user database members are tested against
  KLIBCBDB *id_db;
  // Kept from line to line, so that a line costs no allocation of its own.
  std::unordered_set<std::string> seen;
  std::string name;
  std::string upper;
  std::string cleaned;
};

// The member list of a group line, cleaned: local users that exist, each
// once, spelled as /etc/passwd spells them. False when the line's name
// entry must be skipped.
bool CleanMembers(GroupBuild *build, std::string_view members, std::string *cleaned) {
  std::unordered_set<std::string> &seen = build->seen;
  std::string &name = build->name;
  std::string &upper = build->upper;
  // Duplicates are checked within one group line only.
  seen.clear();
  char real[kMemberNameSize];
  bool first = true;
  // `<=` lets the part after the last comma be read; an empty member list yields one empty name,
  // which is skipped.
  for (size_t start = 0; start <= members.size();) {
    size_t comma = members.find(',', start);
    if (comma == std::string_view::npos)
      comma = members.size();
    name.assign(members.substr(start, comma - start));
    start = comma + 1;
    // Skipped: empty names, "nobody" in any case, names starting with '@', and names that are not
    // local accounts.
    if (name.empty() || strcasecmp(name.c_str(), "nobody") == 0 || name.front() == '@' ||
        KORRGetAuthType(name.c_str()) != AUTH_LOCAL)
      continue;
    // An upper-casing failure drops the whole line's name entry, not just this member.
    if (!UpperName(name.c_str(), kMemberNameSize, &upper)) {
      syslog(LOG_ERR, "%s:%d KLIBCUnicodeUTF8StrUpper(%s) failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
             __LINE__, name.c_str(), KORR_ERR_LOG_ARGS);
      return false;
    }
    // Duplicates are compared upper-cased: in "alice,ALICE" only the first one is kept.
    if (!seen.insert(upper).second)
      continue;
    // Members missing from the user database are dropped; `real` receives the stored spelling.
    if (KORRUserDbCheckExist(build->users, upper.c_str(), real, sizeof(real)) != 1)
      continue;
    *cleaned += first ? "" : ",";
    *cleaned += real;
    first = false;
  }
  return true;
}

// One /etc/group line: id database "%016u" -> name, then name database
// name -> the line with its member list cleaned.
int InsertGroup(KLIBCBDB *pDb, const char *szKey, int cbKey, const char *szLine, int cbLine,
                void *pUserData) {
  auto *build = static_cast<GroupBuild *>(pUserData);
  // cbLine counts the terminating NUL, which the view leaves out.
  std::string_view line(szLine, static_cast<size_t>(cbLine) - 1);
  std::string_view gid_field;
  std::string_view fourth;
  unsigned long gid = 0;
  // A line needs a fourth field and a numeric gid no greater than UINT32_MAX. A bad line returns
  // 0, so it is skipped while other lines still load.
  if (!NthField(line, 3, &fourth) || !NthField(line, 2, &gid_field) ||
      !ParseDecimal(gid_field, 16, &gid) || gid > UINT32_MAX) {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    syslog(LOG_ERR, "%s:%d %s format error, skip this line [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, kGroupFile, KORR_ERR_LOG_ARGS);
    return 0;
  }
  char id_key[32];
  // The id entry is written before the members are cleaned, so a line whose name entry is skipped
  // later keeps its id entry.
  if (KLIBCBdbSet(build->id_db, id_key, FormatIdKey(static_cast<unsigned>(gid), id_key), szKey,
                  cbKey) != 0) {
    syslog(LOG_ERR, "%s:%d KLIBCBdbSet failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           KORR_ERR_LOG_ARGS);
    // A database write error returns -1, unlike the format errors above.
    return -1;
  }
  const size_t last_colon = line.rfind(':');
  std::string &cleaned = build->cleaned;
  // Everything up to and including the last colon is kept as written; the members come after it.
  cleaned.assign(line.substr(0, last_colon + 1));
  if (!CleanMembers(build, line.substr(last_colon + 1), &cleaned))
    return 0;
  if (!SetString(pDb, std::string_view(szKey, static_cast<size_t>(cbKey)), cleaned)) {
    syslog(LOG_ERR, "%s:%d KLIBCBdbSet(%s) failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           kGroupDbFiles[kName], KORR_ERR_LOG_ARGS);
    return -1;
  }
  return 0;
}

bool BuildGroupDb(KORR_GROUP_DB *db) {
  // Members are tested against a user database of this build's own.
  PrivateCopies copies;
  Handles user_handles;
  // The user database is built into fresh private copies, opened with O_EXCL, so the member checks
  // never read the shared files.
  if (!copies.Create(UserDbFiles(), ".tmpdb.") ||
      !OpenHandles(copies.paths(), O_RDWR | O_CREAT | O_EXCL, &user_handles)) {
    syslog(LOG_ERR, "%s:%d Failed to build tmp DB files [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, KORR_ERR_LOG_ARGS);
    return false;
  }
  KORR_USER_DB users{};
  FromHandles(user_handles, &users);
  // A failed user build leaves ok false; the && chain below then skips every group step.
  bool ok = KORRUserDbBuild(&users) == 0;
  if (!ok) {
    syslog(LOG_ERR, "%s:%d Failed to build tmp DB files [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, KORR_ERR_LOG_ARGS);
  }
  SortedBuild sorted(ToHandles(*db));
  GroupBuild build{&users, db->pIdDb, {}, {}, {}, {}};
  // Order: /etc/group, then the directory file when wanted, then descriptions, then the id index,
  // then sync times.
  ok = ok && BuildFromFile(db->pNameDb, kGroupFile, 4, InsertGroup, &build);
  ok = ok && (!DirectoryFileWanted(kLdapGroupFile) ||
              BuildFromFile(db->pNameDb, kLdapGroupFile, 2, InsertDirectoryLine,
                            const_cast<DirectoryLines *>(&kDirectoryLines)));
  ok = ok && BuildFromFile(db->pDescDb, kGroupDescFile, 2, nullptr, nullptr);
  ok = ok &&
       StoreIdIndex(db->pIdDb, kGroupFile, "_@GID__INDEX@_", 65536, 65536 + 30000, "#CURRENT_GID");
  ok = ok && KORRGroupDbSyncTimeSet(db) == 0;
  // Finish is evaluated before `ok`, so it runs even after a failure.
  ok = sorted.Finish() && ok;
  CloseHandles(&user_handles);
  return ok;
}

// Freshness: the name database against /etc/group, the description
// database against /etc/group_desc and, while the directory client runs,
// the directory's group file.
int CompareGroupDb(Handles &handles) {
  // The first non-zero comparison decides; later sources are not checked.
  int stale = SyncTimeCompare(handles[kName], kGroupFile);
  if (stale == 0)
    stale = SyncTimeCompare(handles[kDesc], kGroupDescFile);
  if (stale == 0 && DirectoryClientFile(kLdapGroupFile))
    stale = FileSyncTimeCompare(handles[kName], kLdapGroupFile);
  return stale;
}

const DbSetKind &GroupDbKind() {
  // Built once, on the first call.
  static const DbSetKind kind{
      kGroupDbFiles,
      0644,
      false,
      "%s:%d Failed to build tmp DB files [0x%04X %s:%d]",
      "%s:%d KORRGroupDbCheckAndRebuild failed [0x%04X %s:%d]",
      [](Handles &handles) {
        KORR_GROUP_DB db{};
        FromHandles(handles, &db);
        return KORRGroupDbBuild(&db) == 0;
      },
      CompareGroupDb,
  };
  return kind;
}

}  // namespace

const char *const *GroupDbFiles() {
  return kGroupDbFiles;
}

bool RefreshGroupRecords(KORR_GROUP_DB *db, KORR_USER_DB *users, const KeySet &keys, bool lines,
                         bool descs, const AccountLineSource *source) {
  // Returns false with nothing changed when either database is incomplete or the directory group
  // file is wanted or in use.
  if (!IsComplete(db) || DirectoryFileWanted(kLdapGroupFile) || DirectoryClientFile(kLdapGroupFile))
    return false;
  GivenLines given;
  // Descriptions are replaced key by key, deleting first and then storing from the given lines or
  // from /etc/group_desc.
  if (descs && (!DeleteKeys(db->pDescDb, keys) ||
                !StoreConfLines(db->pDescDb, kGroupDescFile, 2, nullptr, nullptr, &keys,
                                LinesFrom(source, AccountDbEdit::kGroupDesc, keys, &given))))
    return false;
  if (lines) {
    // Cleaning members needs a complete user database; without one, the descriptions already
    // stored stay changed.
    if (!IsComplete(users))
      return false;
    GroupBuild build{users, db->pIdDb, {}, {}, {}, {}};
    // The index line is a comment, and every comment line is given.
    const GivenLines *group = LinesFrom(source, AccountDbEdit::kGroup, keys, &given);
    // Id keys are deleted before the name keys, since DeleteIdKeysOf is also given the name
    // database.
    if (!DeleteIdKeysOf(db->pNameDb, db->pIdDb, keys) || !DeleteKeys(db->pNameDb, keys) ||
        !StoreConfLines(db->pNameDb, kGroupFile, 4, InsertGroup, &build, &keys, group) ||
        !StoreIdIndex(db->pIdDb, kGroupFile, "_@GID__INDEX@_", 65536, 65536 + 30000, "#CURRENT_GID",
                      group))
      return false;
  }
  return KORRGroupDbSyncTimeSet(db) == 0;
}

namespace {

struct ListingSearch {
  const KeySet *user_keys;
  KeySet *group_keys;
  std::string upper;
  KeyFilter filter;
};

// Build callback that stores nothing: notes the group when a member's key
// is one of the user keys.
int NoteListingGroup(KLIBCBDB *, const char *szKey, int, const char *szLine, int cbLine,
                     void *pUserData) {
  auto *search = static_cast<ListingSearch *>(pUserData);
  std::string_view line(szLine, static_cast<size_t>(cbLine) - 1);
  std::string_view members = line.substr(line.rfind(':') + 1);
  for (size_t start = 0; start <= members.size();) {
    size_t comma = members.find(',', start);
    if (comma == std::string_view::npos)
      comma = members.size();
    std::string_view member = members.substr(start, comma - start);
    start = comma + 1;
    if (member.empty() || search->filter.Skips(member))
      continue;
    std::string name(member);
    // A member that cannot be upper-cased is passed over.
    if (UpperName(name.c_str(), kMemberNameSize, &search->upper) &&
        search->user_keys->count(search->upper) != 0) {
      // One matching member is enough; the group is noted once and the rest of the line is
      // skipped.
      search->group_keys->insert(szKey);
      return 0;
    }
  }
  return 0;
}

}  // namespace

bool GroupsListing(const KeySet &user_keys, KeySet *group_keys, const AccountLineSource *source) {
  ListingSearch search{&user_keys, group_keys, {}, KeyFilter(user_keys)};
  GivenLines given;
  // The null database means nothing is stored; the callback only collects group keys.
  return StoreConfLines(nullptr, kGroupFile, 4, NoteListingGroup, &search, nullptr,
                        ListingFrom(source, user_keys, &given));
}

}  // namespace korr::accounts

using namespace korr::accounts;

extern "C" int KORRGroupDbOpenFromFiles(KORR_GROUP_DB **ppDb, int flags, const char *szSuffix) {
  return RecordOpenFromFiles(kGroupDbFiles, ppDb, flags, szSuffix);
}

extern "C" KORR_GROUP_DB *KORRGroupDbOpen(void) {
  return RecordOpen<KORR_GROUP_DB>(GroupDbKind());
}

extern "C" int KORRGroupDbClose(KORR_GROUP_DB *pDb) {
  return RecordClose(pDb);
}

extern "C" int KORRGroupDbCheckAndRebuild(KORR_GROUP_DB **ppDb) {
  return RecordCheckAndRebuild(GroupDbKind(), ppDb);
}

extern "C" int KORRGroupDbRebuild(void) {
  return Guarded(-1, [] { return Rebuild(GroupDbKind()); });
}

extern "C" int KORRGroupDbBuild(KORR_GROUP_DB *pDb) {
  if (!IsComplete(pDb)) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != pDb");
    return -1;
  }
  return Guarded(-1, [&] { return BuildGroupDb(pDb) ? 0 : -1; });
}

extern "C" int KORRGroupDbSyncTimeSet(KORR_GROUP_DB *pDb) {
  if (!IsComplete(pDb)) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != pDb");
    return -1;
  }
  // The id database takes its sync time from /etc/group, its source.
  if (!StoreConfSyncTime(pDb->pNameDb, kGroupFile) ||
      !StoreConfSyncTime(pDb->pDescDb, kGroupDescFile) ||
      !StoreConfSyncTime(pDb->pIdDb, kGroupFile))
    return -1;
  if (DirectoryClientFile(kLdapGroupFile) && !StoreFileSyncTime(pDb->pNameDb, kLdapGroupFile))
    return -1;
  return 0;
}

extern "C" int KORRGroupDbCheckExist(KORR_GROUP_DB *pDb, const char *szNameUpper, char *szRealName,
                                     int cbRealName) {
  // A null database is passed on as a null name database; a missing name is reported as
  // KLIBC_ERR_GROUP_NOT_FOUND.
  return CheckNameExists(pDb != nullptr ? pDb->pNameDb : nullptr, szNameUpper, szRealName,
                         cbRealName, KLIBC_ERR_GROUP_NOT_FOUND);
}
