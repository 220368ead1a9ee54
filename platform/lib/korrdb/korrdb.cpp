// The database library over SQLite files.
#include "korrdb/korrdb.h"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

// error keeps the last failure's message and is emptied by each success, so KORRDBErrorGet gives
// "" after a successful call.
struct korrdb_conn {
  sqlite3 *handle = nullptr;
  std::string error;
};

// An empty optional stands for SQL NULL, which keeps a NULL column apart from an empty text.
struct korrdb_row {
  std::vector<std::optional<std::string>> fields;
};

struct korrdb_result {
  std::vector<korrdb_row> rows;
  // Index of the row that KORRDBFetchRow hands out next.
  size_t next = 0;
};

namespace {

// sqlite3_exec runs every statement in sql. Its own message is preferred, with the connection's
// message as the fallback.
int RunPlain(KORRDB *db, const char *sql) {
  char *message = nullptr;
  if (sqlite3_exec(db->handle, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    db->error = message != nullptr ? message : sqlite3_errmsg(db->handle);
    sqlite3_free(message);
    return -1;
  }
  db->error.clear();
  return 0;
}

}  // namespace

extern "C" {

KORRDB *KORRDBConnect(const char *, const char *, const char *, const char *path) {
  if (path == nullptr) {
    return nullptr;
  }
  sqlite3 *handle = nullptr;
  // Without SQLITE_OPEN_CREATE, a missing file fails instead of being made. The handle is closed
  // on failure too, since SQLite may return one even then.
  if (sqlite3_open_v2(path, &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return nullptr;
  }
  // Another process may hold the file for a moment (a hook and the file
  // browser at once).
  sqlite3_busy_timeout(handle, 5000);
  auto *db = new korrdb_conn;
  db->handle = handle;
  return db;
}

int KORRDBExecute(KORRDB *db, const char *sql, KORRDB_RESULT **result) {
  if (result != nullptr) {
    *result = nullptr;
  }
  if (db == nullptr || sql == nullptr) {
    return -1;
  }
  sqlite3_stmt *statement = nullptr;
  const char *rest = nullptr;
  // Only the first statement of sql is prepared and run; any text after it is not executed.
  if (sqlite3_prepare_v2(db->handle, sql, -1, &statement, &rest) != SQLITE_OK) {
    db->error = sqlite3_errmsg(db->handle);
    return -1;
  }
  auto *rows = new korrdb_result;
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    korrdb_row row;
    int columns = sqlite3_column_count(statement);
    for (int i = 0; i < columns; ++i) {
      // Column bytes are read after column text so the length is that of the text; copying by
      // length keeps embedded NUL bytes.
      const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, i));
      if (text == nullptr) {
        row.fields.emplace_back(std::nullopt);
      } else {
        row.fields.emplace_back(std::string(text, sqlite3_column_bytes(statement, i)));
      }
    }
    rows->rows.push_back(std::move(row));
  }
  // A failure part way through drops the rows read so far, and *result stays null.
  if (step != SQLITE_DONE) {
    db->error = sqlite3_errmsg(db->handle);
    sqlite3_finalize(statement);
    delete rows;
    return -1;
  }
  sqlite3_finalize(statement);
  db->error.clear();
  if (result != nullptr) {
    *result = rows;
  } else {
    delete rows;
  }
  return 0;
}

const char *KORRDBErrorGet(KORRDB *db) {
  return db != nullptr ? db->error.c_str() : "";
}

int KORRDBNumRows(KORRDB_RESULT *result) {
  return result != nullptr ? static_cast<int>(result->rows.size()) : 0;
}

// The row handed out points into the result and lasts until KORRDBFreeResult.
int KORRDBFetchRow(KORRDB_RESULT *result, KORRDB_ROW *row) {
  if (result == nullptr || row == nullptr || result->next >= result->rows.size()) {
    return -1;
  }
  *row = &result->rows[result->next++];
  return 0;
}

const char *KORRDBFetchField(KORRDB_RESULT *, KORRDB_ROW row, int column) {
  if (row == nullptr || column < 0 || static_cast<size_t>(column) >= row->fields.size() ||
      !row->fields[column]) {
    return nullptr;
  }
  return row->fields[column]->c_str();
}

int KORRDBTransBegin(KORRDB *db) {
  return db != nullptr ? RunPlain(db, "BEGIN;") : -1;
}

int KORRDBTransCommit(KORRDB *db) {
  return db != nullptr ? RunPlain(db, "COMMIT;") : -1;
}

void KORRDBFreeResult(KORRDB_RESULT *result) {
  delete result;
}

void KORRDBClose(KORRDB *db) {
  if (db != nullptr) {
    sqlite3_close(db->handle);
    delete db;
  }
}

}  // extern "C"
