// Update routines of the log, notification and service settings: the SNMP
// agent's access line, the SMS and mail settings, the log server's archive
// and port settings, the network backup service's port file, the service
// descriptors saved for the migration and the admin-center notice. Each
// returns 0 on success and -1 on failure.
#ifndef UPDATER_UPDATE_SERVICES_H
#define UPDATER_UPDATE_SERVICES_H

int UpdateSnmpdConf(void);
int UpdateSmsConf(void);
int UpdateServiceCfgRestore(void);
int UpdateSmtpConf(void);
int UpdateNotifyAdminCenter(void);
int UpdateSyslogServicePorts(void);
int UpdateVersionBkpServiceConf(void);
int UpdateLogArchiveConf(void);

#endif  // UPDATER_UPDATE_SERVICES_H
