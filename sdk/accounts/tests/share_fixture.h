// Helpers of the share tests: records from a few fields, and a share
// database opened for the test.
#ifndef KORR_SDK_ACCOUNTS_TESTS_SHARE_FIXTURE_H
#define KORR_SDK_ACCOUNTS_TESTS_SHARE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../share_internal.h"
#include "korr/bdb.h"
#include "korr/error.h"
#include "korr/share.h"
#include "korr/szlist.h"
#include "korr/testing/sandbox.h"

namespace korr::accounts::testing {

// A share record reduced to the fields the tests set. The defaults give a browseable share with no
// FTP flags, a zero status and a 32 key length. The tests fill it with designated initializers,
// which must follow this field order.
struct ShareSpec {
  std::string name = {};
  std::string path = {};
  std::string comment = {};
  std::string invalid_users = {};
  std::string write_list = {};
  std::string read_list = {};
  int browseable = 1;
  int ftp = 0;
  uint32_t status = 0;
  int key_length = 32;

  // The record points into this spec's strings, so it is valid only while the spec lives
  // unchanged. The const_cast only fits the char pointer fields; nothing may write through them.
  KORRSHARE Template() const {
    KORRSHARE share{};
    share.szName = const_cast<char *>(name.c_str());
    share.szPath = const_cast<char *>(path.c_str());
    share.szComment = const_cast<char *>(comment.c_str());
    share.szInvalidUsers = const_cast<char *>(invalid_users.c_str());
    share.szWriteList = const_cast<char *>(write_list.c_str());
    share.szReadList = const_cast<char *>(read_list.c_str());
    share.blBrowseable = browseable;
    share.ftpFlags = ftp;
    share.status = status;
    share.keyLength = key_length;
    return share;
  }
};

// Lets DbPtr close a share database handle when it is reset or destroyed.
struct DbCloser {
  void operator()(KORRSHAREDB *db) const { KORRShareDBClose(db); }
};
using DbPtr = std::unique_ptr<KORRSHAREDB, DbCloser>;

class ShareDbTest : public korr::testing::SandboxTest {
 protected:
  // Makes the directory that holds the share database before the first open; a failed open ends
  // the test here.
  void SetUp() override {
    SandboxTest::SetUp();
    korr::testing::MakeDirs("/usr/korr/etc");
    db_.reset(KORRShareDBOpen());
    ASSERT_TRUE(db_);
  }
  void TearDown() override { db_.reset(); }

  // Stores a new share; fails the test when it cannot.
  void Add(const ShareSpec &entry) {
    KORRSHARE share = entry.Template();
    ASSERT_EQ(KORRShareDBSet(db_.get(), nullptr, &share), 0) << entry.name;
  }

  // Stores raw bytes under a share's key, as a corrupt database would hold.
  void PutRaw(const std::string &upper_key, const std::string &value) {
    // The key length counts the terminating NUL ("BROKEN" is 7 bytes). The key is given in upper
    // case to match the keys of stored shares.
    ASSERT_EQ(KLIBCBdbSet(db_->pDb, upper_key.c_str(), static_cast<int>(upper_key.size() + 1),
                          value.data(), static_cast<int>(value.size())),
              0);
  }

  // Null on any failure; the error code stays set for the caller to check with KLIBCErrGet.
  SharePtr Get(const char *name) {
    KORRSHARE *share = nullptr;
    if (KORRShareDBGet(db_.get(), name, &share) != 0)
      return nullptr;
    return SharePtr(share);
  }

  // Closes the test's handle, so that the public getters see every write.
  void Flush() { db_.reset(KORRShareDBOpen()); }

  // The test's own open handle, which Flush replaces and TearDown closes.
  DbPtr db_;
};

// Packs a record built from the spec into the database value bytes. The packed bytes hold NULs, so
// the string is built from cbPacked rather than from a terminator, and the heap buffer is freed
// here.
inline std::string PackedValue(const ShareSpec &entry) {
  KORRSHARE share = entry.Template();
  SharePtr record(KORRShareAlloc(&share));
  EXPECT_TRUE(record);
  char *packed = KORRShareDBPack(record.get());
  std::string bytes(packed, record->cbPacked);
  free(packed);
  return bytes;
}

// Sorted, so that a test can compare names without depending on the order of the list.
inline std::vector<std::string> Items(const KLIBSZLIST *list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->count; ++i)
    items.push_back(list->items[i]);
  std::sort(items.begin(), items.end());
  return items;
}

}  // namespace korr::accounts::testing

#endif  // KORR_SDK_ACCOUNTS_TESTS_SHARE_FIXTURE_H
