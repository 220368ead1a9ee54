// Reading small SQLite files that come from a destination. Such a file is
// outside input: it is opened read-only and immutable (no journal, no
// locks, nothing written beside it), in defensive mode, with extensions,
// triggers and views off and its schema untrusted, so that SQL stored in
// the file (a view or trigger under an expected name, a function in the
// schema) runs nothing; a view where a table is expected is an error.
#include <sqlite3.h>
#include <syslog.h>

#include <cctype>
#include <cstdarg>
#include <memory>

#include "bkptask/bkptask.h"
#include "bkptask_internal.h"

namespace KORR::Backup {
namespace {

// "file:" URI of a path: every byte but unreserved ones and "/" escaped.
std::string FileUri(const std::string &path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri + "?immutable=1";
}

struct SqlFree {
  void operator()(char *text) const { sqlite3_free(text); }
};
struct StatementFinalize {
  void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};

// At most this many bytes of a text or query, and rows of a table: the
// file is small, and one of another size is not the index it claims.
constexpr int kLengthLimit = 1 << 20;
constexpr size_t kRowLimit = 1000000;

}  // namespace

std::string SmallSqliteTable::getValue(size_t row, const std::string &column) const {
  if (row >= rows_.size())
    return {};
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] == column)
      return rows_[row][i];
  }
  return {};
}

SmallSqliteDb::SmallSqliteDb() = default;

SmallSqliteDb::~SmallSqliteDb() {
  sqlite3_close_v2(db_);
}

bool SmallSqliteDb::open(const std::string &path) {
  return internal::AtEdge(false, [&] {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(FileUri(path).c_str(), &db,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
      // Each setting must take: a library that refuses one is not used.
      const int settings[][2] = {
          {SQLITE_DBCONFIG_DEFENSIVE, 1},      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
          {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0}, {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
          {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}, {SQLITE_DBCONFIG_ENABLE_FKEY, 0},
      };
      for (const auto &setting : settings) {
        int now = -1;
        if (sqlite3_db_config(db, setting[0], setting[1], &now) != SQLITE_OK || now != setting[1])
          rc = SQLITE_ERROR;
      }
      sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kLengthLimit);
      sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kLengthLimit);
      sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    }
    if (rc != SQLITE_OK) {
      syslog(LOG_ERR, "%s:%d sqlite open [%s] failed: %s", __FILE__, __LINE__, path.c_str(),
             db != nullptr ? sqlite3_errmsg(db) : "out of memory");
      sqlite3_close_v2(db);
      return false;
    }
    db_ = db;
    return true;
  });
}

bool SmallSqliteDb::getTable(SmallSqliteTable &table, const char *format, ...) {
  if (db_ == nullptr)
    return false;
  va_list args;
  va_start(args, format);
  std::unique_ptr<char, SqlFree> query(sqlite3_vmprintf(format, args));
  va_end(args);
  return internal::AtEdge(false, [&] {
    if (query == nullptr)
      return false;
    sqlite3_stmt *raw = nullptr;
    const char *rest = nullptr;
    if (sqlite3_prepare_v2(db_, query.get(), -1, &raw, &rest) != SQLITE_OK) {
      syslog(LOG_ERR, "%s:%d sqlite query failed: %s", __FILE__, __LINE__, sqlite3_errmsg(db_));
      return false;
    }
    std::unique_ptr<sqlite3_stmt, StatementFinalize> statement(raw);
    // One statement that only reads.
    if (statement == nullptr || !sqlite3_stmt_readonly(statement.get()))
      return false;
    for (; rest != nullptr && *rest != '\0'; ++rest) {
      if (!isspace(static_cast<unsigned char>(*rest)))
        return false;
    }
    SmallSqliteTable found;
    const int columns = sqlite3_column_count(statement.get());
    for (int i = 0; i < columns; ++i) {
      const char *name = sqlite3_column_name(statement.get(), i);
      found.columns_.push_back(name != nullptr ? name : "");
    }
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
      if (found.rows_.size() >= kRowLimit)
        return false;
      std::vector<std::string> row;
      for (int i = 0; i < columns; ++i) {
        const unsigned char *text = sqlite3_column_text(statement.get(), i);
        int size = sqlite3_column_bytes(statement.get(), i);
        row.emplace_back(text != nullptr ? reinterpret_cast<const char *>(text) : "",
                         text != nullptr ? static_cast<size_t>(size) : 0);
      }
      found.rows_.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
      syslog(LOG_ERR, "%s:%d sqlite query failed: %s", __FILE__, __LINE__, sqlite3_errmsg(db_));
      return false;
    }
    table = std::move(found);
    return true;
  });
}

}  // namespace KORR::Backup
