// The option tree: its nodes, the capabilities that shape it, the service
// list in tree order, the info-node appender and every node's renderer over
// a backup; and the routine tables of the export and of version-1 files.
#include "confbkp/option_tree.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "confbkp/confbkp.h"
#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/group/confbkp_group.h"
#include "confbkp/service/confbkp_app_privilege.h"
#include "confbkp/service/confbkp_ftp.h"
#include "confbkp/service/confbkp_nfs.h"
#include "confbkp/service/confbkp_report_sched.h"
#include "confbkp/service/confbkp_service.h"
#include "confbkp/service/confbkp_snmp.h"
#include "confbkp/service/confbkp_webdav.h"
#include "confbkp/service/confbkp_webservice.h"
#include "confbkp/share/confbkp_share.h"
#include "confbkp/user/confbkp_user.h"
#include "confbkp_test_util.h"
#include "korr/testing/sandbox.h"
#include "service_fixture.h"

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
  // Gives BackupServiceList fresh lists through raw pointers and takes ownership of whatever
  // pointers come back, since the call receives KLIBSZLIST** and may replace a block. A null texts
  // argument passes no text list, so only ids are fetched.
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

// With only the netbkp capability, all 16 service ids come back in tree order. texts runs parallel
// to the ids, each holding the label of the same node.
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

  // The top level has three categories and, between the first two, the lone workgroup service
  // node. A category's id is its children's ids joined by commas, in order.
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
  // Built without a handle, no service node has a children member, not even an empty one.
  for (const Json::Value &category : restore) {
    for (const Json::Value &service : category["children"]) {
      EXPECT_FALSE(service.isMember("children")) << service["id"];  // no handle
    }
  }
}

// With both supportdomain and supportldap, "workgroup" gives way to "workgroup_domain_ldap" with
// the domain/LDAP label. The false argument drops "share" and changes the category's label.
// Without netbkp, 7 data services remain.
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

  // With only one of the two directory capabilities, the plain workgroup node comes back.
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

// Uses every appender once. appendOnOff turns 1 and 0 into common:enabled and common:disabled
// under value_multi. A null label or value becomes "". appendInt keeps a number. appendJson adds
// the object exactly as given, without a text member.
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

// A renderer that appends nothing; its node's children stay null rather than becoming an empty
// array.
int RenderNothing(_tag_korr_confbkp *, ServiceNode &) {
  return 0;
}

// The handle comes from KORRConfbkpOpen on /tmp, so service nodes that have a renderer get
// children.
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

  // Appending nothing leaves a null children member. A null renderer leaves no children member at
  // all, and so does a tree without a handle even when given a renderer.
  Json::Value empty = tree.NodeServiceCreate("snmp", "tree:leaf_snmp", RenderNothing);
  EXPECT_TRUE(empty.isMember("children"));
  EXPECT_TRUE(empty["children"].isNull());  // the routine appended nothing
  EXPECT_FALSE(
      tree.NodeServiceCreate("user", "controlpanel:leaf_user", nullptr).isMember("children"));

  OptionTree bare(nullptr, true);
  EXPECT_FALSE(bare.NodeServiceCreate("ftp", "tree:leaf_ftp", Render).isMember("children"));

  // CategoryIdSetByChildren joins the children's ids in order, so "a" and "b" give "a,b".
  Json::Value category = tree.NodeCategoryCreate("c");
  category["children"].append(tree.NodeServiceCreate("a", "x", nullptr));
  category["children"].append(tree.NodeServiceCreate("b", "y", nullptr));
  tree.CategoryIdSetByChildren(category);
  EXPECT_EQ(category["id"], "a,b");
}

// ---- The tree over a backup: every node's renderer ---------------------------------

class OptionsOfABackup : public service_test::ServiceTest {
 protected:
  // The first info label of each service node ("-" without children, "null"
  // when its renderer appended nothing), in tree order.
  static std::vector<std::string> FirstLabels(OptionTree &tree) {
    Json::Value restore;
    tree.RestoreTreeGet(restore);
    std::vector<std::string> labels;
    auto add = [&](const Json::Value &service) {
      if (!service.isMember("children")) {
        labels.push_back(service["id"].asString() + " -");
      } else if (service["children"].isNull()) {
        labels.push_back(service["id"].asString() + " null");
      } else {
        labels.push_back(service["id"].asString() + " " +
                         service["children"][0]["text"].asString());
      }
    };
    // A top-level service node such as workgroup is labeled directly; each category contributes
    // one label per child, in order.
    for (const Json::Value &node : restore) {
      if (node["type"] == "service") {
        add(node);
        continue;
      }
      for (const Json::Value &service : node["children"]) {
        add(service);
      }
    }
    return labels;
  }
};

TEST_F(OptionsOfABackup, EveryServiceNodeHasItsRenderer) {
  // All three capabilities are on, so the combined directory node replaces workgroup. The store
  // holds a workgroup name, LDAP enabled and a server address, with no domain.
  WriteFile("/etc.defaults/korrinfo.conf",
            "supportdomain=\"yes\"\nsupportldap=\"yes\"\nnetbkp=\"yes\"\n");
  WriteFile("/usr/korr/etc.defaults/nslcd.conf.template",
            "filter passwd (objectClass=posixAccount)\n");
  confbkp_test::Handle handle = StoreWith(
      "INSERT INTO confbkp_config_tb VALUES('Ad_isDomain','0');"
      "INSERT INTO confbkp_config_tb VALUES('Ad_Name','OFFICE');"
      "INSERT INTO confbkp_config_tb VALUES('LDAP_isEnableLDAP','1');"
      "INSERT INTO confbkp_config_tb VALUES('LDAP_szServerAddr','ldap.example.lan');");
  ASSERT_NE(handle, nullptr);
  // Nodes without a renderer show "-": user, group, share, scheduler and diskreport.
  OptionTree tree(handle.get(), true);
  EXPECT_EQ(FirstLabels(tree),
            (std::vector<std::string>{
                "user -", "group -", "share -", "workgroup_domain_ldap network:wnds_group",
                "cifs network:samba_enable", "afp network:apple_enable", "nfs nfs:nfs_enable",
                "ftp ftp:ftp_enable", "netbkp service:service_netbkp_enable",
                "webdav service:service_webdav", "webservice service:service_web",
                "snmp snmp:snmp_enable", "homeservice user:user_home_enable",
                "passwdstrength passwd:forget_pass_enable", "scheduler -", "diskreport -"}));
  // The combined node: the workgroup's nodes, then the directory's.
  Json::Value restore;
  tree.RestoreTreeGet(restore);
  // The combined node sits at top-level index 1. Its 8 info nodes start with the workgroup name,
  // followed by the LDAP enable line and the server address.
  const Json::Value &directory = restore[1]["children"];
  ASSERT_EQ(directory.size(), 8u) << directory;
  EXPECT_EQ(directory[0]["value"], "OFFICE");
  EXPECT_EQ(directory[1]["text"], "ldap:enable_ldap_client");
  EXPECT_EQ(directory[2]["value"], "ldap.example.lan");

  // Without both directory kinds: the workgroup node with its renderer, or
  // none when the backup holds a domain.
  WriteFile("/etc.defaults/korrinfo.conf", "supportdomain=\"yes\"\n");
  // With domain support alone, the plain workgroup node is built, and it carries its renderer's
  // info nodes.
  OptionTree workgroup(handle.get(), true);
  EXPECT_EQ(FirstLabels(workgroup)[3], "workgroup network:wnds_group");
  // The store is switched to a domain. KORRConfbkpIsEnableDomain now reports it, and in the new
  // tree index 3 is cifs, so no workgroup node is built at all.
  ASSERT_EQ(SQLCmdExec(handle.get(),
                       "UPDATE confbkp_config_tb SET value='1' WHERE "
                       "key='Ad_isDomain';",
                       nullptr),
            0);
  EXPECT_TRUE(KORR::Backup::KORRConfbkpIsEnableDomain(handle.get()));
  OptionTree domain(handle.get(), true);
  EXPECT_EQ(FirstLabels(domain)[3], "cifs network:samba_enable");
  // Without a handle, the store is not consulted: the workgroup node stays, without children.
  OptionTree bare(nullptr, true);
  EXPECT_EQ(FirstLabels(bare)[3], "workgroup -");
}

// ---- The routine tables ------------------------------------------------------------

TEST(RoutineTables, EveryRowAtItsPlace) {
  using Func = ConfbkpRoutineFunc;
  // The expected rows of grgConfbkpRoutine, in order: service id, label, export and import
  // routines, and log event id. Share has no import routine, and workgroup exports through
  // KORRConfEmptyExport.
  const struct {
    const char *id;
    const char *label;
    Func exportRoutine;
    Func importRoutine;
    uint32_t event;
  } expected[] = {
      {"user", "controlpanel:leaf_user", KORRConfbkpUserExport, KORRConfbkpUserImport, 0x12100012},
      {"group", "controlpanel:leaf_group", KORRConfbkpGroupExport, KORRConfbkpGroupImport,
       0x12100014},
      {"share", "tree:leaf_sharefolder", KORRConfbkpShareExport, nullptr, 0x1210000C},
      {"app_privilege", "tree:leaf_appprivilege", KORR::Backup::KORRConfbkpAppPrivilegeExport,
       KORR::Backup::KORRConfbkpAppPrivilegeImport, 0x12100128},
      {"volume_quota", "confbackup:user_quota_desc", KORRConfbkpQuotaExport, KORRConfbkpQuotaImport,
       0x12100129},
      {"app_bandwidth", "bandwidth:bandwidth_settings", KORRConfbkpBandwidthExport,
       KORRConfbkpBandwidthImport, 0x1210012A},
      {"workgroup_domain_ldap", "confbackup:confbkp_domain_ldap", KORRConfbkpAdLdapExport,
       KORRConfbkpAdLdapImport, 0x1210012B},
      {"workgroup", "network:wnds_group", KORRConfEmptyExport, KORRConfbkpWorkGroupImport,
       0x12100118},
      {"homeservice", "confbackup:confbkp_home_service", KORRConfbkpHomeServiceExport,
       KORRConfbkpHomeServiceImport, 0x1210011E},
      {"passwdstrength", "passwd:passwd_strength_title", KORRConfbkpPasswdStrengthExport,
       KORRConfbkpPasswdStrengthImport, 0x1210011F},
      {"cifs", "network:wnds_file_service", KORRConfbkpCIFSExport, KORRConfbkpCIFSImport,
       0x1210011A},
      {"afp", "network:apple_subject", KORRConfbkpAFPExport, KORRConfbkpAFPImport, 0x1210011B},
      {"nfs", "tree:leaf_nfs", KORRConfbkpNFSExport, KORRConfbkpNFSImport, 0x1210011C},
      {"ftp", "tree:leaf_ftp", KORRConfbkpFTPExport, KORRConfbkpFTPImport, 0x12100018},
      {"netbkp", "tree:leaf_netbkpservice", KORRConfbkpNetBkpExport, KORRConfbkpNetBkpImport,
       0x1210011D},
      {"webdav", "tree:leaf_webdav", KORRConfbkpWebDAVExport, KORRConfbkpWebDAVImport, 0x12100120},
      {"webservice", "controlpanel:leaf_service", KORRConfbkpWebServiceExport,
       KORRConfbkpWebServiceImport, 0x12100121},
      {"snmp", "tree:leaf_snmp", KORRConfbkpSNMPExport, KORRConfbkpSNMPImport, 0x12100125},
      {"scheduler", "confbackup:confbkp_task_scheduler", KORRConfbkpSchedulerExport,
       KORRConfbkpSchedulerImport, 0x12100126},
      {"diskreport", "confbackup:confbkp_disk_report", KORRConfbkpReportExport,
       KORRConfbkpReportImport, 0x12100127},
  };
  // The loop walks until szService is null. ASSERT_LT stops the test before expected is indexed
  // past its end if the table is longer.
  size_t row = 0;
  for (; grgConfbkpRoutine[row].szService != nullptr; ++row) {
    ASSERT_LT(row, std::size(expected)) << grgConfbkpRoutine[row].szService;
    const auto &want = expected[row];
    const ConfbkpRoutine &have = grgConfbkpRoutine[row];
    EXPECT_STREQ(have.szService, want.id) << row;
    EXPECT_STREQ(have.szLabel, want.label) << want.id;
    EXPECT_EQ(have.funcExport, want.exportRoutine) << want.id;
    EXPECT_EQ(have.funcImport, want.importRoutine) << want.id;
    EXPECT_EQ(have.logEventId, want.event) << want.id;
  }
  // The row count must match exactly, and the end row must have no label, no routines and event id
  // 0.
  EXPECT_EQ(row, std::size(expected));
  const ConfbkpRoutine &end = grgConfbkpRoutine[row];
  EXPECT_TRUE(end.szLabel == nullptr && end.funcExport == nullptr && end.funcImport == nullptr &&
              end.logEventId == 0);

  // Four section rows, with the user-quota command 0x1000000 at row 3, then an all-zero end row
  // that is compared as well.
  const SysbkpRoutine sections[] = {
      {KORRSysbkpUserImport, "user_desc", 0x100, 8},
      {KORRSysbkpGroupImport, "group_desc", 0x200, 8},
      {nullptr, "share_desc", 0x20, 8},
      {KORRSysbkpUserQuotaImport, "user_quota_desc", 0x1000000, 8},
      {nullptr, nullptr, 0, 0},
  };
  for (size_t i = 0; i < std::size(sections); ++i) {
    EXPECT_EQ(grgSysRoutine[i].funcImport, sections[i].funcImport) << i;
    EXPECT_STREQ(grgSysRoutine[i].szDesc, sections[i].szDesc) << i;
    EXPECT_EQ(grgSysRoutine[i].command, sections[i].command) << i;
    EXPECT_EQ(grgSysRoutine[i].reserved, sections[i].reserved) << i;
  }
}

}  // namespace
