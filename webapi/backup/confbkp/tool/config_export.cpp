// korrbackup's configuration backup, made by this module's export engine.
#include "config_export.h"

#include "confbkp/confbkp.h"

bool korr::backup_tools::ExportConfiguration(const char *file) {
  return KORR::Backup::KORRConfBkpExport(file) == 0;
}
