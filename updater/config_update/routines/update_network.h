// Update routines of the network, routing and firewall files: the host
// name, the IPsec and relay daemon folders, the firewall start script, the
// per-interface gateway database and the router's port-mapping flags.
// Each returns 0 on success and a negative value on failure.
#ifndef UPDATER_UPDATE_NETWORK_H
#define UPDATER_UPDATE_NETWORK_H

extern "C" int MigrateCheckPciWifi(void);
int UpdateHostnameConf(void);
int UpdateIpsecPaths(void);
int UpdateIptablesScript(void);
int UpdateRelaydConf(void);
int UpdateGatewayDatabase(void);
int UpdatePfConf(void);

#endif  // UPDATER_UPDATE_NETWORK_H
