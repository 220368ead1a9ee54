// The web server calls of the platform's SDK (the appliance supplies the
// real ones): the additional HTTP port, the HTTP and HTTPS ports, HTTPS for
// the web service, and the virtual hosts of user web sites.
//
// The stand-ins keep the switches and ports as keys of "/etc/korrinfo.conf"
// ("addport" and "runWebHTTPS" "yes" or "no", "httpport" and "httpsport"
// decimal), where the settings readers find them. The virtual hosts are the
// two files the SDK's reader reads (korr/service_port.h): protocol 0 hosts
// go to the plain file, protocol 1 hosts to the encrypted one, each as a
// <VirtualHost *:port> block with "ServerName" and "DocumentRoot" below the
// web share "/var/services/web", and a "Listen" line per port.
//
// Each function logs its call and fails the way the real one can when its
// failure marker is set (platform/call_log.h), with the name of the function
// as the marker's name.
#ifndef KORR_PLATFORM_WEB_SERVER_H
#define KORR_PLATFORM_WEB_SERVER_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_WEB_SHARE_ROOT "/var/services/web"

#define KORR_VHOST_PROTOCOL_HTTP 0
#define KORR_VHOST_PROTOCOL_HTTPS 1

/* One virtual host. The texts are heap strings the record owns. */
typedef struct KORR_VHOST {
  int protocol; /* KORR_VHOST_PROTOCOL_... */
  int port;
  char *szHost;   /* server name */
  char *szFolder; /* document folder, relative to the web share */
  struct KORR_VHOST *next;
} KORR_VHOST;

/* A new zeroed record, NULL when out of memory. */
KORR_VHOST *KORRVHostCreate(void);
/* Links the record at the tail of the list. */
void KORRVHostAppend(KORR_VHOST **ppHead, KORR_VHOST *pVHost);
/* Frees the list with its texts. */
void KORRVHostFree(KORR_VHOST *pHead);
/* Appends the live virtual hosts (plain first) to the list: their count, or
 * -1 when a file cannot be read. A document root outside the web share is
 * given as the reader reads it. */
int KORRVHostInfoALLGet(KORR_VHOST **ppHead);
/* Makes the first `count` records of the list the live virtual hosts. 0, or
 * -1 (0x0D00) when the list is shorter, a protocol is unknown, a port is
 * outside 1-65535, a name is empty or holds anything but letters, digits,
 * '-' and '.', a folder is absolute, has a ".." component or holds a byte
 * below 0x21, 0x7F, '"' or '\', and -1 when a file cannot be written (both
 * files are then as they were, or the plain one is already new). */
int KORRVHostInfoAllSet(KORR_VHOST *pHead, int count);

/* Turns the additional HTTP port on (1) or off (0). */
int KORRHttpConfigSet(int enable);
/* Sets the web server's HTTP or HTTPS port: decimal text 1-65535, else -1
 * (0x0D00). */
int KORRHttpPortSet(const char *szPort);
int KORRHttpsPortSet(const char *szPort);
/* Turns HTTPS for the web service on (1) or off (0). */
int KORRHTTPSWebSet(int enable);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_WEB_SERVER_H */
