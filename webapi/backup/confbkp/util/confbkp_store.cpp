// The store handle's accessors, the module's log function and the SQL
// helpers that every configuration-backup routine uses on the store.
#include <strings.h>
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "confbkp/confbkp.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/szhash.h"

namespace {

constexpr char kSource[] = "util/confbkp_store";

// Words that mark a statement carrying a password, a password hash or a
// scrambled password: the user tables hold hashes, the settings keys of
// secrets are spelled with "passw".
constexpr const char *kSecretMarks[] = {"passw", "lmpw", "ntpw", "confbkp_user_tb", "user_id_tb"};

// Case-insensitive substring test of every mark at every offset; because the user table names are
// marks, any statement naming those tables counts as holding a secret.
bool HoldsSecret(std::string_view text) {
  for (const char *mark : kSecretMarks) {
    size_t length = strlen(mark);
    for (size_t at = 0; at + length <= text.size(); ++at) {
      if (strncasecmp(text.data() + at, mark, length) == 0) {
        return true;
      }
    }
  }
  return false;
}

// Every text between `quote` characters (a doubled quote inside stays part
// of the text) becomes "***".
std::string MaskQuoted(std::string_view text, char quote) {
  // Worked example: name='ab''c' x becomes name='***' x, since the doubled quote is skipped as
  // part of the text. An unclosed quote masks everything after it and adds no closing quote.
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    char c = text[at++];
    out += c;
    if (c != quote) {
      continue;
    }
    while (at < text.size()) {
      if (text[at] == quote && at + 1 < text.size() && text[at + 1] == quote) {
        at += 2;
        continue;
      }
      if (text[at] == quote) {
        break;
      }
      ++at;
    }
    out += "***";
    if (at < text.size()) {
      out += quote;
      ++at;
    }
  }
  return out;
}

// SQLite's error text for a statement that holds a secret may quote a piece
// of it.
std::string ErrorLogText(const char *sql, const char *error) {
  if (error == nullptr) {
    return "";
  }
  if (sql == nullptr || !HoldsSecret(sql)) {
    return error;
  }
  // Error texts are masked for both quote characters, because SQLite may quote a value or a name
  // with either; the statement itself is masked only for single quotes.
  return MaskQuoted(MaskQuoted(error, '\''), '"');
}

}  // namespace

void confbkp_message(int level, const char *format, ...) {
  // Levels 2 and above are dropped; every other level goes to syslog as LOG_ERR, so the level-3
  // messages of this module never reach the log.
  if (level >= 2 || format == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  vsyslog(LOG_ERR, format, args);
  va_end(args);
}

// Statements without a secret mark come back verbatim; the rest come back with every single-quoted
// literal replaced by ***.
std::string ConfBkpSqlLogText(const char *szSql) {
  if (szSql == nullptr) {
    return "(null)";
  }
  if (!HoldsSecret(szSql)) {
    return szSql;
  }
  return MaskQuoted(szSql, '\'');
}

// ---- accessors ---------------------------------------------------------------

int ConfBkpIsOverwrite(const _tag_korr_confbkp *pConfBkp) {
  return pConfBkp != nullptr ? pConfBkp->overwrite : 0;
}

int ConfBkpHasDb(const _tag_korr_confbkp *pConfBkp) {
  return pConfBkp != nullptr && pConfBkp->db != nullptr ? 1 : 0;
}

// Yields 1 only when sqlite_master lists exactly one table of that name. A null argument, a failed
// allocation or a failed query (a handle without db among them) all give 0.
int ConfBkpDBHasTable(_tag_korr_confbkp *pConfBkp, const char *szTable) {
  if (pConfBkp == nullptr || szTable == nullptr) {
    return 0;
  }
  char *sql =
      SQLCmdAlloc("SELECT name FROM sqlite_master WHERE type='table' AND name='%q'", szTable);
  if (sql == nullptr) {
    return 0;
  }
  ConfBkpDBResultSet result{};
  int found = 0;
  if (ConfBkpDBQuery(pConfBkp, sql, &result) != 0) {
    confbkp_message(0, "%s:%d Failed to query database, SQL command=[%s].", kSource, __LINE__,
                    ConfBkpSqlLogText(sql).c_str());
  } else {
    found = result.nRow == 1 ? 1 : 0;
  }
  // Freeing is harmless after a failed query, since the table is still null then.
  ConfBkpDBResultFree(result.table);
  SQLCmdFree(sql);
  return found;
}

int ConfBkpIsRstService(const _tag_korr_confbkp *pConfBkp, const char *szService) {
  if (pConfBkp == nullptr || pConfBkp->pRstServiceList == nullptr || szService == nullptr) {
    return 0;
  }
  // Membership test against the list that ServiceListAlloc built for the restore; a handle with no
  // list chooses no service.
  return KLIBCSzListFind(pConfBkp->pRstServiceList, szService) >= 0 ? 1 : 0;
}

const char *ConfBkpOpUserGet(const _tag_korr_confbkp *pConfBkp) {
  return pConfBkp != nullptr ? pConfBkp->szOpUserName : nullptr;
}

const char *ConfBkpDirPathGet(const _tag_korr_confbkp *pConfBkp) {
  return pConfBkp != nullptr ? pConfBkp->szDirPath : nullptr;
}

KLIBSZLIST *ConfBkpUserNameListGet(const _tag_korr_confbkp *pConfBkp) {
  return pConfBkp != nullptr ? pConfBkp->pUserNameList : nullptr;
}

KLIBSZLIST *ConfBkpGroupNameListGet(const _tag_korr_confbkp *pConfBkp) {
  return pConfBkp != nullptr ? pConfBkp->pGroupNameList : nullptr;
}

// Hands out the handle's own array without a copy; KORRConfbkpClose frees it, so callers must not.
int ConfBkpUserIdArrayGet(const _tag_korr_confbkp *pConfBkp, int **prgUid, int *pnUser) {
  if (pConfBkp == nullptr || prgUid == nullptr || pnUser == nullptr) {
    return -1;
  }
  *prgUid = pConfBkp->rgUid;
  *pnUser = pConfBkp->nUser;
  return 0;
}

int ConfBkpGroupIdArrayGet(const _tag_korr_confbkp *pConfBkp, int **prgGid, int *pnGroup) {
  if (pConfBkp == nullptr || prgGid == nullptr || pnGroup == nullptr) {
    return -1;
  }
  *prgGid = pConfBkp->rgGid;
  *pnGroup = pConfBkp->nGroup;
  return 0;
}

// Falls back to the given name when there is no hash or no entry, so the result is null only when
// the name is null.
static const char *RenameGet(const KLIBSZHASH *hash, const char *name) {
  if (hash == nullptr || name == nullptr) {
    return name;
  }
  const char *renamed = KLIBCSzHashGetValue(hash, name);
  return renamed != nullptr ? renamed : name;
}

const char *ConfBkpRestoreUserRenameGet(const _tag_korr_confbkp *pConfBkp, const char *szName) {
  return RenameGet(pConfBkp != nullptr ? pConfBkp->pUserRenameHash : nullptr, szName);
}

const char *ConfBkpRestoreGroupRenameGet(const _tag_korr_confbkp *pConfBkp, const char *szName) {
  return RenameGet(pConfBkp != nullptr ? pConfBkp->pGroupRenameHash : nullptr, szName);
}

// Fails until both the user name list and rgUserApp have been filled.
int ConfBkpUserOldAppPrivListGet(const _tag_korr_confbkp *pConfBkp, KLIBSZLIST **ppList,
                                 int **prgApp) {
  if (pConfBkp == nullptr || ppList == nullptr || prgApp == nullptr ||
      pConfBkp->pUserNameList == nullptr || pConfBkp->rgUserApp == nullptr) {
    return -1;
  }
  *ppList = pConfBkp->pUserNameList;
  *prgApp = pConfBkp->rgUserApp;
  return 0;
}

// After ConfBkpGetNextFd this descriptor is positioned at the start of the current version-1
// section; without a handle it is -1.
int ConfBkpV1fdGet(const _tag_korr_confbkp *pConfBkp) {
  return pConfBkp != nullptr ? pConfBkp->v1fdHandle : -1;
}

int ConfBkpV1VersionGet(const _tag_korr_confbkp *pConfBkp) {
  return pConfBkp != nullptr ? pConfBkp->v1Version : 0;
}

// ---- SQL helpers ---------------------------------------------------------------

char *SQLCmdAlloc(const char *szFormat, ...) {
  if (szFormat == nullptr) {
    return nullptr;
  }
  va_list args;
  va_start(args, szFormat);
  // sqlite3_vmprintf lets %q double the quotes inside an argument; the result must be released
  // with SQLCmdFree, not free.
  char *cmd = sqlite3_vmprintf(szFormat, args);
  va_end(args);
  return cmd;
}

void SQLCmdFree(char *szCmd) {
  sqlite3_free(szCmd);
}

namespace {

// A query's result in the layout sqlite3_get_table gives (the column names,
// then each row's values as text, NULL for NULL), gathered under the caps
// of an uploaded store: at most kConfBkpMaxQueryRows rows and
// kConfBkpMaxQueryBytes of text. The table is one allocation whose first
// slot (before the one handed out) holds the number of cells.
class TableBuilder {
 public:
  // SQLITE_OK, or the failure's code with its text in *error.
  int Run(sqlite3 *db, const char *sql, std::string *error) {
    // Each statement of sql is prepared in turn and rest advances to its tail, so the rows of
    // every statement land in one table.
    const char *rest = sql;
    while (rest != nullptr && *rest != '\0') {
      sqlite3_stmt *raw = nullptr;
      int rc = sqlite3_prepare_v2(db, rest, -1, &raw, &rest);
      std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> statement(raw, sqlite3_finalize);
      if (rc != SQLITE_OK) {
        *error = sqlite3_errmsg(db);
        return rc;
      }
      // sqlite3_prepare_v2 gives a null statement and SQLITE_OK for such text.
      if (!statement)
        continue;  // white space or a comment
      while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        // A refused row ends the whole query as SQLITE_TOOBIG, with the reason in *error.
        if (!AddRow(statement.get(), error))
          return SQLITE_TOOBIG;
      }
      if (rc != SQLITE_DONE) {
        *error = sqlite3_errmsg(db);
        return rc;
      }
    }
    return SQLITE_OK;
  }

  // Hands the table over in sqlite3_get_table's shape.
  bool Take(ConfBkpDBResultSet *result) {
    // Block layout: one hidden slot holding the cell count, then one pointer per cell, then the
    // copied text. For one column and two rows that is 3 cells, so 4 slots (32 bytes with 8-byte
    // pointers) precede the text.
    size_t pointers = (cells_.size() + 1) * sizeof(char *);
    auto *block = static_cast<char **>(malloc(pointers + text_.size()));
    if (block == nullptr)
      return false;
    char *text = reinterpret_cast<char *>(block) + pointers;
    memcpy(text, text_.data(), text_.size());
    // The count is kept as a pointer-sized integer in the hidden slot; ConfBkpDBResultFree only
    // needs the block's start.
    block[0] = reinterpret_cast<char *>(static_cast<uintptr_t>(cells_.size()));
    for (size_t i = 0; i < cells_.size(); ++i)
      block[i + 1] = cells_[i] == kNull ? nullptr : text + cells_[i];
    result->table = block + 1;
    result->nRow = rows_;
    result->nColumn = columns_;
    return true;
  }

 private:
  // Sentinel offset for a NULL cell; no real offset into text_ can reach it.
  static constexpr size_t kNull = static_cast<size_t>(-1);

  void AddText(const char *value, size_t length) {
    if (value == nullptr) {
      cells_.push_back(kNull);
      return;
    }
    cells_.push_back(text_.size());
    text_.append(value, length);
    text_.push_back('\0');
  }

  bool AddRow(sqlite3_stmt *statement, std::string *error) {
    int count = sqlite3_column_count(statement);
    // Column names are recorded only before the first row, so a query with no rows gives nRow 0,
    // nColumn 0 and no names.
    if (rows_ == 0 && columns_ == 0) {
      columns_ = count;
      for (int i = 0; i < count; ++i) {
        const char *name = sqlite3_column_name(statement, i);
        AddText(name != nullptr ? name : "", name != nullptr ? strlen(name) : 0);
      }
    }
    // A row whose column count differs, as from a later statement of the same text, is refused.
    // Checking before the add keeps the table at most kConfBkpMaxQueryRows rows.
    if (count != columns_ || rows_ >= kConfBkpMaxQueryRows) {
      *error = "result above the row limit";
      return false;
    }
    for (int i = 0; i < count; ++i) {
      const auto *value = reinterpret_cast<const char *>(sqlite3_column_text(statement, i));
      AddText(value,
              value != nullptr ? static_cast<size_t>(sqlite3_column_bytes(statement, i)) : 0);
    }
    ++rows_;
    // The cap counts the text and the pointer slots. The row that crosses it fails the whole query
    // rather than being cut off.
    if (text_.size() + cells_.size() * sizeof(char *) > kConfBkpMaxQueryBytes) {
      *error = "result above the size limit";
      return false;
    }
    return true;
  }

  std::vector<size_t> cells_;  // offsets into text_, kNull for NULL
  std::string text_;
  int rows_ = 0;
  int columns_ = 0;
};

}  // namespace

int ConfBkpDBQuery(_tag_korr_confbkp *pConfBkp, const char *szSql, ConfBkpDBResultSet *pResult) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(pConfBkp->db != nullptr, "((void *)0) != pConfBkp->db", -1);
  CONFBKP_ARG_CHECK(szSql != nullptr, "((void *)0) != szSql", -1);
  CONFBKP_ARG_CHECK(pResult != nullptr, "((void *)0) != pResult", -1);
  *pResult = ConfBkpDBResultSet{};
  std::string error;
  int rc = SQLITE_NOMEM;
  // Growth of the builder's vector or string may throw; that is reported as SQLITE_NOMEM rather
  // than escaping into C callers.
  try {
    TableBuilder builder;
    rc = builder.Run(pConfBkp->db, szSql, &error);
    if (rc == SQLITE_OK && !builder.Take(pResult))
      rc = SQLITE_NOMEM;
  } catch (const std::bad_alloc &) {
    rc = SQLITE_NOMEM;
  }
  if (rc != SQLITE_OK) {
    // Logged at level 3, which confbkp_message drops; the caller sees only -1.
    confbkp_message(3, "%s:%d Can't select database: %s %s\n", kSource, __LINE__,
                    ConfBkpSqlLogText(szSql).c_str(),
                    ErrorLogText(szSql, error.empty() ? nullptr : error.c_str()).c_str());
    return -1;
  }
  return 0;
}

// Rows are 1-based because row 0 holds the column names. E.g. with columns key and value, row 1's
// value is table[1*2+1] = table[3]. Yields nullptr for an unknown column, a row out of range or a
// NULL cell.
char *ConfBkpDBGetValue(char **table, int nRow, int nColumn, int row, const char *szName) {
  if (table == nullptr || szName == nullptr || nRow <= 0 || nColumn <= 0 || row <= 0 ||
      row > nRow) {
    return nullptr;
  }
  for (int column = 0; column < nColumn; ++column) {
    if (table[column] != nullptr && strcmp(table[column], szName) == 0) {
      return table[row * nColumn + column];
    }
  }
  return nullptr;
}

void ConfBkpDBResultFree(char **table) {
  if (table != nullptr) {
    // Steps back to the hidden count slot, the start of the single allocation.
    free(table - 1);  // the block TableBuilder::Take made
  }
}

int ConfBkpForEachKeyRow(_tag_korr_confbkp *pConfBkp, const char *szTable, const char *szKeyPrefix,
                         const ConfBkpKeyRowRead &how, const ConfBkpKeyRowFunc &funcRow) {
  CONFBKP_ARG_CHECK(szTable != nullptr, "((void *)0) != szTable", -1);
  CONFBKP_ARG_CHECK(how.szSource != nullptr, "((void *)0) != how.szSource", -1);
  CONFBKP_ARG_CHECK(funcRow, "NULL != funcRow", -1);
  // The prefix is matched with LIKE, so it matches without regard to ASCII case, and any % or _ in
  // it acts as a wildcard.
  char *szCmd = szKeyPrefix != nullptr
                    ? SQLCmdAlloc("SELECT * FROM '%q' WHERE key LIKE '%q%%';", szTable, szKeyPrefix)
                    : SQLCmdAlloc("SELECT * FROM '%q';", szTable);
  ConfBkpDBResultSet result{};
  if (szCmd == nullptr || ConfBkpDBQuery(pConfBkp, szCmd, &result) != 0) {
    // With missingTableIsEmpty, any query failure counts as an empty table and returns 0 without
    // logging, not only a missing table.
    if (!how.missingTableIsEmpty) {
      confbkp_message(0, "%s:%d Failed to query database, SQL command=[%s].", how.szSource,
                      __LINE__, szCmd != nullptr ? szCmd : "");
    }
    SQLCmdFree(szCmd);
    ConfBkpDBResultFree(result.table);
    return how.missingTableIsEmpty ? 0 : -1;
  }
  SQLCmdFree(szCmd);
  int ret = 0;
  // Stops at the first bad row or the first false from funcRow; rows before it have already been
  // handed over.
  for (int row = 1; ret == 0 && row <= result.nRow; ++row) {
    const char *key = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "key");
    const char *value = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "value");
    if (key == nullptr || value == nullptr) {
      // szValueMask replaces the value in the log, so a secret value is not written out.
      const char *shown = value == nullptr             ? "(null)"
                          : how.szValueMask != nullptr ? how.szValueMask
                                                       : value;
      confbkp_message(0,
                      how.bracketed ? "%s:%d Got a bad key [%s], value [%s]"
                                    : "%s:%d Got a bad key %s & value %s",
                      how.szSource, __LINE__, key != nullptr ? key : "(null)", shown);
      ret = -1;
    } else if (!funcRow(key, value)) {
      ret = -1;
    }
  }
  ConfBkpDBResultFree(result.table);
  return ret;
}

int SQLCmdExec(_tag_korr_confbkp *pConfBkp, const char *szSql, char **ppszErr) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(pConfBkp->db != nullptr, "((void *)0) != pConfBkp->db", -1);
  CONFBKP_ARG_CHECK(szSql != nullptr, "((void *)0) != szSql", -1);
  char *error = nullptr;
  // sqlite3_exec runs every statement in szSql and stops at the first that fails.
  int rc = sqlite3_exec(pConfBkp->db, szSql, nullptr, nullptr, &error);
  if (rc == SQLITE_OK) {
    sqlite3_free(error);
    return 0;
  }
  confbkp_message(0, "%s:%d sql exec [%s] failed, %s", kSource, __LINE__,
                  ConfBkpSqlLogText(szSql).c_str(), ErrorLogText(szSql, error).c_str());
  // The caller then owns the error text and must release it with sqlite3_free.
  if (ppszErr != nullptr) {
    *ppszErr = error;
  } else {
    sqlite3_free(error);
  }
  // The negated SQLite code, e.g. SQLITE_CONSTRAINT (19) comes back as -19.
  return -rc;
}

// The node made here is an empty head; SQLCmdListExec starts at its pNext.
SQLCmdList *SQLCmdListAlloc(void) {
  return static_cast<SQLCmdList *>(calloc(1, sizeof(SQLCmdList)));
}

SQLCmdList *SQLCmdListPush(SQLCmdList *pHead, const char *szFormat, ...) {
  CONFBKP_ARG_CHECK(pHead != nullptr, "((void *)0) != pHead", nullptr);
  CONFBKP_ARG_CHECK(szFormat != nullptr, "((void *)0) != szFormat", nullptr);
  va_list args;
  va_start(args, szFormat);
  char *cmd = sqlite3_vmprintf(szFormat, args);
  va_end(args);
  if (cmd == nullptr) {
    confbkp_message(0, "%s:%d sqlite3_vmprintf() failed, err=[%d/%m]", kSource, __LINE__, errno);
    return nullptr;
  }
  auto *node = static_cast<SQLCmdList *>(calloc(1, sizeof(SQLCmdList)));
  if (node == nullptr) {
    confbkp_message(0, "%s:%d calloc() failed, err=[%d/%m]", kSource, __LINE__, errno);
    sqlite3_free(cmd);
    return nullptr;
  }
  node->szCmd = cmd;
  // Each push walks to the tail, so the commands run in the order they were pushed.
  SQLCmdList *last = pHead;
  while (last->pNext != nullptr) {
    last = last->pNext;
  }
  last->pNext = node;
  // Returns the new node; on failure it returns nullptr and the list is left unchanged.
  return node;
}

int SQLCmdListExec(_tag_korr_confbkp *pConfBkp, SQLCmdList *pHead) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(pConfBkp->db != nullptr, "((void *)0) != pConfBkp->db", -1);
  CONFBKP_ARG_CHECK(pHead != nullptr, "((void *)0) != pHead", -1);
  // Stops at the first failing command; the ones before it stay applied in the handle's open
  // transaction.
  for (SQLCmdList *node = pHead->pNext; node != nullptr; node = node->pNext) {
    if (node->szCmd == nullptr) {
      confbkp_message(0, "%s:%d sqlite cmd not found!", kSource, __LINE__);
      // A node without a command is logged and skipped rather than failing the list.
      continue;
    }
    char *error = nullptr;
    if (sqlite3_exec(pConfBkp->db, node->szCmd, nullptr, nullptr, &error) != SQLITE_OK) {
      confbkp_message(0, "%s:%d Cann't exec cmd: %s %s\n", kSource, __LINE__,
                      ConfBkpSqlLogText(node->szCmd).c_str(),
                      ErrorLogText(node->szCmd, error).c_str());
      sqlite3_free(error);
      return -1;
    }
    sqlite3_free(error);
  }
  return 0;
}

// Frees the head node as well; a null szCmd is fine for sqlite3_free.
void SQLCmdListFree(SQLCmdList *pHead) {
  while (pHead != nullptr) {
    SQLCmdList *next = pHead->pNext;
    sqlite3_free(pHead->szCmd);
    free(pHead);
    pHead = next;
  }
}

// Returns the number of rows whose key starts with szKeyPrefix (0 when the service has none). A
// bad argument or a failed query, a missing table among them, gives -1.
int KORRConfbkpServIsBkpCheck(_tag_korr_confbkp *pConfBkp, const char *szTable,
                              const char *szKeyPrefix) {
  if (pConfBkp == nullptr || szTable == nullptr || szKeyPrefix == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  char *sql = SQLCmdAlloc("SELECT * FROM '%q' WHERE key LIKE '%q%%';", szTable, szKeyPrefix);
  if (sql == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  ConfBkpDBResultSet result{};
  int rows = -1;
  if (ConfBkpDBQuery(pConfBkp, sql, &result) != 0) {
    confbkp_message(0, "%s:%d Failed to query database, SQL command=[%s].", kSource, __LINE__,
                    ConfBkpSqlLogText(sql).c_str());
  } else {
    rows = result.nRow;
  }
  ConfBkpDBResultFree(result.table);
  SQLCmdFree(sql);
  return rows;
}
