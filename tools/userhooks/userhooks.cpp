// The hooks' plug-in answers and their work after a user change.
#include "userhooks.h"

#include <json/json.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "korr/error.h"
#include "korr/exec.h"
#include "korrdb/korrdb.h"

namespace korr::userhooks {
namespace {

// Neither database is created here; a work function with no file at its path does nothing and
// succeeds.
constexpr const char *kSharingDb = "/usr/korr/etc/pellivar/fbsharing.db";
constexpr const char *kSocialDb = "/usr/korr/etc/pellivar/socialaccountinfo.db";
// Run with the single argument setnrvapp for each matching added user.
constexpr const char *kPackageTool = "/usr/korr/bin/korrpkg";

// No newline is added. The text is flushed at once so it is written before the process returns or
// exits.
void Answer(const char *text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// The value of an item's variable ("UID_%lu" and the like), NULL when absent.
template <size_t N>
const char *ItemVar(char (&name)[N], const char *format, unsigned long item) {
  // name receives the formatted variable, cut to N-1 characters; for item 3 and "UID_%lu" it holds
  // UID_3.
  std::snprintf(name, N, format, item);
  return std::getenv(name);
}

template <size_t N>
bool ItemSucceeded(char (&name)[N], unsigned long item) {
  // Only the exact text 0x0000 counts. A missing result or any other code, such as 0x0001, skips
  // the item.
  const char *result = ItemVar(name, "USER_OP_RESULT_%lu", item);
  return result != nullptr && std::strcmp(result, "0x0000") == 0;
}

// Fails only when NITEMS is unset. Text that is not a number, such as abc, gives a count of 0 and
// so no items.
bool ItemCount(unsigned long *count) {
  const char *text = std::getenv("NITEMS");
  if (text == nullptr) {
    syslog(LOG_ERR, "%s:%d Failed to getenv NITEMS", KLIBC_SOURCE_FILE, __LINE__);
    return false;
  }
  *count = std::strtoul(text, nullptr, 10);
  return true;
}

// Any path that stat succeeds on counts, whatever its type.
bool Exists(const char *path) {
  struct stat status;
  return stat(path, &status) == 0;
}

bool ParseJson(const std::string &text, Json::Value *value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // Returns false on malformed text, and the error text is dropped.
  return reader->parse(text.data(), text.data() + text.size(), value, &errors);
}

std::string JsonText(const Json::Value &value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation writes the value on a single line.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// These deleters let every early return close the connection and free the query result.
struct DbCloser {
  void operator()(KORRDB *db) const { KORRDBClose(db); }
};
struct ResultFreer {
  void operator()(KORRDB_RESULT *result) const { KORRDBFreeResult(result); }
};
using Db = std::unique_ptr<KORRDB, DbCloser>;
using Result = std::unique_ptr<KORRDB_RESULT, ResultFreer>;

Db Connect(const char *path) {
  // On failure the empty Db is returned after logging, and callers treat it as a failed run.
  Db db(KORRDBConnect(0, 0, 0, path));
  if (!db) {
    syslog(LOG_ERR, "%s:%d %s (%d) Failed to connect to database", KLIBC_SOURCE_FILE, __LINE__,
           __func__, __LINE__);
  }
  return db;
}

// Renames the entries of one link's "KXM" list; writes the link when an
// entry matched. false only when the write failed.
bool UpdateLink(KORRDB *db, const Json::Value &renamed, Json::Value &sharing, const char *link_id) {
  // Bad arguments are logged but return true, so they never stop the caller's loop.
  if (!renamed.isArray() || !sharing.isObject() || link_id == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", KLIBC_SOURCE_FILE, __LINE__);
    return true;
  }
  // A link without KXM is left as stored.
  if (!sharing.isMember("KXM")) {
    return true;
  }
  const Json::Value &member = sharing["KXM"];
  // A KXM that is not a string becomes empty text, which fails to parse and is treated as an empty
  // list, as is any unparseable text.
  std::string inner_text = member.isString() ? member.asString() : std::string();
  Json::Value inner;
  if (!ParseJson(inner_text, &inner)) {
    syslog(LOG_ERR, "%s:%d Failed to parse kxm user list %s", KLIBC_SOURCE_FILE, __LINE__,
           inner_text.c_str());
    inner = Json::Value(Json::arrayValue);
  }
  bool changed = false;
  if (inner.isArray()) {
    // Each entry whose name matches a renamed item's old or new name takes the new name, and the
    // first match in item order wins. For example, o'neil matches origin o'neil and becomes
    // o'brien. Other fields of the entry are kept.
    for (Json::Value &entry : inner) {
      if (!entry.isObject() || !entry["name"].isString()) {
        continue;
      }
      const std::string name = entry["name"].asString();
      for (const Json::Value &user : renamed) {
        if (user["origin_name"].asString() == name || user["name"].asString() == name) {
          entry["name"] = user["name"];
          // Matching the new name also sets changed, so a link that already holds it is rewritten.
          changed = true;
          break;
        }
      }
    }
  }
  // The list is stored back into the object as compact JSON text.
  sharing["KXM"] = JsonText(inner);
  if (!changed) {
    return true;
  }
  // Written on the reading connection, inside its transaction.
  std::string sql = "UPDATE sharingLinks SET sharing_list=" + SqlLiteral(JsonText(sharing)) +
                    " WHERE linkID=" + SqlLiteral(link_id) + ";";
  // Executed with no result, on the connection whose transaction LinkShareWork opened.
  if (KORRDBExecute(db, sql.c_str(), nullptr) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to exec [%s]", KLIBC_SOURCE_FILE, __LINE__, sql.c_str());
    syslog(LOG_ERR, "%s:%d DBErrorGet: %s", KLIBC_SOURCE_FILE, __LINE__, KORRDBErrorGet(db));
    return false;
  }
  return true;
}

}  // namespace

// Answers the plug-in query named by argv[1] on standard output, and later arguments are ignored.
// Only the hyphenated options match, exactly as written. No option prints the usage and returns
// 255; an unknown option prints it and returns 0.
int HookMain(int argc, char **argv, const Hook &hook) {
  std::string usage = std::string("Usage: ") + hook.program +
                      " --sdk_mod_ver|--name|--pkg_ver|--vendor|--pre|--post";
  if (argc < 2) {
    Answer(usage.c_str());
    return 255;
  }
  const std::string option = argv[1];
  if (option == "--sdk-mod-ver" || option == "--pkg-ver") {
    Answer("1.0");
  } else if (option == "--name") {
    Answer(hook.module);
  } else if (option == "--vendor") {
    Answer("Korrinth Inc.");
  } else if (option == "--pre") {
    Answer("null");
  } else if (option == "--post") {
    // --post prints nothing and returns 0 at once, and the work runs in a child whose own result
    // is ignored. A fork failure logs hook.fork_failure with the source file and line, then
    // returns 255.
    pid_t pid = fork();
    if (pid < 0) {
      syslog(LOG_ERR, hook.fork_failure, KLIBC_SOURCE_FILE, __LINE__);
      return 255;
    }
    if (pid == 0) {
      // setsid puts the child in a new session, away from the caller's process group and terminal.
      setsid();
      hook.work();
      // _exit skips the exit handlers and the buffered output copied from the parent.
      _exit(0);
    }
  } else {
    Answer(usage.c_str());
  }
  return 0;
}

// Wraps the text in single quotes, doubling each quote inside: o'neil gives 'o''neil', and empty
// text gives ''.
std::string SqlLiteral(std::string_view text) {
  std::string literal = "'";
  for (char c : text) {
    literal += c;
    if (c == '\'') {
      literal += '\'';
    }
  }
  literal += '\'';
  return literal;
}

bool LinkShareWork() {
  // No sharing database means there is nothing to update, which counts as success.
  if (!Exists(kSharingDb)) {
    return true;
  }
  unsigned long count = 0;
  if (!ItemCount(&count)) {
    return false;
  }
  Json::Value renamed(Json::arrayValue);
  // Collects each successful item that has both a UID and a user name as {name, origin_name}; a
  // missing origin becomes empty text.
  for (unsigned long i = 1; i <= count; ++i) {
    char name[64];
    if (!ItemSucceeded(name, i)) {
      continue;
    }
    const char *uid = ItemVar(name, "UID_%lu", i);
    const char *user = ItemVar(name, "USER_NAME_%lu", i);
    if (uid == nullptr || user == nullptr) {
      continue;
    }
    const char *origin = ItemVar(name, "ORIGIN_USER_NAME_%lu", i);
    Json::Value entry;
    entry["name"] = user;
    entry["origin_name"] = origin != nullptr ? origin : "";
    renamed.append(entry);
  }

  Db db = Connect(kSharingDb);
  if (!db) {
    return false;
  }
  const char *select = "SELECT linkID, sharing_list FROM sharingLinks;";
  KORRDB_RESULT *raw = nullptr;
  // Every link is read first, and the transaction opened after it covers the updates.
  if (KORRDBExecute(db.get(), select, &raw) < 0) {
    syslog(LOG_ERR, "%s:%d %s (%d) Failed to exec [%s] (%s)", KLIBC_SOURCE_FILE, __LINE__, __func__,
           __LINE__, select, KORRDBErrorGet(db.get()));
    return false;
  }
  Result result(raw);
  if (KORRDBTransBegin(db.get()) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to DBTransBegin, DBErrorGet: %s", KLIBC_SOURCE_FILE, __LINE__,
           KORRDBErrorGet(db.get()));
    return false;
  }
  bool written = true;
  int rows = KORRDBNumRows(result.get());
  // The loop stops after the first failed write. Rows that fail to fetch, or have empty text or
  // unparseable JSON, are only skipped.
  for (int i = 0; i < rows && written; ++i) {
    if (!result) {
      syslog(LOG_ERR, "%s:%d Fetch result is null", KLIBC_SOURCE_FILE, __LINE__);
      break;
    }
    KORRDB_ROW row = nullptr;
    if (KORRDBFetchRow(result.get(), &row) < 0) {
      syslog(LOG_ERR, "%s:%d Faild to fetch query result", KLIBC_SOURCE_FILE, __LINE__);
      continue;
    }
    const char *link_id = KORRDBFetchField(result.get(), row, 0);
    const char *list_text = KORRDBFetchField(result.get(), row, 1);
    // Null or empty text has nothing to parse.
    if (list_text == nullptr || list_text[0] == '\0') {
      continue;
    }
    Json::Value sharing;
    if (!ParseJson(list_text, &sharing)) {
      syslog(LOG_ERR, "%s:%d Failed to parse sharing list: %s", KLIBC_SOURCE_FILE, __LINE__,
             list_text);
      continue;
    }
    written = UpdateLink(db.get(), renamed, sharing, link_id);
  }
  // A failed write still commits the links updated before it.
  if (KORRDBTransCommit(db.get()) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to DBCommit DBErrorGet: %s", KLIBC_SOURCE_FILE, __LINE__,
           KORRDBErrorGet(db.get()));
    return false;
  }
  // This is true only when every attempted write succeeded and the commit went through.
  return written;
}

bool SocialAcctWork() {
  // As with the link hook, a missing database means no work.
  if (!Exists(kSocialDb)) {
    return true;
  }
  unsigned long count = 0;
  if (!ItemCount(&count)) {
    return false;
  }
  Db db = Connect(kSocialDb);
  if (!db) {
    return false;
  }
  // Deletes every row of each successful item's uid, with the value quoted by SqlLiteral; items
  // without a UID are skipped.
  for (unsigned long i = 1; i <= count; ++i) {
    char name[64];
    if (!ItemSucceeded(name, i)) {
      continue;
    }
    const char *uid = ItemVar(name, "UID_%lu", i);
    if (uid == nullptr) {
      continue;
    }
    std::string sql = "DELETE FROM socialAccountInfo WHERE uid = " + SqlLiteral(uid) + ";";
    if (KORRDBExecute(db.get(), sql.c_str(), nullptr) < 0) {
      syslog(LOG_ERR, "%s:%d %s (%d) Failed to exec [%s] (%s)", KLIBC_SOURCE_FILE, __LINE__,
             __func__, __LINE__, sql.c_str(), KORRDBErrorGet(db.get()));
      // No transaction is opened here, and the first failed delete ends the run.
      return false;
    }
  }
  return true;
}

bool MgmtClientWork() {
  // No database is involved, so a missing NITEMS is the only failure.
  unsigned long count = 0;
  if (!ItemCount(&count)) {
    return false;
  }
  for (unsigned long i = 1; i <= count; ++i) {
    char name[128];
    if (!ItemSucceeded(name, i)) {
      continue;
    }
    const char *user = ItemVar(name, "USER_NAME_%lu", i);
    // The name is compared ignoring case, so korrinthnrv matches too; the tool's result is not
    // checked.
    if (user != nullptr && strcasecmp(user, "KorrinthNRV") == 0) {
      KLIBCExec(kPackageTool, "setnrvapp", nullptr, nullptr, nullptr);
    }
  }
  // Returns true for any count once NITEMS is set.
  return true;
}

}  // namespace korr::userhooks
