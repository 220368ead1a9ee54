// The option tree of the configuration backup and restore.
#include "confbkp/option_tree.h"

#include <string>

#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/service/confbkp_ftp.h"
#include "confbkp/service/confbkp_nfs.h"
#include "confbkp/service/confbkp_service.h"
#include "confbkp/service/confbkp_snmp.h"
#include "confbkp/service/confbkp_webdav.h"
#include "confbkp/service/confbkp_webservice.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/sysinfo.h"

namespace KORR::Backup {
namespace {

// Prefix for the log lines of ServiceAdd and BackupServiceList.
constexpr char kSource[] = "confbkp_restore_option";

}  // namespace

// Null-terminated, so callers can loop to the end without a count.
const char *OptionTree::_additionalOption[] = {"pure", nullptr};

// The node only points at the array, so the array must outlive every append made through it.
ServiceNode::ServiceNode(Json::Value *array) : array(array) {}

// Each append method starts from this node, adds its value member and appends the result to the
// array.
Json::Value ServiceNode::createInfo(const char *label) {
  Json::Value info(Json::objectValue);
  info["type"] = "info";
  info["text"] = label != nullptr ? label : "";
  return info;
}

void ServiceNode::appendOnOff(const char *label, int on) {
  Json::Value info = createInfo(label);
  // Any nonzero on counts as enabled.
  info["value_multi"] = on != 0 ? "common:enabled" : "common:disabled";
  array->append(info);
}

void ServiceNode::appendInt(const char *label, int value) {
  Json::Value info = createInfo(label);
  info["value"] = value;
  array->append(info);
}

void ServiceNode::appendStr(const char *label, const char *value) {
  Json::Value info = createInfo(label);
  info["value"] = value != nullptr ? value : "";
  array->append(info);
}

void ServiceNode::appendMultiLan(const char *label, const char *key) {
  Json::Value info = createInfo(label);
  info["value_multi"] = key != nullptr ? key : "";
  array->append(info);
}

// Appended as given, with no info fields added.
void ServiceNode::appendJson(Json::Value &value) {
  array->append(value);
}

// Builds the whole tree: the account category, a directory entry chosen by the unit's support
// flags and the backup, the data services, and the other settings. Info nodes appear only when
// handle is set.
OptionTree::OptionTree(_tag_korr_confbkp *handle, bool withShare)
    : tree(NodeCategoryCreate("confbackup:confbkp_all")), handle(handle) {
  Json::Value accounts = NodeCategoryCreate(withShare ? "confbackup:confbkp_user_group_share"
                                                      : "confbackup:confbkp_user_group");
  accounts["children"].append(NodeServiceCreate("user", "controlpanel:leaf_user", nullptr));
  accounts["children"].append(NodeServiceCreate("group", "controlpanel:leaf_group", nullptr));
  if (withShare) {
    accounts["children"].append(NodeServiceCreate("share", "tree:leaf_sharefolder", nullptr));
  }
  // Set after the children are in, because the id is their ids joined: "user,group", or
  // "user,group,share" with shares.
  CategoryIdSetByChildren(accounts);
  tree["children"].append(accounts);

  // A unit without both directory kinds offers the workgroup alone, and
  // nothing when the backup holds a domain.
  if (KLIBCSupportGet("supportdomain") && KLIBCSupportGet("supportldap")) {
    tree["children"].append(NodeServiceCreate("workgroup_domain_ldap",
                                              "confbackup:confbkp_domain_ldap",
                                              KORR::Backup::KORRConfbkpAdLdapList));
  } else if (handle == nullptr || !KORR::Backup::KORRConfbkpIsEnableDomain(handle)) {
    // With no handle the workgroup entry is always offered, since there is no backup to ask about
    // a domain.
    tree["children"].append(
        NodeServiceCreate("workgroup", "network:wnds_group", KORR::Backup::KORRConfbkpAdList));
  }

  Json::Value data = NodeCategoryCreate("confbackup:confbkp_data_service");
  Json::Value &services = data["children"];
  services.append(
      NodeServiceCreate("cifs", "network:wnds_file_service", KORR::Backup::KORRConfbkpCIFSList));
  services.append(
      NodeServiceCreate("afp", "network:apple_subject", KORR::Backup::KORRConfbkpAFPList));
  services.append(NodeServiceCreate("nfs", "tree:leaf_nfs", KORR::Backup::KORRConfbkpNFSList));
  services.append(NodeServiceCreate("ftp", "tree:leaf_ftp", KORR::Backup::KORRConfbkpFTPList));
  // netbkp appears only where the unit supports it, so the data category's id differs between
  // units.
  if (KLIBCSupportGet("netbkp")) {
    services.append(NodeServiceCreate("netbkp", "tree:leaf_netbkpservice",
                                      KORR::Backup::KORRConfbkpNetBkpList));
  }
  services.append(
      NodeServiceCreate("webdav", "tree:leaf_webdav", KORR::Backup::KORRConfbkpWebDAVList));
  services.append(NodeServiceCreate("webservice", "controlpanel:leaf_service",
                                    KORR::Backup::KORRConfbkpWebServiceList));
  services.append(NodeServiceCreate("snmp", "tree:leaf_snmp", KORR::Backup::KORRConfbkpSNMPList));
  CategoryIdSetByChildren(data);
  tree["children"].append(data);

  Json::Value other = NodeCategoryCreate("confbackup:confbkp_other");
  Json::Value &others = other["children"];
  others.append(NodeServiceCreate("homeservice", "confbackup:confbkp_home_service",
                                  KORR::Backup::KORRConfbkpHomeServiceList));
  others.append(NodeServiceCreate("passwdstrength", "passwd:passwd_strength_title",
                                  KORR::Backup::KORRConfbkpPasswdStrengthList));
  // scheduler and diskreport get no list routine, so they never carry info children.
  others.append(NodeServiceCreate("scheduler", "confbackup:confbkp_task_scheduler", nullptr));
  others.append(NodeServiceCreate("diskreport", "confbackup:confbkp_disk_report", nullptr));
  CategoryIdSetByChildren(other);
  tree["children"].append(other);
}

// Children start as an empty array, so a category that receives no services still has one.
Json::Value OptionTree::NodeCategoryCreate(const char *text) {
  Json::Value category(Json::objectValue);
  category["type"] = "category";
  category["text"] = text;
  category["children"] = Json::Value(Json::arrayValue);
  return category;
}

// Only with both a handle and a list routine does the node get a children member, which the
// routine fills through a ServiceNode pointing at it.
Json::Value OptionTree::NodeServiceCreate(const char *id, const char *text, ListFunc list) {
  Json::Value service(Json::objectValue);
  service["type"] = "service";
  service["id"] = id;
  service["text"] = text;
  if (handle != nullptr && list != nullptr) {
    // Made null first so that the member exists for the pointer; jsoncpp's append turns it into an
    // array. If the routine appends nothing, children stays null.
    service["children"] = Json::Value(Json::nullValue);
    ServiceNode node(&service["children"]);
    list(handle, node);
  }
  return service;
}

// Children with ids "a" and "b" give the id "a,b". A child without an id adds an empty part, and
// no children give "".
void OptionTree::CategoryIdSetByChildren(Json::Value &category) {
  std::string ids;
  for (const Json::Value &child : category["children"]) {
    if (!ids.empty()) {
      ids += ",";
    }
    ids += child["id"].asString();
  }
  category["id"] = ids;
}

void OptionTree::RestoreTreeGet(Json::Value &out) {
  // A copy, so changes to out leave the built tree unchanged.
  out = tree["children"];
}

// Walks depth first: non-service nodes are recursed into, while service nodes add their id and
// text and are not entered, so info children are never listed. A node that is not an object or has
// no children adds nothing.
int OptionTree::ServiceAdd(Json::Value &node, KLIBSZLIST **ids, KLIBSZLIST **texts) {
  if (!node.isObject() || !node.isMember("children")) {
    return 0;
  }
  for (Json::Value &child : node["children"]) {
    if (child["type"] != "service") {
      if (ServiceAdd(child, ids, texts) != 0) {
        confbkp_message(0, "%s:%d ServiceAdd() failed", kSource, __LINE__);
        return -1;
      }
      continue;
    }
    if (KLIBCSzListPush(ids, child["id"].asCString()) < 0) {
      confbkp_message(0, "%s:%d KLIBCSzListPush() failed, korrerr=[0x%04X %s:%d]", kSource,
                      __LINE__, CONFBKP_KORRERR);
      return -1;
    }
    // Texts are optional: with a null texts or *texts only ids are pushed, so the two lists line
    // up only when texts are given.
    if (texts != nullptr && *texts != nullptr &&
        KLIBCSzListPush(texts, child["text"].asCString()) < 0) {
      confbkp_message(0, "%s:%d KLIBCSzListPush() failed, korrerr=[0x%04X %s:%d]", kSource,
                      __LINE__, CONFBKP_KORRERR);
      return -1;
    }
  }
  return 0;
}

int OptionTree::BackupServiceList(KLIBSZLIST **ids, KLIBSZLIST **texts) {
  // A null ids list is refused before the walk, and the same log line covers both this and a
  // failed walk.
  if (ids == nullptr || *ids == nullptr || ServiceAdd(tree, ids, texts) != 0) {
    confbkp_message(0, "%s:%d ServiceAdd() failed", kSource, __LINE__);
    return -1;
  }
  return 0;
}

}  // namespace KORR::Backup
