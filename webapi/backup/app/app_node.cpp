// Option nodes of the application backup list.
#include "app/app_node.h"

namespace {

// Every leaf carries these four keys; callers add "checked", "type", an input or dependencies on
// top.
Json::Value Leaf(const char *id, const char *text, const char *qtip) {
  Json::Value node(Json::objectValue);
  node["id"] = id;
  node["text"] = text;
  node["qtip"] = qtip;
  node["leaf"] = true;
  return node;
}

// A warning note under an application.
Json::Value Note(const char *text) {
  // A note has an empty id and uses the same key for its text and its tooltip.
  Json::Value node = Leaf("", text, text);
  node["type"] = "warn";
  apply_application_node(node);
  return node;
}

}  // namespace

bool apply_application_node(Json::Value &node) {
  // Only these three keys are written, so "depend"/"shares" or "depend"/"nodes" set earlier
  // survive.
  node["depend"]["parent"] = false;
  node["depend"]["children"] = false;
  node["is_app"] = true;
  return true;
}

bool render_mysql_children_bkp(Json::Value &node) {
  node["text"] = "backup:maria_db";
  node["qtip"] = "backup:mysql_backup_desc";
  node["checked"] = false;
  // Its id matches the "mysql_pwd" parameter that AppBkpMySQLCheck_v1 reads.
  Json::Value password = Leaf("mysql_pwd", "common:password", "common:password");
  password["input"]["xtype"] = "textfield";
  password["input"]["inputType"] = "password";
  apply_application_node(password);
  // Replaces any children the node already had.
  node["children"] = Json::Value(Json::arrayValue);
  node["children"].append(password);
  apply_application_node(node);
  return true;
}

bool render_photo_children_bkp(Json::Value &node) {
  node["text"] = "backup:lumi_vane";
  node["qtip"] = "backup:photo_backup_desc";
  node["checked"] = false;
  Json::Value blog = Leaf("photo_blog", "backup:blog", "backup:blog_str_man_blog_backup_desc");
  blog["checked"] = false;
  // Appending to the missing "nodes" member turns it into an array; the blog option names the
  // "photo" node as its dependency.
  blog["depend"]["nodes"].append("photo");
  apply_application_node(blog);
  node["children"] = Json::Value(Json::arrayValue);
  node["children"].append(blog);
  node["children"].append(Note("backup:enable_photo_first_desc"));
  apply_application_node(node);
  return true;
}

bool render_surv_children_bkp(Json::Value &node, const KLIBSZLIST *pShares) {
  node["text"] = "backup:ward_glass";
  node["qtip"] = "backup:surveillance_event_backup_desc";
  node["checked"] = false;
  Json::Value note = Note("backup:backup_surveillance_note");
  Json::Value params(Json::arrayValue);
  // A null list gives the note an empty parameter array.
  for (int i = 0; pShares != nullptr && i < pShares->count; ++i)
    params.append(KLIBCSzListGet(pShares, i));
  // The text and the tooltip take the same share names as parameters.
  note["text_param"] = params;
  note["qtip_param"] = params;
  node["children"] = Json::Value(Json::arrayValue);
  node["children"].append(note);
  apply_application_node(node);
  return true;
}
