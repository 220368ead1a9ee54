// "KORR.Backup.Storage" handlers in process: local volumes and shares, S3
// regions and buckets, network connections, and the repository match that
// marks the candidates already in use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "handler_call.h"
#include "korr/testing/sandbox.h"
#include "local_volume_fixture.h"
#include "module.h"

namespace {

using backup_testing::Call;
using backup_testing::Parse;
using backup_testing::Reply;
using KORR::Backup::Repository;
using KORR::Backup::SetFaults;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

class StorageApiTest : public LocalVolumeTest {
 protected:
  // Saves a repository with the given name, transfer type and target type, copying every member of
  // options as an option of the same key, and returns its id. The EXPECT checks let a failed
  // setter or save be reported without stopping the test.
  static int Stored(const std::string &name, const char *transfer, const char *target,
                    const Json::Value &options) {
    Repository repository;
    repository.setName(name);
    EXPECT_TRUE(repository.setTransferType(transfer));
    EXPECT_TRUE(repository.setTargetType(target));
    for (const auto &key : options.getMemberNames())
      repository.setOption(key, options[key]);
    EXPECT_TRUE(repository.save());
    return repository.getId();
  }
  // The destination offers these values (the library cannot reach one here).
  static void Offers(const std::string &key, const std::vector<std::string> &values,
                     const std::vector<int> &errors = {0}) {
    // Builds the fault document that stands in for the destination's getAvailableOptions. The
    // errors array holds one code per call, in call order, as the connection cases below rely on;
    // the default {0} is a single successful call.
    Json::Value faults;
    for (int error : errors)
      faults["getAvailableOptions"]["errors"].append(error);
    // The key is first set to an empty array so that Offers(key, {}) still yields a list. Without
    // it the member would stay null, and the empty-list cases would not test what they claim.
    faults["getAvailableOptions"]["options"][key] = Json::Value(Json::arrayValue);
    for (const auto &value : values)
      faults["getAvailableOptions"]["options"][key].append(value);
    ASSERT_TRUE(SetFaults(faults));
  }
};

// Each case sends one parameter set and expects failure with the given code. A missing or wrongly
// typed required field gives 4400. An unknown transfer_type string gives 4401. A well-formed
// request that reaches the destination with no faults set gives 4492. A valid bucket create in
// demo mode gives 116.
TEST_F(StorageApiTest, RequiredParametersDemoModeAndHostileTypes) {
  struct Case {
    backup_testing::Handler handler;
    std::string params;
    bool demo;
    int code;
  };
  // The trailing comma lets each case wrap it as "{" + net + the connect_list member + "}". The
  // first NetworkConnectList case leaves out pwd and gets 4400.
  const std::string net = R"("dest":"nas","account":"bob","pwd":"p",)";
  const Case cases[] = {
      {S3BucketList_v1, R"({"key":"k"})", false, 4400},
      {S3BucketList_v1, R"({"key":1,"secret":"s"})", false, 4400},
      {S3BucketList_v1, R"({"key":"k","secret":"s","transfer_type":5})", false, 4400},
      {S3BucketList_v1, R"({"key":"k","secret":"s","transfer_type":"warp"})", false, 4401},
      {S3BucketList_v1, R"({"key":"k","secret":"s","transfer_type":"aws_s3"})", false, 4492},
      {S3BucketCreate_v1, R"({"key":"k","secret":"s","transfer_type":"aws_s3"})", false, 4400},
      {S3BucketCreate_v1, R"({"key":"k","secret":"s","transfer_type":"aws_s3","bucket":"b"})", true,
       116},
      {S3BucketCreate_v1,
       R"({"key":"k","secret":"s","transfer_type":"aws_s3","bucket":"b","region":3})", false, 4400},
      {S3BucketCreate_v1,
       R"({"key":"k","secret":"s","transfer_type":"warp","bucket":"b","region":"EU"})", false,
       4401},
      {S3BucketCreate_v1, R"({"key":"k","secret":"s","transfer_type":"aws_s3","bucket":"b"})",
       false, 4492},
      {NetworkConnectList_v1, R"({"dest":"nas","account":"bob","connect_list":[]})", false, 4400},
      {NetworkConnectList_v1, "{" + net + R"("connect_list":[]})", false, 4400},
      {NetworkConnectList_v1, "{" + net + R"("connect_list":"x"})", false, 4400},
      {NetworkConnectList_v1, "{" + net + R"("connect_list":[1]})", false, 4401},
      {NetworkConnectList_v1, "{" + net + R"("connect_list":[{"target_type":"share"}]})", false,
       4401},
      {NetworkConnectList_v1,
       "{" + net + R"("connect_list":[{"transfer_type":"rsync","target_type":"share"}]})", false,
       4492},
      {NetworkConnectList_v1,
       R"({"dest":"nas","account":"bob","pwd":7,"connect_list":[{"transfer_type":"rsync",)"
       R"("target_type":"share"}]})",
       false, 4492},
  };
  for (const auto &c : cases) {
    Reply reply = Call(c.handler, c.params, c.demo);
    EXPECT_FALSE(reply.success) << c.params;
    EXPECT_EQ(reply.code, c.code) << c.params;
  }
  // The region list ignores unknown parameters and still succeeds in demo mode, returning the four
  // regions in this fixed order.
  Reply regions = Call(S3RegionList_v1, R"({"anything":[1]})", true);
  ASSERT_TRUE(regions.success);
  EXPECT_EQ(regions.data, Parse(R"({"region_list":["US","EU","US-WEST","ASIA"]})"));
}

// Share "ghost" sits on /volume7, which is never mounted. It is expected to be logged and left out
// of the share list rather than fail the call.
TEST_F(StorageApiTest, LocalVolumesAndSharesAreMarkedByTheirRepositories) {
  MountVolume();
  AddShare("other", "/volume1/other");
  AddShare("ghost", "/volume7/ghost");
  // A read-only ext4 volume: not HFS+, so its share stays usable (0).
  MountExt4("/volume2", "/tmp/v2.img", "loop,ro");
  // Both md devices are in the volume table, but only /volume1 is expected in the volume list.
  // Each entry reads [path, in-use flag, repository name].
  WriteFile(KORR_VOLUME_TABLE,
            "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
            "/dev/md3 /volume2 normal none loc-internal cnr-internal\n");
  AddShare("frozen", "/volume2/frozen");

  Reply volumes = Call(LocalVolumeList_v1, "{}");
  ASSERT_TRUE(volumes.success);
  EXPECT_EQ(volumes.data, Parse(R"({"volume_list":[["/volume1",0,""]]})"));
  Json::Value options;
  options["volume"] = "/volume1";
  // Once an image repository names /volume1 as its volume, the same entry reads 1 and "img".
  Stored("img", Repository::SZV_TRANS_IMAGE_LOCAL, Repository::SZV_TARGET_IMAGE, options);
  volumes = Call(LocalVolumeList_v1, "{}");
  EXPECT_EQ(volumes.data, Parse(R"({"volume_list":[["/volume1",1,"img"]]})"));

  options["share"] = "backup";
  // Two local repositories on share "backup": the expected list names only "first", the one saved
  // earlier.
  Stored("first", Repository::SZV_TRANS_LOCAL, Repository::SZV_TARGET_SHARE, options);
  Stored("second", Repository::SZV_TRANS_LOCAL, Repository::SZV_TARGET_SHARE, options);
  // Another transfer type on the same share does not mark it.
  Stored("remote", Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE, options);
  SyslogListener log;
  // An "additional" array containing "volume" adds the share's volume path as a fourth element of
  // each entry.
  Reply shares = Call(LocalShareList_v1, R"({"additional":["volume"]})");
  ASSERT_TRUE(shares.success);
  Json::Value expected = Parse(R"({"share_list":[["backup",1,"first","/volume1"],)"
                               R"(["frozen",0,"","/volume2"],["other",0,"","/volume1"]]})");
  // The share database lists in its own order: compare as sets of entries.
  ASSERT_EQ(shares.data["share_list"].size(), 3u);
  for (const auto &entry : expected["share_list"]) {
    bool found = false;
    for (const auto &got : shares.data["share_list"])
      found = found || got == entry;
    EXPECT_TRUE(found) << entry.toStyledString() << shares.data.toStyledString();
  }
  EXPECT_TRUE(log.Contains("Failed to get volume info of share. [ghost]"));
  // A plain string, or an array without "volume", leaves every entry at three elements.
  for (const char *params : {"{}", R"({"additional":"volume"})", R"({"additional":["x"]})"}) {
    shares = Call(LocalShareList_v1, params);
    ASSERT_TRUE(shares.success);
    for (const auto &entry : shares.data["share_list"])
      EXPECT_EQ(entry.size(), 3u) << params;
  }

  // The library cannot tell what the unit offers: 4401 for volumes, 4413
  // for shares.
  Json::Value faults;
  // A single error member, with no per-call errors array, makes getAvailableOptions fail for every
  // handler that asks for it.
  faults["getAvailableOptions"]["error"] = 1002;
  ASSERT_TRUE(SetFaults(faults));
  EXPECT_EQ(Call(LocalVolumeList_v1, "{}").code, 4401);
  EXPECT_EQ(Call(LocalShareList_v1, "{}").code, 4413);
  // Nothing offered: empty lists.
  Offers("share", {});
  // Each requested connection yields an object with its own "error" and "list", even when nothing
  // is offered.
  EXPECT_EQ(
      Call(NetworkConnectList_v1, R"({"dest":"nas","account":"bob","pwd":"p","connect_list":[{)"
                                  R"("transfer_type":"rsync","target_type":"share"}]})")
          .data,
      Parse(R"({"connect_list":[{"error":0,"list":[]}]})"));
}

TEST_F(StorageApiTest, RepositoryMatchTable) {
  // A null addr or user leaves that option out entirely, while an empty string stores an empty
  // value. Repositories F and B use these two cases.
  auto server = [](const char *addr, const char *user, const char *key, const char *value) {
    Json::Value options;
    if (addr != nullptr)
      options["hostname"] = addr;
    if (user != nullptr)
      options["username"] = user;
    options[key] = value;
    return options;
  };
  // Share destinations on the server "nas" as "bob".
  Stored("A", Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE,
         server("nas", "bob", "share", "s1"));
  // B differs from A only in its empty username, C only in its host, D only in its rsync_bv
  // transfer type, and G only in the case of "Bob". None of their shares is expected to be marked,
  // so matching looks at host, user and transfer type, and the user compare is case-sensitive.
  Stored("B", Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE,
         server("nas", "", "share", "s2"));
  Stored("C", Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE,
         server("other", "bob", "share", "s3"));
  Stored("D", Repository::SZV_TRANS_RSYNC_BV, Repository::SZV_TARGET_SHARE,
         server("nas", "bob", "share", "s3"));
  // E repeats A's destination exactly. The entry for s1 still names A, the earlier saved
  // repository.
  Stored("E", Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE,
         server("nas", "bob", "share", "s1"));
  Stored("F", Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE,
         server(nullptr, "bob", "share", "s4"));
  Stored("G", Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE,
         server("nas", "Bob", "share", "s5"));
  // V is matched on its "volume" option, which the image_remote query below lists instead of
  // shares.
  Stored("V", Repository::SZV_TRANS_IMAGE_REMOTE, Repository::SZV_TARGET_IMAGE,
         server("nas", "bob", "volume", "/volume1"));
  // Buckets of the key "AK".
  Stored("S", Repository::SZV_TRANS_AWS_S3, Repository::SZV_TARGET_CLOUD,
         server(nullptr, nullptr, "bucket", "b1"));
  // S stores bucket b1 with no access_key and is not expected to match. S1, with key "AK", is the
  // one that marks b1.
  Json::Value cloud = server(nullptr, nullptr, "bucket", "b1");
  cloud["access_key"] = "AK";
  Stored("S1", Repository::SZV_TRANS_AWS_S3, Repository::SZV_TARGET_CLOUD, cloud);
  cloud["bucket"] = "b2";
  // M uses the multiversion cloud target on b2, and O uses another key on b3. Neither bucket is
  // expected to be marked for "AK".
  Stored("M", Repository::SZV_TRANS_AWS_S3, Repository::SZV_TARGET_CLOUD_MULTIVERSION, cloud);
  cloud["access_key"] = "OTHER";
  cloud["bucket"] = "b3";
  Stored("O", Repository::SZV_TRANS_AWS_S3, Repository::SZV_TARGET_CLOUD, cloud);

  const std::string login = R"("dest":"nas","account":"bob","pwd":"p",)";
  Offers("share", {"s1", "s2", "s3", "s4", "s5", "S1"});
  Reply reply = Call(NetworkConnectList_v1, "{" + login +
                                                R"("connect_list":[{"transfer_type":"rsync",)"
                                                R"("target_type":"share"}]})");
  ASSERT_TRUE(reply.success) << reply.code;
  // The offered share "S1" stays unmarked although a repository bears that name: matching compares
  // the stored share value, not repository names.
  EXPECT_EQ(reply.data["connect_list"][0]["list"],
            Parse(R"([["s1",1,"A"],["s2",0,""],["s3",0,""],["s4",0,""],["s5",0,""],)"
                  R"(["S1",0,""]])"));
  Offers("volume", {"/volume1", "/volume2"});
  reply = Call(NetworkConnectList_v1, "{" + login +
                                          R"("connect_list":[{"transfer_type":"image_remote",)"
                                          R"("target_type":"image"}]})");
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(reply.data["connect_list"][0]["list"],
            Parse(R"([["/volume1",1,"V"],["/volume2",0,""]])"));
  // Another login on the same server matches nothing.
  Offers("share", {"s1"});
  reply = Call(NetworkConnectList_v1, R"({"dest":"nas","account":"eve","pwd":"p","connect_list":[{)"
                                      R"("transfer_type":"rsync","target_type":"share"}]})");
  EXPECT_EQ(reply.data["connect_list"][0]["list"], Parse(R"([["s1",0,""]])"));

  Offers("bucket", {"b1", "b2", "b3"});
  reply = Call(S3BucketList_v1, R"({"key":"AK","secret":"x","transfer_type":"aws_s3"})");
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(reply.data, Parse(R"({"bucket_list":[["b1",1,"S1"],["b2",0,""],["b3",0,""]]})"));
  Offers("bucket", {});
  reply = Call(S3BucketList_v1, R"({"key":"AK","secret":"x","transfer_type":"aws_s3"})");
  EXPECT_EQ(reply.data, Parse(R"({"bucket_list":[]})"));
  // Offering only a share list where buckets are expected makes the bucket query fail with 4401
  // and a syslog line.
  Offers("share", {"b1"});
  SyslogListener log;
  EXPECT_EQ(Call(S3BucketList_v1, R"({"key":"AK","secret":"x","transfer_type":"aws_s3"})").code,
            4401);
  EXPECT_TRUE(log.Contains("get bucket list failed. [aws_s3]"));
}

TEST_F(StorageApiTest, NetworkConnectionsAreTriedInTurn) {
  const std::string head = R"({"dest":"nas","account":"bob","pwd":"p","connect_list":[)";
  const std::string share = R"({"transfer_type":"rsync","target_type":"share"})";
  struct Case {
    std::vector<int> errors;  // getAvailableOptions, call by call
    int connections;
    int code;  // 0: success
    std::string results;
  };
  // Single connections: code 30 gives 4480 and code 1003 gives 4401. With two connections, code 30
  // on one of them is recorded as that entry's error 4480 while the other still succeeds, and 30
  // on both fails the call with 4480. Code 30 followed by 1003 fails the call with 4458.
  const Case cases[] = {
      {{30}, 1, 4480, ""},
      {{1003}, 1, 4401, ""},
      {{30, 30}, 2, 4480, ""},
      {{30, 1003}, 2, 4458, ""},
      {{30, 0}, 2, 0, R"([{"error":4480},{"error":0,"list":[["s1",0,""]]}])"},
      {{0, 30}, 2, 0, R"([{"error":0,"list":[["s1",0,""]]},{"error":4480}])"},
      // A no-retry code ends the request, even after a connection worked.
      {{0, 47}, 2, 4444, ""},
      {{44, 0}, 2, 4441, ""},
  };
  for (const auto &c : cases) {
    // Offers is called again on each pass, so each case starts from its own error sequence.
    Offers("share", {"s1"}, c.errors);
    std::string list;
    // Joins the share entry c.connections times with commas. For 2 this gives share + "," + share.
    for (int i = 0; i < c.connections; ++i)
      list += (i ? "," : "") + share;
    Reply reply = Call(NetworkConnectList_v1, head + list + "]}");
    EXPECT_EQ(reply.code, c.code) << list;
    // Data is only compared for successful cases, since a failed reply carries no connect_list to
    // check.
    if (c.code == 0) {
      EXPECT_EQ(reply.data["connect_list"], Parse(c.results));
    }
  }
  // A target type that is neither share nor image: no option key, so the
  // offered values have no list of it (2 -> 4400).
  Offers("share", {"s1"});
  EXPECT_EQ(
      Call(NetworkConnectList_v1, head + R"({"transfer_type":"rsync","target_type":"cloud"}]})")
          .code,
      4400);
}

}  // namespace
