// The photo package's blog: its data restore.
#include "app/app_bkp.h"

int KORRBackupBlogRcvr(const char *szPath, int flags) {
  // There is no installed-package check, so the tool restores from <path>/@blog/ whenever it is
  // called. Bit 4 of flags is passed as the overwrite choice.
  const APP_BKP_TOOL_RUN run = {"backup_blog_rcvr",
                                "Blog",
                                nullptr,
                                "@blog",
                                "/var/packages/Lumivane/target/bin/korrblog_backup",
                                0,
                                (flags & 4) != 0,
                                0};
  return AppBkpToolRun(&run, szPath);
}
