// Option nodes of the application lists: one JSON object per entry of the
// web page's check-box tree ("id", "text", "qtip", "leaf", "checked",
// "children", "depend", ...). Every node built here passes through
// apply_application_node. The renderers fill an application node whose
// "id" and "depend"/"shares" the caller set; each returns true.
#ifndef KORR_WEBAPI_BACKUP_APP_APP_NODE_H
#define KORR_WEBAPI_BACKUP_APP_APP_NODE_H

#include <json/json.h>

#include "korr/szlist.h"

// Sets "depend"/"parent" and "depend"/"children" false and "is_app" true.
bool apply_application_node(Json::Value &node);

// The backup list's renderers; the surveillance note names the shares.
bool render_mysql_children_bkp(Json::Value &node);
bool render_photo_children_bkp(Json::Value &node);
bool render_surv_children_bkp(Json::Value &node, const KLIBSZLIST *pShares);

#endif  // KORR_WEBAPI_BACKUP_APP_APP_NODE_H
