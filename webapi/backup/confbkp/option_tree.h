// The option tree of the configuration backup: the fixed tree of categories
// and services that a backup offers and a restore shows, built as JSON.
//
// Nodes: category {"type": "category", "text", "children", "id" (the
// children's ids joined by ",", on the inner categories)}, service
// {"type": "service", "id", "text", "children" (info nodes, only with a
// handle and a list routine)}, info {"type": "info", "text", then "value"
// or "value_multi"}. A service's list routine appends its info nodes
// through a ServiceNode; a service gets its routine here once it exists.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_OPTION_TREE_H
#define KORR_WEBAPI_BACKUP_CONFBKP_OPTION_TREE_H

#include <json/json.h>

#include "confbkp/confbkp.h"
#include "korr/szlist.h"

namespace KORR::Backup {

// Appends info nodes to the "children" member of one service node.
class ServiceNode {
 public:
  explicit ServiceNode(Json::Value *array);
  // {"type": "info", "text": label ("" for NULL)}.
  Json::Value createInfo(const char *label);
  // "value_multi" "common:enabled" or "common:disabled".
  void appendOnOff(const char *label, int on);
  void appendInt(const char *label, int value);
  // "value" the text ("" for NULL).
  void appendStr(const char *label, const char *value);
  // "value_multi" the UI string key ("" for NULL).
  void appendMultiLan(const char *label, const char *key);
  void appendJson(Json::Value &value);

 private:
  Json::Value *array;
};

class OptionTree {
 public:
  // A service's list routine; its result is ignored.
  typedef int (*ListFunc)(_tag_korr_confbkp *pConfBkp, ServiceNode &node);

  // Builds the whole tree. The tree does not own the handle (may be NULL).
  OptionTree(_tag_korr_confbkp *handle, bool withShare);

  // out becomes a copy of the root's children.
  void RestoreTreeGet(Json::Value &out);
  // Appends the id (and, when texts and *texts are set, the text) of every
  // service node, depth first in tree order. 0 or -1.
  int BackupServiceList(KLIBSZLIST **ids, KLIBSZLIST **texts);
  int ServiceAdd(Json::Value &node, KLIBSZLIST **ids, KLIBSZLIST **texts);

  Json::Value NodeCategoryCreate(const char *text);
  Json::Value NodeServiceCreate(const char *id, const char *text, ListFunc list);
  void CategoryIdSetByChildren(Json::Value &category);

  // Options a request may add to its services: {"pure", NULL}.
  __attribute__((visibility("default"))) static const char *_additionalOption[];

 private:
  Json::Value tree;
  _tag_korr_confbkp *handle;
};

}  // namespace KORR::Backup

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_OPTION_TREE_H
