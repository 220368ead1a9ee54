// The store handle's SQL helpers, accessors, log masking and the small
// name, list and string helpers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "confbkp/confbkp.h"
#include "confbkp_test_util.h"
#include "korr/error.h"
#include "korr/szhash.h"
#include "korr/testing/sandbox.h"

namespace {

using confbkp_test::Handle;
using confbkp_test::Items;
using confbkp_test::MakeList;
using korr::testing::MakeDirs;
using korr::testing::SyslogListener;

// Tests the store handle of the configuration backup: opening an SQLite store and querying it into
// a result table read by row and column name. It also covers single statements and batches, the
// masking of secrets in logged SQL, and the key/value row loop the settings readers share. Further
// tests cover the handle accessors and the name, service-list, string and port helpers. The Store
// fixture builds a small store file with MakeStore before each test and opens it through
// KORRConfbkpOpen. Column reads a store file back with plain SQLite after the handle is closed, so
// committed rows can be checked apart from the handle.
void MakeStore(const std::string &path, const char *sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Rows of a query on a store file, read after the handle was closed.
std::vector<std::string> Column(const std::string &path, const char *sql) {
  sqlite3 *db = nullptr;
  std::vector<std::string> values;
  // A file that cannot be opened gives an empty list rather than a failure.
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    return values;
  }
  sqlite3_stmt *statement = nullptr;
  // A statement that fails to prepare yields no rows; finalizing the null statement then is
  // harmless in SQLite.
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // Only the first column is read, as text.
      values.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return values;
}

class Store : public korr::testing::SandboxTest {
 protected:
  // Each test starts with three config rows, one of them with a NULL value, and an empty table t
  // with a single column a for the batch and exec tests.
  void SetUp() override {
    SandboxTest::SetUp();
    MakeDirs("/tmp/bkp");
    MakeStore(db_,
              "CREATE TABLE confbkp_config_tb (key TEXT, value TEXT);"
              "INSERT INTO confbkp_config_tb VALUES('FTP_port','21');"
              "INSERT INTO confbkp_config_tb VALUES('FTP_isEnableFTP','1');"
              "INSERT INTO confbkp_config_tb VALUES('NFS_ReadSize',NULL);"
              "CREATE TABLE t (a TEXT);");
  }
  Handle Open() { return Handle(KORRConfbkpOpen("/tmp/bkp", db_.c_str())); }
  const std::string db_ = "/tmp/bkp/_Korr_ConfBkp.db";
};

TEST_F(Store, QueryValuesByRowAndColumnName) {
  Handle handle = Open();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->openRet, 0);
  ConfBkpDBResultSet result{};
  // The result is a flat table whose row 0 holds the column names, so nRow counts data rows only:
  // 3 here, with 2 columns.
  ASSERT_EQ(ConfBkpDBQuery(handle.get(), "SELECT key, value FROM confbkp_config_tb;", &result), 0);
  ASSERT_EQ(result.nRow, 3);
  ASSERT_EQ(result.nColumn, 2);
  struct Case {
    int row;
    const char *name;
    const char *expected;  // nullptr: no value
  } cases[] = {
      {1, "key", "FTP_port"},  // row 1 is the first data row, never the names
      {1, "value", "21"},      {3, "key", "NFS_ReadSize"}, {3, "value", nullptr},  // SQL NULL
      {0, "key", nullptr},     {4, "key", nullptr},        {1, "Key", nullptr},    // exact names
      {1, "missing", nullptr}, {-1, "key", nullptr},
  };
  for (const Case &c : cases) {
    // Values are found by exact column name within rows 1 to nRow; any other row, an unknown name
    // or a SQL NULL gives null.
    const char *value = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, c.row, c.name);
    if (c.expected == nullptr) {
      EXPECT_EQ(value, nullptr) << c.row << " " << c.name;
    } else {
      EXPECT_STREQ(value, c.expected) << c.row << " " << c.name;
    }
  }
  // A null table, zero rows or zero columns each give null.
  EXPECT_EQ(ConfBkpDBGetValue(nullptr, 3, 2, 1, "key"), nullptr);
  EXPECT_EQ(ConfBkpDBGetValue(result.table, 0, 2, 1, "key"), nullptr);
  EXPECT_EQ(ConfBkpDBGetValue(result.table, 3, 0, 1, "key"), nullptr);
  ConfBkpDBResultFree(result.table);
  // Freeing null is allowed.
  ConfBkpDBResultFree(nullptr);

  ConfBkpDBResultSet bad{};
  SyslogListener log;
  EXPECT_EQ(ConfBkpDBQuery(handle.get(), "SELECT * FROM nowhere;", &bad), -1);
  EXPECT_TRUE(log.Records().empty());  // its message is a level-3 line
}

TEST_F(Store, TablesAndKeyPrefixes) {
  Handle handle = Open();
  // Answers 1 or 0.
  EXPECT_EQ(ConfBkpDBHasTable(handle.get(), "confbkp_config_tb"), 1);
  EXPECT_EQ(ConfBkpDBHasTable(handle.get(), "confbkp_vhost_tb"), 0);
  EXPECT_EQ(ConfBkpDBHasTable(handle.get(), "x' OR '1'='1"), 0);  // a name, never SQL
  // Counts the rows whose key starts with the prefix: FTP_port and FTP_isEnableFTP give 2, and no
  // SNMP_ key gives 0. A failed query gives -1 and logs the SQL with the table name quoted.
  EXPECT_EQ(KORRConfbkpServIsBkpCheck(handle.get(), "confbkp_config_tb", "FTP_"), 2);
  EXPECT_EQ(KORRConfbkpServIsBkpCheck(handle.get(), "confbkp_config_tb", "SNMP_"), 0);
  SyslogListener log;
  EXPECT_EQ(KORRConfbkpServIsBkpCheck(handle.get(), "nowhere", "FTP_"), -1);
  EXPECT_TRUE(log.Contains("Failed to query database, SQL command=[SELECT * FROM 'nowhere'"));
  // A null table is refused before any query, with its own log line.
  EXPECT_EQ(KORRConfbkpServIsBkpCheck(handle.get(), nullptr, "FTP_"), -1);
  EXPECT_TRUE(log.Contains("Paremeter error!"));

  // A handle on a folder without a store: every query fails as a bad argument.
  Handle empty(ConfBkpAllocV3("/tmp", nullptr, 0));
  ASSERT_NE(empty, nullptr);
  // With no store opened, HasDb is 0 and each query sets KLIBC_ERR_BAD_PARAMETERS and logs the
  // failed db check.
  EXPECT_EQ(ConfBkpHasDb(empty.get()), 0);
  EXPECT_EQ(ConfBkpDBHasTable(empty.get(), "confbkp_config_tb"), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_TRUE(log.Contains("Invaild Argument (((void *)0) != pConfBkp->db)=[0]"));
  EXPECT_EQ(SQLCmdExec(empty.get(), "SELECT 1;", nullptr), -1);
}

TEST_F(Store, BatchStopsAtTheFirstFailingCommand) {
  Handle handle = Open();
  // Commands are formatted with SQLite's %q quoting when pushed and run in push order. The first
  // failure stops the batch with -1, so "three" never runs, while "it's one", already run, is not
  // undone.
  SQLCmdList *batch = SQLCmdListAlloc();
  ASSERT_NE(batch, nullptr);
  ASSERT_NE(SQLCmdListPush(batch, "insert into t values('%q')", "it's one"), nullptr);
  ASSERT_NE(SQLCmdListPush(batch, "insert into nowhere values('%q')", "two"), nullptr);
  ASSERT_NE(SQLCmdListPush(batch, "insert into t values('%q')", "three"), nullptr);
  SyslogListener log;
  EXPECT_EQ(SQLCmdListExec(handle.get(), batch), -1);
  EXPECT_TRUE(log.Contains("Cann't exec cmd: insert into nowhere values('two') no such table"));
  SQLCmdListFree(batch);
  // Freeing null and pushing onto a null batch are both tolerated, the push returning null.
  SQLCmdListFree(nullptr);
  EXPECT_EQ(SQLCmdListPush(nullptr, "x"), nullptr);
  EXPECT_EQ(KORRConfbkpClose(handle.get()), 0);  // commits
  // Only the first insert reached the file, with its single quote restored.
  EXPECT_EQ(Column(db_, "SELECT a FROM t;"), std::vector<std::string>{"it's one"});
}

TEST_F(Store, ExecReportsTheNegatedResultAndItsErrorText) {
  Handle handle = Open();
  char *error = nullptr;
  // The result is the SQLite code negated, -SQLITE_ERROR here. The error text is allocated by
  // SQLite, so it is released with sqlite3_free.
  EXPECT_EQ(SQLCmdExec(handle.get(), "insert into nowhere values(1)", &error), -SQLITE_ERROR);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "no such table: nowhere");
  sqlite3_free(error);
  // %q doubles each single quote, so a'b becomes a''b inside the literal.
  char *cmd = SQLCmdAlloc("insert into t values('%q')", "a'b");
  ASSERT_NE(cmd, nullptr);
  EXPECT_STREQ(cmd, "insert into t values('a''b')");
  EXPECT_EQ(SQLCmdExec(handle.get(), cmd, nullptr), 0);
  SQLCmdFree(cmd);
  // A null handle gives -1 and KLIBC_ERR_BAD_PARAMETERS.
  EXPECT_EQ(SQLCmdExec(nullptr, "SELECT 1;", nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

// Statements holding hashes or scrambled passwords never reach the log as
// they stand.
TEST_F(Store, SecretsAreMaskedInLoggedStatements) {
  // In a user-table insert every quoted value is masked. In a config insert, key and value are
  // both masked when the key names a secret (Ad_passwd, LDAP_szPasswd, SNMP_V3Password) and kept
  // otherwise, as for FTP_port. A doubled quote stays inside one literal, and an unterminated
  // literal is masked to the end.
  struct Case {
    const char *sql;
    const char *logged;
  } cases[] = {
      {"insert into confbkp_user_tb values('alice','1026','100','d','m','$6$salt$hash','LM','NT')",
       "insert into confbkp_user_tb values('***','***','***','***','***','***','***','***')"},
      {"insert into confbkp_config_tb values('Ad_passwd','c2VjcmV0')",
       "insert into confbkp_config_tb values('***','***')"},
      {"insert into confbkp_config_tb values('LDAP_szPasswd','it''s')",
       "insert into confbkp_config_tb values('***','***')"},
      {"insert into confbkp_config_tb values('SNMP_V3Password','pw')",
       "insert into confbkp_config_tb values('***','***')"},
      {"insert into confbkp_config_tb values('FTP_port','21')",
       "insert into confbkp_config_tb values('FTP_port','21')"},
      {"insert into user_id_tb values('x", "insert into user_id_tb values('***"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ConfBkpSqlLogText(c.sql), c.logged) << c.sql;
  }
  Handle handle = Open();
  SyslogListener log;
  // The statement fails on the missing table, and the failure line carries only the masked text.
  EXPECT_LT(SQLCmdExec(handle.get(), cases[0].sql, nullptr), 0);  // no such table
  EXPECT_TRUE(log.Contains(std::string("sql exec [") + cases[0].logged + "] failed"));
  SQLCmdList *batch = SQLCmdListAlloc();
  // Three values into the two-column table make the batch fail, and that failure must also log
  // only masked text.
  SQLCmdListPush(batch, "insert into confbkp_config_tb values('%q','%q', 'x')", "Ad_passwd",
                 "c2VjcmV0");
  EXPECT_EQ(SQLCmdListExec(handle.get(), batch), -1);
  SQLCmdListFree(batch);
  // No record at all carries the hash or the encoded password.
  for (const std::string &record : log.Records()) {
    EXPECT_EQ(record.find("hash"), std::string::npos) << record;
    EXPECT_EQ(record.find("c2VjcmV0"), std::string::npos) << record;
  }
}

// The settings readers' shared row loop: rows in store order, the first
// failing row ends the read, and what it cannot read is logged under the
// reader's name with the value masked when asked.
TEST_F(Store, ForEachKeyRowStopsAtTheFirstFailingRowAndLogsIt) {
  Handle handle = Open();
  // Table map has a NULL key in its second row, between two good rows.
  ASSERT_EQ(SQLCmdExec(handle.get(),
                       "CREATE TABLE map (key TEXT, value TEXT);"
                       "INSERT INTO map VALUES('a','1');INSERT INTO map VALUES(NULL,'s3cret');"
                       "INSERT INTO map VALUES('b','2');",
                       nullptr),
            0);
  constexpr char kConfig[] = "confbkp_config_tb";
  // With a prefix only matching rows are read, in store order. A NULL key or value ends the read
  // with -1 after the rows before it, logged as "key & value" or, with bracketed, "[key], value
  // [value]"; szValueMask replaces the value in that line. A null prefix reads the whole table. A
  // missing table logs the query with its LIKE pattern (prefix plus %), unless missingTableIsEmpty
  // makes it an empty read returning 0.
  struct Case {
    const char *table;
    const char *prefix;
    ConfBkpKeyRowRead how;
    int ret;
    const char *rows;  // "key=value;" of each row handed over
    const char *line;  // nullptr: nothing is logged
  } cases[] = {
      {kConfig, "FTP_", {.szSource = "s/x"}, 0, "FTP_port=21;FTP_isEnableFTP=1;", nullptr},
      {kConfig, "NFS_", {.szSource = "s/x"}, -1, "", "Got a bad key NFS_ReadSize & value (null)"},
      {kConfig,
       "NFS_",
       {.szSource = "s/x", .bracketed = true},
       -1,
       "",
       "Got a bad key [NFS_ReadSize], value [(null)]"},
      {"map", nullptr, {.szSource = "s/x"}, -1, "a=1;", "Got a bad key (null) & value s3cret"},
      {"map",
       nullptr,
       {.szSource = "s/x", .szValueMask = "***"},
       -1,
       "a=1;",
       "Got a bad key (null) & value ***"},
      {"nowhere",
       "X_",
       {.szSource = "s/x"},
       -1,
       "",
       "Failed to query database, SQL command=[SELECT * FROM 'nowhere' WHERE key LIKE 'X_%';]."},
      {"nowhere", nullptr, {.szSource = "s/x", .missingTableIsEmpty = true}, 0, "", nullptr},
  };
  for (const Case &c : cases) {
    SyslogListener log;
    std::string rows;
    EXPECT_EQ(ConfBkpForEachKeyRow(handle.get(), c.table, c.prefix, c.how,
                                   [&rows](const char *key, const char *value) {
                                     rows += std::string(key) + "=" + value + ";";
                                     return true;
                                   }),
              c.ret)
        << c.table << " " << (c.line != nullptr ? c.line : "");
    EXPECT_EQ(rows, c.rows) << c.table;
    std::vector<std::string> records = log.Records();
    if (c.line == nullptr) {
      // records.front() is streamed only when the expectation fails, that is when records is not
      // empty.
      EXPECT_TRUE(records.empty()) << records.front();
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.line;
    size_t at = records[0].find(c.line);
    EXPECT_NE(at, std::string::npos) << records[0];
    EXPECT_LT(records[0].find("s/x:"), at) << records[0];  // led by the reader's name
  }

  // A row the row function refuses ends the read, logging nothing more.
  SyslogListener log;
  int calls = 0;
  // The row function returns false on its first call (++calls > 1 is false when calls becomes 1),
  // so the read ends there with -1.
  EXPECT_EQ(ConfBkpForEachKeyRow(handle.get(), kConfig, "FTP_", {.szSource = "s/x"},
                                 [&calls](const char *, const char *) { return ++calls > 1; }),
            -1);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(log.Records().empty());
}

TEST(StoreHandle, AccessorsOfAMissingHandleAndOfRenames) {
  // Every accessor accepts a null handle: flags give 0, lists and paths null, and the id getters
  // and V1fd -1. The rename lookups return the name they were given.
  EXPECT_EQ(ConfBkpIsOverwrite(nullptr), 0);
  EXPECT_EQ(ConfBkpHasDb(nullptr), 0);
  EXPECT_EQ(ConfBkpDBHasTable(nullptr, "t"), 0);
  EXPECT_EQ(ConfBkpIsRstService(nullptr, "user"), 0);
  EXPECT_EQ(ConfBkpOpUserGet(nullptr), nullptr);
  EXPECT_EQ(ConfBkpDirPathGet(nullptr), nullptr);
  EXPECT_EQ(ConfBkpUserNameListGet(nullptr), nullptr);
  EXPECT_EQ(ConfBkpGroupNameListGet(nullptr), nullptr);
  int *ids = nullptr;
  int count = 0;
  EXPECT_EQ(ConfBkpUserIdArrayGet(nullptr, &ids, &count), -1);
  EXPECT_EQ(ConfBkpGroupIdArrayGet(nullptr, &ids, &count), -1);
  KLIBSZLIST *names = nullptr;
  EXPECT_EQ(ConfBkpUserOldAppPrivListGet(nullptr, &names, &ids), -1);
  EXPECT_EQ(ConfBkpV1fdGet(nullptr), -1);
  EXPECT_EQ(ConfBkpV1VersionGet(nullptr), 0);
  EXPECT_STREQ(ConfBkpRestoreUserRenameGet(nullptr, "alice"), "alice");

  // Opening /tmp with no store path leaves both V1 descriptors at -1.
  _tag_korr_confbkp *handle = KORRConfbkpOpen("/tmp", nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->v1fdImport, -1);
  EXPECT_EQ(handle->v1fdHandle, -1);
  EXPECT_STREQ(ConfBkpRestoreUserRenameGet(handle, "alice"), "alice");  // no map yet
  // The rename maps are filled in directly; names absent from them come back unchanged.
  handle->pUserRenameHash = KLIBCSzHashAlloc(512);
  KLIBCSzHashSetValue(&handle->pUserRenameHash, "alice", "alice_1");
  handle->pGroupRenameHash = KLIBCSzHashAlloc(512);
  KLIBCSzHashSetValue(&handle->pGroupRenameHash, "staff", "staff_2");
  EXPECT_STREQ(ConfBkpRestoreUserRenameGet(handle, "alice"), "alice_1");
  EXPECT_STREQ(ConfBkpRestoreUserRenameGet(handle, "bob"), "bob");
  EXPECT_STREQ(ConfBkpRestoreGroupRenameGet(handle, "staff"), "staff_2");
  handle->pUserNameList = MakeList({"alice"}).release();
  // With a user list but no rgUserApp array the call fails. Once the array exists it succeeds and
  // hands back the handle's own list rather than a copy.
  EXPECT_EQ(ConfBkpUserOldAppPrivListGet(handle, &names, &ids), -1);  // no privilege words
  handle->rgUserApp = static_cast<int *>(calloc(1, sizeof(int)));
  EXPECT_EQ(ConfBkpUserOldAppPrivListGet(handle, &names, &ids), 0);
  EXPECT_EQ(names, handle->pUserNameList);
  EXPECT_EQ(KORRConfbkpClose(handle), 0);  // releases all of it (checked under ASan)
  // Close frees the handle's members and nulls them but leaves the handle struct itself to the
  // caller, hence the free below.
  EXPECT_EQ(handle->pUserRenameHash, nullptr);
  free(handle);
  EXPECT_EQ(KORRConfbkpClose(nullptr), -1);
}

TEST(ConfbkpMessage, OnlyLevelsBelowTwoAreWritten) {
  SyslogListener log;
  confbkp_message(3, "%s:%d progress", "f", 1);
  confbkp_message(2, "%s:%d progress", "f", 2);
  EXPECT_TRUE(log.Records().empty());
  confbkp_message(0, "%s:%d failure %s", "f", 3, "x");
  confbkp_message(1, "%s:%d warning", "f", 4);
  std::vector<std::string> records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  // Level 0 goes to the user facility at priority err: 1 × 8 + 3 = 11, the <11> checked below.
  EXPECT_NE(records[0].find("f:3 failure x"), std::string::npos);
  EXPECT_NE(records[0].find("<11>"), std::string::npos);  // user facility, error priority
  EXPECT_NE(records[1].find("f:4 warning"), std::string::npos);
}

TEST(NewName, FirstFreeSuffixWithinTheLengthLimit) {
  std::string name60(60, 'n');
  std::string name63(63, 'n');
  std::vector<std::string> taken60;
  for (int i = 1; i <= 999; ++i) {
    taken60.push_back(name60 + "_" + std::to_string(i));
  }
  std::vector<std::string> taken60_but_last(taken60.begin(), taken60.end() - 1);
  // size is the output buffer in bytes and max the length limit in characters, while a and b hold
  // taken names. The suffix is "_" plus the lowest free number, checked against both lists without
  // regard to case. name63_1 is 65 characters, too long for 64, while name60_999 is exactly 64.
  // bob_10 would be 6 characters over a limit of 5. "alice_" is 6 bytes plus a terminator in a
  // buffer of 7. "été" is 3 characters in 5 bytes, so été_1 has 5 characters.
  struct Case {
    std::string old_name;
    int size;
    int max;
    std::vector<std::string> a;
    std::vector<std::string> b;
    std::optional<std::string> expected;
  } cases[] = {
      {"alice", 492, 64, {"alice_1"}, {"ALICE_2"}, "alice_3"},  // caseless
      {"alice", 492, 64, {}, {}, "alice_1"},
      {name63, 492, 64, {}, {}, std::nullopt},  // no digit left
      {"bob", 256, 5, {}, {}, "bob_1"},         // one digit: 1 to 9
      {"bob",
       256,
       5,
       {"bob_1", "bob_2", "bob_3", "bob_4", "bob_5"},
       {"bob_6", "bob_7", "bob_8", "bob_9"},
       std::nullopt},
      {name60, 492, 64, taken60, {}, std::nullopt},  // three digits at most
      {name60, 492, 64, taken60_but_last, {}, name60 + "_999"},
      {"alice", 7, 64, {}, {}, "alice_"},                            // cut to the buffer
      {"\xc3\xa9t\xc3\xa9", 256, 5, {}, {}, "\xc3\xa9t\xc3\xa9_1"},  // characters, not bytes
  };
  for (const Case &c : cases) {
    auto a = MakeList(c.a);
    auto b = MakeList(c.b);
    // Sorted caselessly, as large name lists are, so the finds halve.
    KLIBCSzListSortItems(a.get(), KLIBSZLIST_SORT_CASELESS);
    KLIBCSzListSortItems(b.get(), KLIBSZLIST_SORT_CASELESS);
    // The returned name is allocated and the caller frees it; null means no free name.
    char *name = KORRConfbkpNewNameGet(c.old_name.c_str(), c.size, c.max, a.get(), b.get());
    if (!c.expected) {
      EXPECT_EQ(name, nullptr) << c.old_name.substr(0, 8) << " " << c.max;
    } else {
      EXPECT_STREQ(name, c.expected->c_str()) << c.old_name.substr(0, 8);
    }
    free(name);
  }
  SyslogListener log;
  auto none = MakeList({});
  EXPECT_EQ(KORRConfbkpNewNameGet(name63.c_str(), 492, 64, none.get(), none.get()), nullptr);
  // The failure is logged with the old name and the counters it stopped at.
  EXPECT_TRUE(log.Contains("Fail to get a new name, szOldName=[" + name63 + "], i=[1], maxI=[1]"));
}

TEST(ServiceList, ChosenServicesWithTheUserRelatedOnes) {
  using Ids = std::vector<std::string>;
  // The result is sorted. Choosing user, group or workgroup_domain_ldap adds app_bandwidth,
  // app_privilege and volume_quota, even when one of them is already chosen, as the doubled
  // volume_quota shows. With "pure" chosen nothing is added and "pure" itself is left out.
  struct Case {
    Ids chosen;
    Ids expected;
  } cases[] = {
      {{"pure", "user"}, {"user"}},
      {{"user", "cifs"}, {"app_bandwidth", "app_privilege", "cifs", "user", "volume_quota"}},
      {{"volume_quota", "group"},
       {"app_bandwidth", "app_privilege", "group", "volume_quota", "volume_quota"}},
      {{"workgroup_domain_ldap"},
       {"app_bandwidth", "app_privilege", "volume_quota", "workgroup_domain_ldap"}},
      {{"cifs", "afp"}, {"afp", "cifs"}},
      {{"User"}, {"User"}},  // ids are compared exactly
      {{}, {}},
  };
  for (const Case &c : cases) {
    auto chosen = MakeList(c.chosen);
    confbkp_test::List services(ServiceListAlloc(chosen.get()));
    ASSERT_NE(services, nullptr);
    EXPECT_EQ(Items(services.get()), c.expected);
  }
  // A null choice gives null, while an empty one gives an empty list.
  EXPECT_EQ(ServiceListAlloc(nullptr), nullptr);

  // The restore handle answers by that list.
  auto chosen = MakeList({"user", "cifs"});
  // A third argument of 1 makes the handle overwrite. IsRstService answers from the expanded list,
  // so volume_quota counts as chosen.
  Handle handle(ConfBkpAllocV3("/tmp", chosen.get(), 1));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(ConfBkpIsOverwrite(handle.get()), 1);
  EXPECT_EQ(ConfBkpIsRstService(handle.get(), "volume_quota"), 1);
  EXPECT_EQ(ConfBkpIsRstService(handle.get(), "afp"), 0);
  EXPECT_STREQ(handle->szUserTable, "confbkp_user_tb");
  EXPECT_STREQ(handle->szGroupTable, "confbkp_group_tb");
  Handle unchosen(ConfBkpAllocV3("/tmp", nullptr, 0));
  // A handle with no list restores no service.
  EXPECT_EQ(ConfBkpIsRstService(unchosen.get(), "user"), 0);
}

// Upper-cases every name; fails on a name "fail".
int UpperNames(_tag_korr_confbkp *, KLIBSZLIST *in, KLIBSZLIST **out) {
  for (int i = 0; i < in->count; ++i) {
    std::string name = KLIBCSzListGet(in, i);
    if (name == "fail") {
      return -1;
    }
    for (char &c : name) {
      c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    // Empty names are not passed on, so a translation can drop names.
    if (!name.empty()) {
      KLIBCSzListPush(out, name.c_str());
    }
  }
  return 0;
}

TEST(StrSepTrans, RewritesSeparatedNamesInPlace) {
  // The text is split at the separator and each name goes through the translation. The names it
  // returns are joined with the same separator into a new string that replaces the old one. ","
  // splits into two empty names, none kept, giving "". A failing translation returns -1 and leaves
  // the text empty.
  struct Case {
    const char *input;  // nullptr: no string
    int result;
    const char *output;
  } cases[] = {
      {"alice,bob", 0, "ALICE,BOB"}, {"alice", 0, "ALICE"}, {"", 0, ""},
      {nullptr, 0, nullptr},         {",", 0, ""},  // the translation keeps no name
      {"alice,fail", -1, ""},
  };
  for (const Case &c : cases) {
    char *text = c.input != nullptr ? strdup(c.input) : nullptr;
    EXPECT_EQ(ConfbkpStrSepTrans(UpperNames, nullptr, ",", &text), c.result) << c.input;
    if (c.output == nullptr) {
      EXPECT_EQ(text, nullptr);
    } else {
      EXPECT_STREQ(text, c.output) << c.input;
    }
    free(text);
  }
  char *text = nullptr;
  // Replaces *text with a copy of the source and returns it; a null source returns null.
  EXPECT_STREQ(ConfbkpStrDup(&text, "one"), "one");
  EXPECT_STREQ(ConfbkpStrDup(&text, "two"), "two");
  EXPECT_EQ(ConfbkpStrDup(&text, nullptr), nullptr);
}

TEST(PortList, PortsAppendAtTheTail) {
  ConfbkpPort *ports = nullptr;
  // Each call appends a node at the tail, so order is call order and one service may have several
  // ports; the caller frees each node and its service name.
  ASSERT_EQ(ConfbkpPortSet(&ports, 21, "ftp"), 0);
  ASSERT_EQ(ConfbkpPortSet(&ports, 5005, "webdav"), 0);
  ASSERT_EQ(ConfbkpPortSet(&ports, 5006, "webdav"), 0);
  std::vector<std::string> got;
  for (ConfbkpPort *port = ports; port != nullptr; port = port->pNext) {
    got.push_back(std::string(port->szService) + ":" + std::to_string(port->port));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ftp:21", "webdav:5005", "webdav:5006"}));
  while (ports != nullptr) {
    ConfbkpPort *next = ports->pNext;
    free(ports->szService);
    free(ports);
    ports = next;
  }
  // A null list pointer or a null name gives -1 with KLIBC_ERR_BAD_PARAMETERS.
  EXPECT_EQ(ConfbkpPortSet(nullptr, 1, "x"), -1);
  EXPECT_EQ(ConfbkpPortSet(&ports, 1, nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

}  // namespace
