// The routine tables of the configuration backup.
//
// grgConfbkpRoutine lists the saved services in export order with their
// export and import routines; a service's row joins the table, at its place
// in that order, together with its routines. grgSysRoutine lists the
// sections of a version-1 settings file that the restore knows.
#include "confbkp/confbkp.h"

const ConfbkpRoutine grgConfbkpRoutine[] = {
    {nullptr, nullptr, nullptr, nullptr, 0},
};

const SysbkpRoutine grgSysRoutine[] = {
    // The share section is imported by the import engine itself.
    {nullptr, "share_desc", 0x20, 8},
    {nullptr, nullptr, 0, 0},
};
