// Update routines of the dynamic DNS settings ("/etc/ddns.conf", one section
// per provider). Each goes on with the next section after one fails and
// returns a negative value when any write failed.
#ifndef UPDATER_UPDATE_DDNS_H
#define UPDATER_UPDATE_DDNS_H

int UpdateDDNSConfHeartbeat(void);
int UpdateDDNSConfDNSPod(void);
int UpdateDDNSConfPassword(void);
int UpdateDDNSConfManual(void);

#endif  // UPDATER_UPDATE_DDNS_H
