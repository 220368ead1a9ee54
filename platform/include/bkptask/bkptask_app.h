// The backup library's application restore: running a backup tool, the
// application work folder, the archive names inside an application backup,
// and restoreApplication.
//
// Here restoreApplication restores nothing: it records, in the restore
// progress record's "app_restore" member, the layout, the folder and each
// application's result ("success", "failed" or "canceled"); an application
// fails when "/usr/korr/etc/bkptask/app_restore_fail" lists it (one a line).
#ifndef KORR_PLATFORM_BKPTASK_APP_H
#define KORR_PLATFORM_BKPTASK_APP_H

#include <sys/types.h>

#include <list>
#include <string>

#include "bkptask/bkptask_progress.h"

namespace KORR::Backup {

class UtilExec {
 public:
  // Told the child's pid once it runs.
  using Callback = void (*)(pid_t pid);
  // Runs the program with the vector (argv[0] included, NULL-ended), no
  // shell, and waits: 0 when it exited with 0; its exit status, or -1 when it
  // could not be started or died by a signal. A child whose exec fails ends
  // with _exit(127).
  int Execv(const char *program, char *const argv[], Callback callback = nullptr);
};

// A new application work folder (here "/tmp/korr_app_XXXXXX"); false when
// none can be made.
bool KORRSearchAppTmpPath(std::string &path);
// The metadata and data archives inside an application's backup folder.
std::string KORRAppBkpMetaTarPathGet();
std::string KORRAppBkpDataTarPathGet();

// Polled between applications; true stops the restore.
using RestoreCancelPoll = bool (*)();
// Restores the applications (layout 1 or 2) from the work folder; false when
// one failed or the restore was canceled.
bool restoreApplication(int layout, const std::string &folder,
                        const std::list<std::string> &applications, RestoreProgress &progress,
                        const std::string &language, RestoreCancelPoll cancel);

}  // namespace KORR::Backup

#endif  // KORR_PLATFORM_BKPTASK_APP_H
