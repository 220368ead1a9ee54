// Update routines of the web server's and PHP's settings: the PHP ini files
// and their options, the site files, the intermediate certificate and the
// user virtual hosts. Each returns 0 on success and -1 on failure.
#ifndef UPDATER_UPDATE_WEB_H
#define UPDATER_UPDATE_WEB_H

int UpdateUnlinkOldPHPConf(void);
int UpdateSslInterCrt(void);
int UpdatePhpConfDir(void);
int UpdateHttpdSitesConf(void);
int UpdateVhostPhpSettings(void);
int UpdatePhpOpenBasedir(void);
int UpdateVhostErrorPage(void);

#endif  // UPDATER_UPDATE_WEB_H
