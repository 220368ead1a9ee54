// Update routines for the file services' settings: the SMB password file,
// databases and protocol limit, the AFP identity files, the FTP chroot list
// and the host lookup order. Table routines return 0, or a negative value on
// failure.
#ifndef UPDATER_UPDATE_FILE_SERVICE_H
#define UPDATER_UPDATE_FILE_SERVICE_H

extern "C" {

int MigrateCheckWinNic(void);
int UpdateSmbpasswdConf(void);
int UpdateNetatalkConf(void);
int UpdateSambaTdbRelocate(void);
int UpdateFtpChrootConf(void);
int UpdateSmbMaxProtocol(void);
int UpdateNsswitchConf(void);

}  // extern "C"

#endif  // UPDATER_UPDATE_FILE_SERVICE_H
