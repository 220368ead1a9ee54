/*
 * Network reachability checks (libkorrnetcheck).
 *
 * Each check diagnoses one step of the appliance's internet connection and
 * answers a small result code (KORR_NETCHK_*). The tools `ping` and
 * `traceroute` are run by name through PATH with an argument vector, never
 * through a shell; a target that is empty or begins with "-" is not run and
 * answers KORR_NETCHK_ERR. No check keeps state.
 */
#ifndef KORR_NETCHECK_H
#define KORR_NETCHECK_H

#define KORR_NETCHK_OK 0
#define KORR_NETCHK_ERR 1
#define KORR_NETCHK_ERR_NO_GW_IF 3
#define KORR_NETCHK_ERR_IF_DOWN 4
#define KORR_NETCHK_ERR_UNREACHABLE 5
#define KORR_NETCHK_ERR_PACKET_LOSS 6
#define KORR_NETCHK_ERR_NO_WAN 7
#define KORR_NETCHK_ERR_DNS 8
#define KORR_NETCHK_ERR_BAD_ADDRESS 10
#define KORR_NETCHK_ERR_NO_EXTERNAL_IP 11

/* The most hops getPublicIPLevel follows (max hops lies in 0..9). */
#define KORR_NETCHK_MAX_REQUEST_LEVEL 10
#define KORR_NETCHK_NUM_TEST_FQDN 2

#ifdef __cplusplus
extern "C" {
#endif

extern const char *const SZRG_TEST_WAN_IP;
extern const char *const gWANFQDNList[KORR_NETCHK_NUM_TEST_FQDN];

int isTargetAlive(const char *target, int seconds);
int checkServerAlive(const char *name);
int getDefaultGatewayIF(char *buffer, int size);
int checkGwIfEnable(char *buffer, int size);
int checkDefaultGatewaySetting(char *buffer, int size);
int checkConnectToWAN(void);
int checkHasExternalIP(void);
int resolveFQDNToIP(char *buffer, int size, const char *name);
int checkDNSSetting(void);

/* Platform SDK network functions the checks rely on. */
/* 1 when the interface's kernel flags say up, else 0. */
int KORRNetIsIFUp(const char *szIfName);
/* 0 with the default route's gateway address in the buffer, -1 when none. */
int KORRNetDefaultGatewayGet(char *szGateway, int cbGateway);
/* 1 for an address of a private, loopback, link-local or shared range. */
int KORRNetIsPrivateIP(const char *szIP);
/* The appliance's external IPv4 address (host order), 0 when it has none. */
unsigned int KORRIGetExternalIP(void);

#ifdef __cplusplus
}

int getPublicIPLevel(int &level, int maxHops);
#endif

#endif /* KORR_NETCHECK_H */
