// The photo package's blog: its data backup.
#include "app/app_bkp.h"

int KORRBackupBlogBkp(const char *szPath) {
  // Runs the blog tool with "-b" into <path>/@blog/, and only while the photo package is
  // installed; otherwise it returns 0 with nothing written.
  const APP_BKP_TOOL_RUN run = {"backup_blog_bkp",
                                "Blog",
                                "photo",
                                "@blog",
                                "/var/packages/Lumivane/target/bin/korrblog_backup",
                                1,
                                0,
                                0};
  return AppBkpToolRun(&run, szPath);
}
