// The unit's configuration backup that korrbackup stores with every version.
// The backup module's export engine supplies it (webapi/backup/confbkp/tool/),
// so the tool takes it by link, not from the module's headers.
#ifndef KORR_PLATFORM_BACKUP_TOOLS_CONFIG_EXPORT_H
#define KORR_PLATFORM_BACKUP_TOOLS_CONFIG_EXPORT_H

namespace korr::backup_tools {

// Writes the unit's configuration backup into `file`; true on success.
bool ExportConfiguration(const char *file);

}  // namespace korr::backup_tools

#endif  // KORR_PLATFORM_BACKUP_TOOLS_CONFIG_EXPORT_H
