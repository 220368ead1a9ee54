// Stand-ins for the application-privilege calls of the platform's SDK: the
// rules, the older per-user lists and the default list in one JSON record,
// read and replaced whole under the store's lock.
#include "platform/app_priv.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/user.h"
#include "platform/account.h"
#include "platform/call_log.h"
#include "platform/json_store.h"

// Keeps application-privilege data in one JSON record named "store" inside a JsonStore opened on
// KORR_APP_PRIV_DIR: a "rules" array of objects with type, id, app, allow and deny, a "users"
// object of older per-user text arrays, and a "default" text array. Readers open the store and
// parse the record without taking its lock, while every rule change goes through ChangeRules,
// which locks, reads, edits the rules array and writes the whole record back. Rules cross the C
// interface in a KLIBCDLIST, a vector of items the list owns: each append stores the result of the
// list's copy function, and freeing the list runs its free function on each item. The privilege
// calls return an error when StandInCall returns true.
struct _tag_klibc_dlist_ {
  KLIBCDListCopyFunc funcCopy;
  KLIBCDListFreeFunc funcFree;
  std::vector<void *> items;
};

namespace {

using korr::platform::JsonStore;
using korr::platform::StandInCall;

// Name of the single record that every read and write here uses.
constexpr char kRecord[] = "store";
// The stand-in's own default applications, in the order the bits of an old
// application word name them.
constexpr const char *kDefaultApps[] = {"files", "media", "downloads", "desktop", "remote"};

// Records the error code with this file and line, then returns the given value from the enclosing
// function, so the value must match that function's return type.
#define APP_PRIV_FAIL(code, result)            \
  do {                                         \
    KLIBCErrSetEx((code), __FILE__, __LINE__); \
    return (result);                           \
  } while (0)

bool OpenStore(JsonStore *store) {
  return store->Open(KORR_APP_PRIV_DIR, true, 0755);
}

// The record, or an empty one when there is none yet.
bool ReadRecord(const JsonStore &store, Json::Value *record) {
  // A missing record reads as an empty object, so callers see no rules and no user lists, and
  // DefaultList falls back to kDefaultApps.
  if (!store.Exists(kRecord)) {
    *record = Json::Value(Json::objectValue);
    return true;
  }
  // A record that exists but is not a JSON object counts as a read failure.
  return store.Read(kRecord, record) && record->isObject();
}

// The JSON value as a list of texts (members that are not texts are left out).
KLIBSZLIST *TextList(const Json::Value &array) {
  // A value that is not an array gives an empty list; null comes back only when allocation or a
  // push fails. For example ["a", 3, "b"] gives the list a, b.
  KLIBSZLIST *list = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  if (list == nullptr) {
    return nullptr;
  }
  if (array.isArray()) {
    for (const Json::Value &item : array) {
      if (item.isString() && KLIBCSzListPush(&list, item.asCString()) < 0) {
        KLIBCSzListFree(list);
        return nullptr;
      }
    }
  }
  return list;
}

Json::Value TextArray(const KLIBSZLIST *list) {
  Json::Value array(Json::arrayValue);
  for (int i = 0; list != nullptr && i < list->count; ++i) {
    array.append(KLIBCSzListGet(list, i));
  }
  return array;
}

Json::Value RuleJson(const KLIBAPPPRIVRULE &rule) {
  // The keys written here are the ones RuleFromJson, SameKey and DeleteOwner read back.
  Json::Value value;
  value["type"] = rule.type;
  value["id"] = rule.id;
  value["app"] = rule.szApp;
  value["allow"] = TextArray(rule.pAllowIP);
  value["deny"] = TextArray(rule.pDenyIP);
  return value;
}

// A stored rule as a record; NULL for a member that is not a rule.
KLIBAPPPRIVRULE *RuleFromJson(const Json::Value &value) {
  // The type must be stored as an int and the id as an unsigned integer; anything else makes the
  // member unreadable rather than defaulted.
  if (!value.isObject() || !value["type"].isInt() || !value["id"].isUInt() ||
      !value["app"].isString()) {
    return nullptr;
  }
  KLIBAPPPRIVRULE *rule = KLIBAppPrivRuleAlloc();
  if (rule == nullptr) {
    return nullptr;
  }
  rule->type = value["type"].asInt();
  rule->id = value["id"].asUInt();
  // An app name longer than szApp is cut to fit and stays terminated.
  snprintf(rule->szApp, sizeof rule->szApp, "%s", value["app"].asCString());
  // KLIBAppPrivRuleAlloc already made empty address lists; they are freed before being replaced so
  // they do not leak.
  KLIBCSzListFree(rule->pAllowIP);
  KLIBCSzListFree(rule->pDenyIP);
  rule->pAllowIP = TextList(value["allow"]);
  rule->pDenyIP = TextList(value["deny"]);
  if (rule->pAllowIP == nullptr || rule->pDenyIP == nullptr) {
    KLIBAppPrivRuleFree(rule);
    return nullptr;
  }
  return rule;
}

bool SameKey(const Json::Value &stored, const KLIBAPPPRIVRULE &rule) {
  // A rule's identity is its type, id and app name, with the name compared case-sensitively; the
  // allow and deny lists play no part, and a malformed stored member never matches.
  return stored.isObject() && stored["type"].isInt() && stored["type"].asInt() == rule.type &&
         stored["id"].isUInt() && stored["id"].asUInt() == rule.id && stored["app"].isString() &&
         stored["app"].asString() == rule.szApp;
}

bool AddressesValid(const KLIBSZLIST *list) {
  for (int i = 0; list != nullptr && i < list->count; ++i) {
    // Rejects any control character, DEL or comma in an address; an empty address and a null list
    // both pass.
    for (const char *c = KLIBCSzListGet(list, i); *c != '\0'; ++c) {
      if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F || *c == ',') {
        return false;
      }
    }
  }
  return true;
}

bool RuleValid(const KLIBAPPPRIVRULE *rule) {
  // The type must fall between KLIB_APP_PRIV_RULE_USER and KLIB_APP_PRIV_RULE_EVERYONE in their
  // numeric order, and the app name must not be empty.
  return rule != nullptr && rule->szApp[0] != '\0' && rule->type >= KLIB_APP_PRIV_RULE_USER &&
         rule->type <= KLIB_APP_PRIV_RULE_EVERYONE && AddressesValid(rule->pAllowIP) &&
         AddressesValid(rule->pDenyIP);
}

// Appends the stored rules that pass the filter.
template <typename Filter>
int ListRules(KLIBCDLIST *pList, Filter keep) {
  // No lock is taken here, unlike ChangeRules.
  JsonStore store;
  Json::Value record;
  if (!OpenStore(&store) || !ReadRecord(store, &record)) {
    APP_PRIV_FAIL(KLIBC_ERR_READ_FAILED, -1);
  }
  // A missing rules member is null and yields no iterations, giving an empty listing.
  for (const Json::Value &stored : record["rules"]) {
    KLIBAPPPRIVRULE *rule = RuleFromJson(stored);
    if (rule == nullptr) {
      // One unreadable stored rule fails the whole call, but rules already appended stay in pList.
      APP_PRIV_FAIL(KLIBC_ERR_BAD_CONTENT, -1);
    }
    // KLIBCDListAppend stores a copy made by the list's copy function, so the temporary rule is
    // freed whether or not it was kept.
    int appended = keep(*rule) ? KLIBCDListAppend(pList, rule) : 0;
    KLIBAppPrivRuleFree(rule);
    if (appended < 0) {
      return -1;
    }
  }
  return 0;
}

// Rewrites the stored rules under the store's lock: `change` gets the rule
// array and edits it.
template <typename Change>
int ChangeRules(Change change) {
  JsonStore store;
  if (!OpenStore(&store)) {
    APP_PRIV_FAIL(KLIBC_ERR_OPEN_FAILED, -1);
  }
  // The lock object lives until the function returns, so the read, the edit and the write below
  // all happen while it is held.
  JsonStore::Lock lock(store);
  Json::Value record;
  if (!ReadRecord(store, &record)) {
    APP_PRIV_FAIL(KLIBC_ERR_READ_FAILED, -1);
  }
  // Rules that are missing or not an array start from an empty array, which discards whatever was
  // stored there.
  Json::Value rules = record["rules"].isArray() ? record["rules"] : Json::Value(Json::arrayValue);
  change(&rules);
  // Only the rules member is replaced; users and default are written back as read.
  record["rules"] = rules;
  if (!store.Write(kRecord, record, 0644)) {
    APP_PRIV_FAIL(KLIBC_ERR_WRITE_FAILED, -1);
  }
  return 0;
}

// Removes the stored rules that match.
template <typename Match>
Json::Value Without(const Json::Value &rules, Match match) {
  Json::Value kept(Json::arrayValue);
  for (const Json::Value &stored : rules) {
    if (!match(stored)) {
      kept.append(stored);
    }
  }
  return kept;
}

int DeleteOwner(int type, unsigned int id) {
  // Removes every rule of that owner type and id, whatever its app.
  return ChangeRules([&](Json::Value *rules) {
    *rules = Without(*rules, [&](const Json::Value &stored) {
      return stored["type"].isInt() && stored["type"].asInt() == type && stored["id"].isUInt() &&
             stored["id"].asUInt() == id;
    });
  });
}

void *RuleCopy(const void *pItem) {
  const auto *source = static_cast<const KLIBAPPPRIVRULE *>(pItem);
  // The new rule starts with empty address lists, filled below one entry at a time.
  KLIBAPPPRIVRULE *copy = KLIBAppPrivRuleAlloc();
  if (copy == nullptr) {
    return nullptr;
  }
  copy->type = source->type;
  copy->id = source->id;
  // The whole fixed buffer is copied and its last byte forced to zero, so the copy is terminated
  // even if the source was not.
  memcpy(copy->szApp, source->szApp, sizeof copy->szApp);
  copy->szApp[sizeof copy->szApp - 1] = '\0';
  for (int i = 0; source->pAllowIP != nullptr && i < source->pAllowIP->count; ++i) {
    if (KLIBCSzListPush(&copy->pAllowIP, KLIBCSzListGet(source->pAllowIP, i)) < 0) {
      // On a failed push the partial copy is freed and null returned, which KLIBCDListAppend
      // reports as out of memory.
      KLIBAppPrivRuleFree(copy);
      return nullptr;
    }
  }
  for (int i = 0; source->pDenyIP != nullptr && i < source->pDenyIP->count; ++i) {
    if (KLIBCSzListPush(&copy->pDenyIP, KLIBCSzListGet(source->pDenyIP, i)) < 0) {
      KLIBAppPrivRuleFree(copy);
      return nullptr;
    }
  }
  return copy;
}

void RuleFree(void *pItem) {
  KLIBAppPrivRuleFree(static_cast<KLIBAPPPRIVRULE *>(pItem));
}

// The user's old-form list from the record; null when he has none.
const Json::Value *UserList(const Json::Value &record, const char *szName) {
  // Names match case-insensitively and the first matching name with an array value wins; a name
  // whose value is not an array counts as absent.
  const Json::Value &users = record["users"];
  if (!users.isObject()) {
    return nullptr;
  }
  for (const std::string &name : users.getMemberNames()) {
    if (strcasecmp(name.c_str(), szName) == 0 && users[name].isArray()) {
      return &users[name];
    }
  }
  return nullptr;
}

KLIBSZLIST *DefaultList(const Json::Value &record) {
  // A stored default array wins even when empty; only a missing or non-array default falls back to
  // kDefaultApps.
  if (record["default"].isArray()) {
    return TextList(record["default"]);
  }
  KLIBSZLIST *list = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  for (const char *app : kDefaultApps) {
    // The null check sits inside the loop, so a failed allocation is caught on the first push and
    // reported as null.
    if (list == nullptr || KLIBCSzListPush(&list, app) < 0) {
      KLIBCSzListFree(list);
      return nullptr;
    }
  }
  return list;
}

}  // namespace

extern "C" {

KLIBCDLIST *KLIBCDListAlloc(KLIBCDListCopyFunc funcCopy, KLIBCDListFreeFunc funcFree) {
  // Both functions are required because every append copies through funcCopy and every free
  // releases through funcFree.
  if (funcCopy == nullptr || funcFree == nullptr) {
    APP_PRIV_FAIL(KLIBC_ERR_BAD_PARAMETERS, nullptr);
  }
  // The nothrow form turns allocation failure into a null result for the C caller instead of an
  // exception.
  auto *list = new (std::nothrow) KLIBCDLIST{funcCopy, funcFree, {}};
  if (list == nullptr) {
    APP_PRIV_FAIL(KLIBC_ERR_OUT_OF_MEMORY, nullptr);
  }
  return list;
}

int KLIBCDListAppend(KLIBCDLIST *pList, const void *pItem) {
  // The caller keeps ownership of pItem; the list holds only the copy.
  if (pList == nullptr || pItem == nullptr) {
    APP_PRIV_FAIL(KLIBC_ERR_BAD_PARAMETERS, -1);
  }
  void *copy = pList->funcCopy(pItem);
  if (copy == nullptr) {
    APP_PRIV_FAIL(KLIBC_ERR_OUT_OF_MEMORY, -1);
  }
  // If the vector cannot grow, the copy is released, so nothing leaks and the list is unchanged.
  try {
    pList->items.push_back(copy);
  } catch (const std::bad_alloc &) {
    pList->funcFree(copy);
    APP_PRIV_FAIL(KLIBC_ERR_OUT_OF_MEMORY, -1);
  }
  return 0;
}

int KLIBCDListForEach(KLIBCDLIST *pList, KLIBCDListEachFunc func, void *pArg) {
  if (pList == nullptr || func == nullptr) {
    APP_PRIV_FAIL(KLIBC_ERR_BAD_PARAMETERS, -1);
  }
  // Stops at the first negative return from func and passes it back; zero and positive returns
  // continue.
  for (void *item : pList->items) {
    int result = func(item, pArg);
    if (result < 0) {
      return result;
    }
  }
  return 0;
}

int KLIBCDListCount(const KLIBCDLIST *pList) {
  return pList == nullptr ? 0 : static_cast<int>(pList->items.size());
}

void *KLIBCDListGet(const KLIBCDLIST *pList, int index) {
  // Out-of-range indexes and a null list give null; the returned item stays owned by the list.
  if (pList == nullptr || index < 0 || index >= KLIBCDListCount(pList)) {
    return nullptr;
  }
  return pList->items[static_cast<size_t>(index)];
}

void KLIBCDListFree(KLIBCDLIST *pList) {
  if (pList == nullptr) {
    return;
  }
  // Each item is released with the list's own free function before the list itself is deleted.
  for (void *item : pList->items) {
    pList->funcFree(item);
  }
  delete pList;
}

KLIBAPPPRIVRULE *KLIBAppPrivRuleAlloc(void) {
  // calloc zeroes type, id and szApp, so a new rule has an empty app name.
  auto *rule = static_cast<KLIBAPPPRIVRULE *>(calloc(1, sizeof(KLIBAPPPRIVRULE)));
  if (rule == nullptr) {
    APP_PRIV_FAIL(KLIBC_ERR_OUT_OF_MEMORY, nullptr);
  }
  rule->pAllowIP = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  rule->pDenyIP = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  // StandInCall is consulted only after allocation, so a refusal here frees the partly built rule
  // and reports out of memory.
  if (StandInCall("KLIBAppPrivRuleAlloc", {}) || rule->pAllowIP == nullptr ||
      rule->pDenyIP == nullptr) {
    KLIBAppPrivRuleFree(rule);
    APP_PRIV_FAIL(KLIBC_ERR_OUT_OF_MEMORY, nullptr);
  }
  return rule;
}

void KLIBAppPrivRuleFree(KLIBAPPPRIVRULE *pRule) {
  if (pRule == nullptr) {
    return;
  }
  KLIBCSzListFree(pRule->pAllowIP);
  KLIBCSzListFree(pRule->pDenyIP);
  free(pRule);
}

KLIBCDLIST *KLIBAppPrivDListAlloc(void) {
  if (StandInCall("KLIBAppPrivDListAlloc", {})) {
    APP_PRIV_FAIL(KLIBC_ERR_OUT_OF_MEMORY, nullptr);
  }
  return KLIBCDListAlloc(RuleCopy, RuleFree);
}

int KLIBAppPrivRuleList(KLIBCDLIST *pList) {
  if (StandInCall("KLIBAppPrivRuleList", {})) {
    APP_PRIV_FAIL(KLIBC_ERR_READ_FAILED, -1);
  }
  if (pList == nullptr) {
    APP_PRIV_FAIL(KLIBC_ERR_BAD_PARAMETERS, -1);
  }
  return ListRules(pList, [](const KLIBAPPPRIVRULE &) { return true; });
}

int KLIBAppPrivRuleDefaultGet(KLIBCDLIST *pList) {
  if (StandInCall("KLIBAppPrivRuleDefaultGet", {})) {
    APP_PRIV_FAIL(KLIBC_ERR_READ_FAILED, -1);
  }
  if (pList == nullptr) {
    APP_PRIV_FAIL(KLIBC_ERR_BAD_PARAMETERS, -1);
  }
  // Only rules of type KLIB_APP_PRIV_RULE_EVERYONE are returned.
  return ListRules(
      pList, [](const KLIBAPPPRIVRULE &rule) { return rule.type == KLIB_APP_PRIV_RULE_EVERYONE; });
}

int KLIBAppPrivRuleSet(KLIBCDLIST *pList) {
  std::string summary;
  // The summary is built before the null check; KLIBCDListCount gives 0 for a null list, so that
  // case gives an empty summary. Each rule adds type:id:app, separated by spaces.
  for (int i = 0; i < KLIBCDListCount(pList); ++i) {
    const auto *rule = static_cast<const KLIBAPPPRIVRULE *>(KLIBCDListGet(pList, i));
    summary += (i ? " " : "") + std::to_string(rule->type) + ":" + std::to_string(rule->id) + ":" +
               rule->szApp;
  }
  if (StandInCall("KLIBAppPrivRuleSet", {summary})) {
    APP_PRIV_FAIL(KLIBC_ERR_WRITE_FAILED, -1);
  }
  if (pList == nullptr) {
    APP_PRIV_FAIL(KLIBC_ERR_BAD_PARAMETERS, -1);
  }
  // Every rule is checked before anything is written, so one invalid rule leaves the store
  // untouched.
  for (int i = 0; i < KLIBCDListCount(pList); ++i) {
    if (!RuleValid(static_cast<const KLIBAPPPRIVRULE *>(KLIBCDListGet(pList, i)))) {
      APP_PRIV_FAIL(KLIBC_ERR_BAD_PARAMETERS, -1);
    }
  }
  // Each rule replaces the first stored rule with the same type, id and app, or is appended. With
  // two entries of one key in pList, the first is appended and the second then replaces it, so the
  // last one wins.
  return ChangeRules([&](Json::Value *rules) {
    for (int i = 0; i < KLIBCDListCount(pList); ++i) {
      const auto &rule = *static_cast<const KLIBAPPPRIVRULE *>(KLIBCDListGet(pList, i));
      bool replaced = false;
      for (Json::Value &stored : *rules) {
        if (SameKey(stored, rule)) {
          stored = RuleJson(rule);
          replaced = true;
          break;
        }
      }
      if (!replaced) {
        rules->append(RuleJson(rule));
      }
    }
  });
}

int KLIBAppPrivRuleDel(KLIBCDLIST *pList) {
  // The count passed to StandInCall is 0 for a null list.
  if (StandInCall("KLIBAppPrivRuleDel", {std::to_string(KLIBCDListCount(pList))})) {
    APP_PRIV_FAIL(KLIBC_ERR_WRITE_FAILED, -1);
  }
  if (pList == nullptr) {
    APP_PRIV_FAIL(KLIBC_ERR_BAD_PARAMETERS, -1);
  }
  return ChangeRules([&](Json::Value *rules) {
    *rules = Without(*rules, [&](const Json::Value &stored) {
      for (int i = 0; i < KLIBCDListCount(pList); ++i) {
        if (SameKey(stored, *static_cast<const KLIBAPPPRIVRULE *>(KLIBCDListGet(pList, i)))) {
          return true;
        }
      }
      return false;
    });
  });
}

int KLIBAppPrivUserDel(const char *szName) {
  if (StandInCall("KLIBAppPrivUserDel", {szName != nullptr ? szName : ""})) {
    APP_PRIV_FAIL(KLIBC_ERR_WRITE_FAILED, -1);
  }
  if (szName == nullptr) {
    APP_PRIV_FAIL(KLIBC_ERR_BAD_PARAMETERS, -1);
  }
  KORRUSER *user = nullptr;
  // The name is resolved to a uid first because rules are keyed by id, not by name; the user
  // record is freed on the failure path as well.
  if (KORRUserGet(szName, &user) != 0) {
    KORRUserFree(user);
    APP_PRIV_FAIL(KLIBC_ERR_USER_NOT_FOUND, -1);
  }
  uid_t uid = user->uid;
  KORRUserFree(user);
  // Only the rules array changes; the user's older list under users is left in place.
  return DeleteOwner(KLIB_APP_PRIV_RULE_USER, uid);
}

int KLIBAppPrivGroupDel(const char *szName) {
  if (StandInCall("KLIBAppPrivGroupDel", {szName != nullptr ? szName : ""})) {
    APP_PRIV_FAIL(KLIBC_ERR_WRITE_FAILED, -1);
  }
  if (szName == nullptr) {
    APP_PRIV_FAIL(KLIBC_ERR_BAD_PARAMETERS, -1);
  }
  gid_t gid = 0;
  // An unknown group fails before the store is opened.
  if (KORRGroupGetGID(szName, &gid) < 0) {
    APP_PRIV_FAIL(KLIBC_ERR_GROUP_NOT_FOUND, -1);
  }
  return DeleteOwner(KLIB_APP_PRIV_RULE_GROUP, gid);
}

int KLIBUserPrivilegeExist(const char *szName) {
  if (StandInCall("KLIBUserPrivilegeExist", {szName != nullptr ? szName : ""})) {
    APP_PRIV_FAIL(KLIBC_ERR_READ_FAILED, -1);
  }
  if (szName == nullptr) {
    APP_PRIV_FAIL(KLIBC_ERR_BAD_PARAMETERS, -1);
  }
  JsonStore store;
  Json::Value record;
  if (!OpenStore(&store) || !ReadRecord(store, &record)) {
    APP_PRIV_FAIL(KLIBC_ERR_READ_FAILED, -1);
  }
  // Returns 1 when the user has an older-form list, 0 when not, and -1 on errors.
  return UserList(record, szName) != nullptr ? 1 : 0;
}

KLIBSZLIST *KLIBUserPrivilegeGet(const char *szName) {
  if (StandInCall("KLIBUserPrivilegeGet", {szName != nullptr ? szName : ""})) {
    APP_PRIV_FAIL(KLIBC_ERR_READ_FAILED, nullptr);
  }
  if (szName == nullptr) {
    APP_PRIV_FAIL(KLIBC_ERR_BAD_PARAMETERS, nullptr);
  }
  JsonStore store;
  Json::Value record;
  if (!OpenStore(&store) || !ReadRecord(store, &record)) {
    APP_PRIV_FAIL(KLIBC_ERR_READ_FAILED, nullptr);
  }
  const Json::Value *list = UserList(record, szName);
  if (list == nullptr) {
    // A user with no older-form list is an error here, not an empty list.
    APP_PRIV_FAIL(KLIBC_ERR_NOT_FOUND, nullptr);
  }
  return TextList(*list);
}

KLIBSZLIST *KLIBUserPrivilegeGetDefault(void) {
  if (StandInCall("KLIBUserPrivilegeGetDefault", {})) {
    APP_PRIV_FAIL(KLIBC_ERR_READ_FAILED, nullptr);
  }
  JsonStore store;
  Json::Value record;
  if (!OpenStore(&store) || !ReadRecord(store, &record)) {
    APP_PRIV_FAIL(KLIBC_ERR_READ_FAILED, nullptr);
  }
  return DefaultList(record);
}

KLIBSZLIST *KLIBUserPrivilegeConvertOld(int word) {
  if (StandInCall("KLIBUserPrivilegeConvertOld", {std::to_string(word)})) {
    APP_PRIV_FAIL(KLIBC_ERR_OPERATION_FAILED, nullptr);
  }
  if (word < 0) {
    APP_PRIV_FAIL(KLIBC_ERR_BAD_PARAMETERS, nullptr);
  }
  KLIBSZLIST *defaults = KLIBUserPrivilegeGetDefault();
  KLIBSZLIST *list = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  if (defaults == nullptr || list == nullptr) {
    KLIBCSzListFree(defaults);
    KLIBCSzListFree(list);
    return nullptr;
  }
  // Bit i of the word selects the i-th default application. With the built-in defaults, word 5 has
  // bits 0 and 2 set and gives files, downloads. Bits past the end of the default list are
  // ignored, and i stays below 31 so 1 << i remains a positive int.
  for (int i = 0; i < defaults->count && i < 31; ++i) {
    if ((word & (1 << i)) != 0 && KLIBCSzListPush(&list, KLIBCSzListGet(defaults, i)) < 0) {
      KLIBCSzListFree(list);
      // A failed push drops the partial result, and null is returned.
      list = nullptr;
      break;
    }
  }
  KLIBCSzListFree(defaults);
  return list;
}

}  // extern "C"
