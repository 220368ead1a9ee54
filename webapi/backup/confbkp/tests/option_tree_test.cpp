// The option tree: its nodes, the capabilities that shape it, the service
// list in tree order and the info-node appender.
#include "confbkp/option_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confbkp_test_util.h"
#include "korr/testing/sandbox.h"

namespace {

using confbkp_test::Handle;
using confbkp_test::Items;
using confbkp_test::List;
using confbkp_test::MakeList;
using KORR::Backup::OptionTree;
using KORR::Backup::ServiceNode;
using korr::testing::WriteFile;

class Options : public korr::testing::SandboxTest {
 protected:
  void Capabilities(const std::string &lines) { WriteFile("/etc.defaults/korrinfo.conf", lines); }
  static std::vector<std::string> Ids(OptionTree &tree, std::vector<std::string> *texts = nullptr) {
    List ids = MakeList({});
    List text_list = MakeList({});
    KLIBSZLIST *id_block = ids.release();
    KLIBSZLIST *text_block = text_list.release();
    EXPECT_EQ(tree.BackupServiceList(&id_block, texts != nullptr ? &text_block : nullptr), 0);
    ids.reset(id_block);
    text_list.reset(text_block);
    if (texts != nullptr) {
      *texts = Items(text_list.get());
    }
    return Items(ids.get());
  }
};

TEST_F(Options, TreeWithoutHandleInTreeOrder) {
  Capabilities("netbkp=\"yes\"\n");
  OptionTree tree(nullptr, true);
  std::vector<std::string> texts;
  EXPECT_EQ(Ids(tree, &texts),
            (std::vector<std::string>{"user", "group", "share", "workgroup", "cifs", "afp", "nfs",
                                      "ftp", "netbkp", "webdav", "webservice", "snmp",
                                      "homeservice", "passwdstrength", "scheduler", "diskreport"}));
  EXPECT_EQ(texts[0], "controlpanel:leaf_user");
  EXPECT_EQ(texts[3], "network:wnds_group");
  EXPECT_EQ(texts[8], "tree:leaf_netbkpservice");
  EXPECT_EQ(texts[15], "confbackup:confbkp_disk_report");

  Json::Value restore;
  tree.RestoreTreeGet(restore);
  ASSERT_TRUE(restore.isArray());
  ASSERT_EQ(restore.size(), 4u);
  EXPECT_EQ(restore[0]["type"], "category");
  EXPECT_EQ(restore[0]["text"], "confbackup:confbkp_user_group_share");
  EXPECT_EQ(restore[0]["id"], "user,group,share");
  EXPECT_EQ(restore[1]["type"], "service");
  EXPECT_EQ(restore[1]["id"], "workgroup");
  EXPECT_EQ(restore[2]["text"], "confbackup:confbkp_data_service");
  EXPECT_EQ(restore[2]["id"], "cifs,afp,nfs,ftp,netbkp,webdav,webservice,snmp");
  EXPECT_EQ(restore[3]["text"], "confbackup:confbkp_other");
  EXPECT_EQ(restore[3]["id"], "homeservice,passwdstrength,scheduler,diskreport");
  for (const Json::Value &category : restore) {
    for (const Json::Value &service : category["children"]) {
      EXPECT_FALSE(service.isMember("children")) << service["id"];  // no handle
    }
  }
}

TEST_F(Options, CapabilitiesShapeTheTree) {
  Capabilities("supportdomain=\"yes\"\nsupportldap=\"yes\"\n");
  OptionTree without_shares(nullptr, false);
  Json::Value restore;
  without_shares.RestoreTreeGet(restore);
  EXPECT_EQ(restore[0]["text"], "confbackup:confbkp_user_group");
  EXPECT_EQ(restore[0]["id"], "user,group");
  EXPECT_EQ(restore[0]["children"].size(), 2u);
  EXPECT_EQ(restore[1]["id"], "workgroup_domain_ldap");
  EXPECT_EQ(restore[1]["text"], "confbackup:confbkp_domain_ldap");
  EXPECT_EQ(restore[2]["children"].size(), 7u);  // no "netbkp" capability
  EXPECT_EQ(restore[2]["id"], "cifs,afp,nfs,ftp,webdav,webservice,snmp");
  EXPECT_EQ(Ids(without_shares),
            (std::vector<std::string>{"user", "group", "workgroup_domain_ldap", "cifs", "afp",
                                      "nfs", "ftp", "webdav", "webservice", "snmp", "homeservice",
                                      "passwdstrength", "scheduler", "diskreport"}));

  Capabilities("supportdomain=\"yes\"\n");  // one capability of the two
  OptionTree domain_only(nullptr, true);
  domain_only.RestoreTreeGet(restore);
  EXPECT_EQ(restore[1]["id"], "workgroup");
}

TEST_F(Options, ServiceListArguments) {
  Capabilities("");
  OptionTree tree(nullptr, true);
  KLIBSZLIST *ids = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  KLIBSZLIST *no_texts = nullptr;
  EXPECT_EQ(tree.BackupServiceList(&ids, &no_texts), 0);  // a text list pointer holding NULL
  EXPECT_EQ(ids->count, 15);
  KLIBCSzListFree(ids);
  KLIBSZLIST *none = nullptr;
  EXPECT_EQ(tree.BackupServiceList(&none, nullptr), -1);
  EXPECT_STREQ(OptionTree::_additionalOption[0], "pure");
  EXPECT_EQ(OptionTree::_additionalOption[1], nullptr);
}

int Render(_tag_korr_confbkp *, ServiceNode &node) {
  node.appendOnOff("ftp:enable", 1);
  node.appendOnOff(nullptr, 0);
  node.appendInt("ftp:port", 21);
  node.appendStr("ftp:ext_ip", nullptr);
  node.appendStr("ftp:chroot", "/volume1");
  node.appendMultiLan("ftp:mode", "ftp:passive");
  node.appendMultiLan("ftp:mode", nullptr);
  Json::Value raw(Json::objectValue);
  raw["type"] = "info";
  raw["value"] = "as is";
  node.appendJson(raw);
  return -1;  // ignored
}

int RenderNothing(_tag_korr_confbkp *, ServiceNode &) {
  return 0;
}

TEST_F(Options, ServiceNodesOfAHandleCarryTheirInfoNodes) {
  Handle handle(KORRConfbkpOpen("/tmp", nullptr));
  OptionTree tree(handle.get(), true);
  Json::Value ftp = tree.NodeServiceCreate("ftp", "tree:leaf_ftp", Render);
  ASSERT_TRUE(ftp["children"].isArray());
  Json::Value expected;
  Json::Reader().parse(R"([
    {"type": "info", "text": "ftp:enable", "value_multi": "common:enabled"},
    {"type": "info", "text": "", "value_multi": "common:disabled"},
    {"type": "info", "text": "ftp:port", "value": 21},
    {"type": "info", "text": "ftp:ext_ip", "value": ""},
    {"type": "info", "text": "ftp:chroot", "value": "/volume1"},
    {"type": "info", "text": "ftp:mode", "value_multi": "ftp:passive"},
    {"type": "info", "text": "ftp:mode", "value_multi": ""},
    {"type": "info", "value": "as is"}
  ])",
                       expected);
  EXPECT_EQ(ftp["children"], expected);
  EXPECT_EQ(ftp["id"], "ftp");

  Json::Value empty = tree.NodeServiceCreate("snmp", "tree:leaf_snmp", RenderNothing);
  EXPECT_TRUE(empty.isMember("children"));
  EXPECT_TRUE(empty["children"].isNull());  // the routine appended nothing
  EXPECT_FALSE(
      tree.NodeServiceCreate("user", "controlpanel:leaf_user", nullptr).isMember("children"));

  OptionTree bare(nullptr, true);
  EXPECT_FALSE(bare.NodeServiceCreate("ftp", "tree:leaf_ftp", Render).isMember("children"));

  Json::Value category = tree.NodeCategoryCreate("c");
  category["children"].append(tree.NodeServiceCreate("a", "x", nullptr));
  category["children"].append(tree.NodeServiceCreate("b", "y", nullptr));
  tree.CategoryIdSetByChildren(category);
  EXPECT_EQ(category["id"], "a,b");
}

}  // namespace
