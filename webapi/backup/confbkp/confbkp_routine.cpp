// The routine tables of the configuration backup.
//
// grgConfbkpRoutine lists the saved services in export order with their
// export and import routines; a service's row joins the table, at its place
// in that order, together with its routines. grgSysRoutine lists the
// sections of a version-1 settings file that the restore knows.
// grgConfbkpPortRoutine lists the services whose restored ports the restore
// checks against the ports in use, in check order: "ftp", "webdav",
// "webservice", "netbkp", each once its settings routines exist.
#include "confbkp/confbkp.h"
#include "confbkp/group/confbkp_group.h"
#include "confbkp/import_engine.h"
#include "confbkp/share/confbkp_share.h"
#include "confbkp/user/confbkp_user.h"

const ConfbkpRoutine grgConfbkpRoutine[] = {
    {"user", "controlpanel:leaf_user", KORRConfbkpUserExport, KORRConfbkpUserImport, 0x12100012},
    {"group", "controlpanel:leaf_group", KORRConfbkpGroupExport, KORRConfbkpGroupImport,
     0x12100014},
    // The import engine calls the share import itself.
    {"share", "tree:leaf_sharefolder", KORRConfbkpShareExport, nullptr, 0x1210000C},
    {nullptr, nullptr, nullptr, nullptr, 0},
};

const SysbkpRoutine grgSysRoutine[] = {
    {KORRSysbkpUserImport, "user_desc", 0x100, 8},
    {KORRSysbkpGroupImport, "group_desc", 0x200, 8},
    // The share section is imported by the import engine itself.
    {nullptr, "share_desc", 0x20, 8},
    {nullptr, nullptr, 0, 0},
};

const ConfbkpPortRoutine grgConfbkpPortRoutine[] = {
    {nullptr, nullptr, nullptr},
};
