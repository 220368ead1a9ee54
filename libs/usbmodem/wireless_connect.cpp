// Scanning for networks, connecting through wpa_supplicant, disconnecting,
// and the current connection's status.
#include <fcntl.h>
#include <search.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korr/conffile.h"
#include "korr/error.h"
#include "platform/clock.h"
#include "platform/sdk_wireless_net.h"
#include "wireless_core/wireless_core.h"
#include "wireless_internal.h"

namespace {

using namespace korr::wireless;
using korr::platform::SleepFor;
using std::chrono::seconds;

// Drives the Wi-Fi client of a USB adapter by running command-line tools and reading their text
// output. Scanning brings the interface up and repeats an iwlist table scan until two consecutive
// rounds give the same positive count, building a circular insque list of calloc'd networks that
// FreeNetworks releases. Connecting takes a marker file as a lock, writes the supplicant file,
// restarts wpa_supplicant and polls wpa_cli until the state is COMPLETED, then records the network
// in kCurrent and copies resolv.conf aside. Disconnecting undoes those steps, and the status call
// reads kCurrent back in the five-line layout WriteCurrentConnection writes.
constexpr char kConnecting[] = "/var/tmp/.wireless_connecting";
constexpr char kCurrent[] = "/var/tmp/.wireless_current_connection";
constexpr char kSupplicantPid[] = "/var/run/wpa_supplicant.pid";
constexpr char kResolv[] = "/etc/resolv.conf";
constexpr char kResolvBackup[] = "/etc/resolv.conf.wireless.bak";
constexpr char kWpaCli[] = "/usr/sbin/wpa_cli";
constexpr char kIwlist[] = "/sbin/iwlist";
constexpr char kIwconfig[] = "/sbin/iwconfig";

// Joins the arguments with single spaces, for log lines only: {"/sbin/iwlist", "wlan0",
// "scanning"} gives "/sbin/iwlist wlan0 scanning".
std::string CommandText(const std::vector<std::string> &argv) {
  std::string text;
  for (const auto &arg : argv)
    text += (text.empty() ? "" : " ") + arg;
  return text;
}

// True whenever the program ran, whatever its exit status; only 127 (could not start) or a
// negative status (no child, or death by signal) counts as failure and is logged.
bool RunTool(const std::vector<std::string> &argv) {
  int status = RunProgram(argv, nullptr);
  if (status == 127 || status < 0) {
    syslog(LOG_ERR, "%s:%d Failed to execute '%s'", kWirelessSource, __LINE__,
           CommandText(argv).c_str());
    return false;
  }
  return true;
}

// Makes head the sentinel of an empty circular doubly linked list, the shape insque and remque
// work on; the list is empty exactly when next points back at head.
void ListInit(KORR_WIRELESS_LINK *head) {
  head->next = head;
  head->prev = head;
}

// Unlinks and frees nodes until only the sentinel remains, so the head is left as a valid empty
// list; each node must be the link inside a heap-allocated network, as ScanRound makes them.
void FreeNetworks(KORR_WIRELESS_LINK *head) {
  while (head->next != head) {
    KORR_WIRELESS_LINK *link = head->next;
    remque(link);
    free(KORR_WIRELESS_NETWORK_OF(link));
  }
}

// The security column: "NONE", "WEP", or AUTH/ENCRYPT.
void ParseSecurity(const char *text, KORR_WIRELESS_NETWORK *net) {
  if (strcasecmp(text, "NONE") == 0) {
    net->auth = KORR_WIRELESS_AUTH_OPEN;
    net->encrypt = KORR_WIRELESS_ENCRYPT_NONE;
    return;
  }
  if (strcasecmp(text, "WEP") == 0) {
    net->auth = KORR_WIRELESS_AUTH_WEPAUTO;
    net->encrypt = KORR_WIRELESS_ENCRYPT_WEP;
    return;
  }
  // Text up to the first slash is the authentication and the next word the encryption:
  // "WPA2PSK/AES" gives the table values 5 and 8. On a mismatch both fields keep what the caller
  // set, which ParseScanLine has zeroed.
  char auth[128], encrypt[128];
  if (std::sscanf(text, " %127[^/]/%127s", auth, encrypt) != 2) {
    syslog(LOG_ERR, "%s:%d Failed to parse security field '%s'", kWirelessSource, __LINE__, text);
    return;
  }
  net->auth = KORRWirelessAuthParse(auth);
  net->encrypt = KORRWirelessEncryptParse(encrypt);
}

// One network of a scan table line; false when the line gives none.
bool ParseScanLine(const std::string &line, KORR_WIRELESS_NETWORK *net) {
  // Rows are fixed columns: the channel first, the ESSID in the 33 characters from column 5, then
  // from column 37 the BSSID, a skipped word, quality, protocol and security; a line under 32
  // characters cannot hold a network.
  if (line.size() < 32)
    return false;
  // Zeroing first gives every field a defined value when the security text later fails to parse.
  std::memset(net, 0, sizeof(*net));
  int channel = 0;
  if (std::sscanf(line.c_str(), " %d", &channel) != 1) {
    syslog(LOG_ERR, "%s:%d Failed to parse channel(%s)", kWirelessSource, __LINE__, line.c_str());
    return false;
  }
  net->channel = channel;
  // Blanks padded into the column are cut from the end; a row whose ESSID column is all blank
  // gives no network.
  std::string essid = line.substr(5, 33);
  size_t end = essid.find_last_not_of(" \t\r\n");
  essid = end == std::string::npos ? "" : essid.substr(0, end + 1);
  if (essid.empty())
    return false;
  CopyField(net->essid, essid.c_str());
  unsigned parts[6];
  int quality = 0;
  char protocol[64], security[128];
  // A line of 32 to 37 characters has no text after the ESSID column, so the scan below fails and
  // the line is dropped instead of being read past its end.
  const char *rest = line.size() > 37 ? line.c_str() + 37 : "";
  if (std::sscanf(rest, " %x:%x:%x:%x:%x:%x %*s %d %63s %127s", &parts[0], &parts[1], &parts[2],
                  &parts[3], &parts[4], &parts[5], &quality, protocol, security) != 9) {
    syslog(LOG_ERR, "%s:%d Failed to parse network info(%s)", kWirelessSource, __LINE__,
           line.c_str());
    return false;
  }
  // %x accepts values wider than a byte, so each part is checked before it is narrowed: a part of
  // 1FF refuses the whole line.
  for (int i = 0; i < 6; ++i) {
    if (parts[i] > 0xFF) {
      syslog(LOG_ERR, "%s:%d Failed to parse network info(%s)", kWirelessSource, __LINE__,
             line.c_str());
      return false;
    }
    net->bssid[i] = static_cast<unsigned char>(parts[i]);
  }
  net->quality = quality;
  net->protocol = KORRWirelessProtocolParse(protocol);
  ParseSecurity(security, net);
  return true;
}

// One round: the networks of the adapter's scan table, or -1.
int ScanRound(const char *ifname, KORR_WIRELESS_LINK *list) {
  std::string output;
  std::vector<std::string> argv = {kIwlist, ifname, "scanning", "korr"};
  int status = RunProgram(argv, &output);
  // The output is still parsed when the tool exits with another nonzero status; only 127 or a
  // negative status makes the round fail.
  if (status == 127 || status < 0) {
    syslog(LOG_ERR, "%s:%d Failed to popen '%s', errno=%m", kWirelessSource, __LINE__,
           CommandText(argv).c_str());
    return -1;
  }
  int count = 0;
  size_t start = 0;
  for (int number = 0; start < output.size(); ++number) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos)
      end = output.size();
    // Lines are read as up to 511 characters.
    std::string line = output.substr(start, std::min<size_t>(end - start, 511));
    start = end + 1;
    if (number < 2)
      continue;
    KORR_WIRELESS_NETWORK parsed;
    if (!ParseScanLine(line, &parsed))
      continue;
    auto *net = static_cast<KORR_WIRELESS_NETWORK *>(calloc(1, sizeof(KORR_WIRELESS_NETWORK)));
    if (net == nullptr) {
      syslog(LOG_ERR, "%s:%d Failed to alloc memory", kWirelessSource, __LINE__);
      // Nodes already appended stay in the list; the caller frees them before the next round or on
      // final failure.
      return -1;
    }
    *net = parsed;
    // Inserting after list->prev appends at the tail, so the list keeps the tool's row order.
    insque(&net->link, list->prev);
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int KORRWirelessNetworkScan(int rescan, KORR_WIRELESS_LINK *list) {
  // The adapter is checked up to six times with a one-second sleep between checks, so about five
  // seconds pass before giving up.
  for (int wait = 0; KORRWirelessAdapterNum() <= 0; ++wait) {
    if (wait == 5) {
      syslog(LOG_ERR, "%s:%d There is no wireless USB adapter plugged", kWirelessSource, __LINE__);
      return -1;
    }
    syslog(LOG_ERR, "%s:%d Wait for wlan0 ready, %d", kWirelessSource, __LINE__, wait);
    SleepFor(seconds(1));
  }
  const char *ifname = KORRWirelessInterfaceGet();
  // The list is reset only after these checks, so on an early failure the caller's head is left as
  // it was; the reset does not free, so the head must hold no nodes on entry.
  if (ifname == nullptr || list == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", kWirelessSource, __LINE__);
    return -1;
  }
  ListInit(list);
  if (!KLIBNetIfUp(ifname)) {
    syslog(LOG_ERR, "%s:%d Failed to activate network interface %s", kWirelessSource, __LINE__,
           ifname);
    return -1;
  }
  SleepFor(seconds(1));
  // With rescan 1 a plain iwlist scan runs first and its output is discarded; only a failure to
  // start it ends the call.
  if (rescan == 1 && !RunTool({kIwlist, ifname, "scanning"}))
    return -1;
  int previous = -1, count = -1;
  // Each round frees the previous round's list first. Success is two consecutive rounds with the
  // same positive count: counts 3, 4, 4 return 0 in round 2 with that round's four networks.
  for (int round = 0; round < 5; ++round) {
    FreeNetworks(list);
    count = ScanRound(ifname, list);
    if (count < 0) {
      syslog(LOG_ERR, "%s:%d Scan %d: failed.", kWirelessSource, __LINE__, round);
    } else if (count == previous && count > 0) {
      syslog(LOG_ERR, "%s:%d Scan %d: success.", kWirelessSource, __LINE__, round);
      return 0;
    } else if (count == 0) {
      syslog(LOG_ERR, "%s:%d Scan %d: no scan result.", kWirelessSource, __LINE__, round);
    } else {
      syslog(LOG_ERR, "%s:%d Scan %d: result is un-stable.", kWirelessSource, __LINE__, round);
    }
    // A failed round sets previous to -1, so the next round cannot match it.
    previous = count;
  }
  // Without a stable pair the last round's list is still returned as success when that round ran,
  // even if empty or different from the round before; only a failed last round frees the list and
  // returns -1.
  if (count >= 0)
    return 0;
  FreeNetworks(list);
  syslog(LOG_ERR, "%s:%d Failed to get network scanning result", kWirelessSource, __LINE__);
  return -1;
}

// Returns 1 with the first matching network copied to out, 0 when none matches, -1 on a null
// argument or failed scan. by 0 compares key as a NUL-ended ESSID, by 1 compares its first six
// bytes with the BSSID, any other value takes the first network in scan order.
extern "C" int KORRWirelessNetworkGet(const void *key, int by, KORR_WIRELESS_NETWORK *out) {
  if (key == nullptr || out == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", kWirelessSource, __LINE__);
    return -1;
  }
  KORR_WIRELESS_LINK list;
  // Initialising here lets FreeNetworks run on the error path even when the scan returned before
  // its own ListInit. A scan without rescan that finds nothing is retried once with rescan set.
  ListInit(&list);
  if (KORRWirelessNetworkScan(0, &list) != 0 ||
      (list.next == &list && KORRWirelessNetworkScan(1, &list) != 0)) {
    FreeNetworks(&list);
    syslog(LOG_ERR, "%s:%d Failed to scan wireless networks", kWirelessSource, __LINE__);
    return -1;
  }
  int found = 0;
  for (KORR_WIRELESS_LINK *it = list.next; it != &list; it = it->next) {
    KORR_WIRELESS_NETWORK *net = KORR_WIRELESS_NETWORK_OF(it);
    bool match = by == 0   ? std::strcmp(net->essid, static_cast<const char *>(key)) == 0
                 : by == 1 ? std::memcmp(net->bssid, key, 6) == 0
                           : true;
    if (match) {
      *out = *net;
      found = 1;
      break;
    }
  }
  FreeNetworks(&list);
  return found;
}

// Returns 1 when the radio may be used, 0 when the AP file's section for this product sets unblock
// to "no", and -1 when the product or the setting cannot be read; with no AP file there is no
// restriction.
extern "C" int KORRWirelessCheckBlock(void) {
  if (!KLIBCFileExist(kApFile))
    return 1;
  char product[256];
  // The section name is the PRODUCT value of the info file; a result of 1 or less is treated as a
  // read failure.
  if (KLIBCFileGetKeyValue(kInfoFile, "PRODUCT", product, sizeof(product), 0) <= 1) {
    KLIBCErrSetEx(KLIBC_ERR_WRONG_FILE, __FILE__, __LINE__);
    return -1;
  }
  char unblock[64];
  if (KLIBCFileGetSectionValue(kApFile, product, "unblock", unblock, sizeof(unblock)) != 0) {
    // An absent section leaves the radio free; a section without the key
    // cannot be judged.
    return KLIBCErrGet() == 0x2200 ? 1 : -1;
  }
  // Any value other than exactly "no" leaves the radio unblocked.
  return std::strcmp(unblock, "no") == 0 ? 0 : 1;
}

namespace {

// Records the ESSID, the protocol, auth and encrypt numbers and the BSSID text on five lines, the
// layout KORRWirelessStatusGet reads back; in MakeConnection it runs only after
// WriteSupplicantConf has refused ESSIDs with CR or LF.
bool WriteCurrentConnection(const KORR_WIRELESS_CONF *conf) {
  unlink(kCurrent);
  // Removing the old file and creating with O_EXCL and O_NOFOLLOW puts the text only into a new
  // file at that path, never through a link left there.
  int fd = open(kCurrent, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  // Seventeen characters of "XX:XX:XX:XX:XX:XX" plus the NUL.
  char bssid[18];
  KORRWirelessBssidStringGet(conf->network.bssid, bssid, sizeof(bssid));
  char text[256];
  int n = std::snprintf(text, sizeof(text), "%s\n%d\n%d\n%d\n%s\n", conf->network.essid,
                        conf->network.protocol, conf->network.auth, conf->network.encrypt, bssid);
  bool ok = n > 0 && write(fd, text, static_cast<size_t>(n)) == n;
  // The file is closed even after a failed write; true needs both the write and the close to
  // succeed.
  return close(fd) == 0 && ok;
}

// Looks through each line of wpa_cli status output for wpa_state=COMPLETED; no child, or output
// without that line, gives false.
bool SupplicantCompleted() {
  std::string output;
  if (RunProgram({kWpaCli, "status"}, &output) < 0)
    return false;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos)
      end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    char state[64];
    if (line.find("wpa_state") != std::string::npos &&
        std::sscanf(line.c_str(), " wpa_state=%63s", state) == 1 &&
        std::strcmp(state, "COMPLETED") == 0) {
      return true;
    }
  }
  return false;
}

// In ad-hoc mode the link is made with iwconfig directly, with no supplicant and no kCurrent
// record. Otherwise it writes the supplicant file, ends any supplicant whose pid file exists,
// starts a new one in the background with the wext driver and the new file, and polls its state.
int MakeConnection(const KORR_WIRELESS_CONF *conf) {
  const char *ifname = KORRWirelessInterfaceGet();
  if (KORRWirelessOpmodeGet() == KORR_WIRELESS_OPMODE_ADHOC)
    return KORRWirelessAdhocCreate(conf);
  if (WriteSupplicantConf(conf) != 0)
    return -1;
  if (access(kSupplicantPid, F_OK) == 0 && !RunTool({kWpaCli, "terminate"}))
    return -1;
  if (!RunTool({"/usr/sbin/wpa_supplicant", "-Dwext", std::string("-i") + ifname,
                std::string("-c") + kSupplicantFile, "-B", std::string("-P") + kSupplicantPid}))
    return -1;
  // The first check comes after one second, so the wait is about fifteen seconds; the network is
  // recorded only once the state is COMPLETED.
  for (int poll = 0; poll < 15; ++poll) {
    SleepFor(seconds(1));
    if (SupplicantCompleted()) {
      if (!WriteCurrentConnection(conf)) {
        syslog(LOG_ERR, "%s:%d Failed to record this connection.", kWirelessSource, __LINE__);
        return -1;
      }
      return 0;
    }
  }
  syslog(LOG_ERR, "%s:%d Time out to connect AP, kill wpa_supplicant.", kWirelessSource, __LINE__);
  // On timeout the supplicant is terminated so it stops trying in the background; a failure here
  // is only logged by RunTool.
  RunTool({kWpaCli, "terminate"});
  return -1;
}

}  // namespace

// Needs an adapter, an interface already in ad-hoc mode, and an open or WEP network. The steps run
// as interface down, mode set, ESSID, key, interface up; a failing step returns -1 and leaves the
// interface as that step left it.
extern "C" int KORRWirelessAdhocCreate(const KORR_WIRELESS_CONF *conf) {
  if (conf == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", kWirelessSource, __LINE__);
    return -1;
  }
  if (KORRWirelessAdapterNum() <= 0) {
    syslog(LOG_ERR, "%s:%d There is no wireless USB adapter plugged", kWirelessSource, __LINE__);
    return -1;
  }
  const char *ifname = KORRWirelessInterfaceGet();
  if (KORRWirelessOpmodeGet() != KORR_WIRELESS_OPMODE_ADHOC) {
    syslog(LOG_ERR, "%s:%d Interface %s is not Adhoc mode.", kWirelessSource, __LINE__, ifname);
    return -1;
  }
  int encrypt = conf->network.encrypt;
  if (encrypt != KORR_WIRELESS_ENCRYPT_NONE && encrypt != KORR_WIRELESS_ENCRYPT_WEP) {
    syslog(LOG_ERR, "%s:%d Adhoc mode does not support encryption [%s].", kWirelessSource, __LINE__,
           KORRWirelessEncryptStringGet(encrypt, 0));
    return -1;
  }
  // strnlen bounds the copy by the field size, so a key filling the whole field without a NUL
  // stays inside it.
  std::string key(conf->key, strnlen(conf->key, sizeof(conf->key)));
  // The key arguments are settled before the interface is touched, so a malformed WEP key fails
  // with the interface unchanged. 10 or 26 characters go to iwconfig as hex digits; 5 or 13 go as
  // a text key with the "s:" prefix, so "abcde" becomes "s:abcde".
  std::vector<std::string> key_args = {kIwconfig, ifname, "key", "off"};
  if (encrypt == KORR_WIRELESS_ENCRYPT_WEP) {
    if (key.size() == 10 || key.size() == 26) {
      key_args = {kIwconfig, ifname, "key", "open", key};
    } else if (key.size() == 5 || key.size() == 13) {
      key_args = {kIwconfig, ifname, "key", "open", "s:" + key};
    } else {
      syslog(LOG_ERR, "%s:%d The key is not standard WEP format.", kWirelessSource, __LINE__);
      return -1;
    }
  }
  if (!KLIBNetIfDown(ifname)) {
    syslog(LOG_ERR, "%s:%d Failed to deactivate network interface [%s].", kWirelessSource, __LINE__,
           ifname);
    return -1;
  }
  if (KORRWirelessOpmodeSet(KORR_WIRELESS_OPMODE_ADHOC) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to set Ad-Hoc mode of %s.", kWirelessSource, __LINE__, ifname);
    return -1;
  }
  std::string essid(conf->network.essid, strnlen(conf->network.essid, sizeof(conf->network.essid)));
  if (!RunTool({kIwconfig, ifname, "essid", essid}) || !RunTool(key_args))
    return -1;
  if (!KLIBNetIfUp(ifname)) {
    syslog(LOG_ERR, "%s:%d Failed to activate network interface %s", kWirelessSource, __LINE__,
           ifname);
    return -1;
  }
  return 0;
}

// Checks run in order: adapter, argument, block state, then the marker that keeps two connections
// from being built at once.
extern "C" int KORRWirelessNetworkConnect(const KORR_WIRELESS_CONF *conf) {
  if (KORRWirelessAdapterNum() <= 0) {
    syslog(LOG_ERR, "%s:%d There is no wireless USB adapter plugged", kWirelessSource, __LINE__);
    return -1;
  }
  if (conf == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", kWirelessSource, __LINE__);
    return -1;
  }
  // A blocked radio (0) returns success without connecting; a failed check returns -1.
  int block = KORRWirelessCheckBlock();
  if (block != 1)
    return block == 0 ? 0 : -1;
  // Only the caller that made the marker removes it.
  if (!CreateMarker(kConnecting)) {
    syslog(LOG_ERR, "%s:%d Another connection construction is going", kWirelessSource, __LINE__);
    return -1;
  }
  // On success resolv.conf is copied aside so a disconnect can restore it; a failed copy is only
  // logged and does not change the result.
  int result = MakeConnection(conf);
  if (result != 0) {
    syslog(LOG_ERR, "%s:%d Failed to connect network.", kWirelessSource, __LINE__);
  } else if (access(kResolv, F_OK) == 0 &&
             RunProgram({"/bin/cp", kResolv, kResolvBackup}, nullptr) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to execute '%s'", kWirelessSource, __LINE__,
           "/bin/cp /etc/resolv.conf /etc/resolv.conf.wireless.bak");
  }
  // Reached on every path after the marker was made, success or not, so a later call is not
  // refused.
  unlink(kConnecting);
  return result;
}

// Clears the connecting marker first, then acts only when the status is no adapter, associated or
// ad-hoc; any other status returns 0 with nothing else changed.
extern "C" int KORRWirelessNetworkDisconnect_core(void) {
  unlink(kConnecting);
  int status = 0;
  int info[9] = {};
  if (KORRWirelessCurInfoGet(4, info) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to get status of dongle.", kWirelessSource, __LINE__);
    return -1;
  }
  status = info[0];
  if (status != KORR_WIRELESS_STATUS_NO_ADAPTER && status != KORR_WIRELESS_STATUS_ASSOCIATED &&
      status != KORR_WIRELESS_STATUS_ADHOC) {
    return 0;
  }
  // The record is removed before the teardown steps, so a failing step still leaves no recorded
  // connection.
  unlink(kCurrent);
  const char *ifname = KORRWirelessInterfaceGet();
  // With an adapter present the ESSID and the address are cleared; with none these runs are
  // skipped but the file cleanup below still happens.
  if (status != KORR_WIRELESS_STATUS_NO_ADAPTER &&
      (!RunTool({kIwconfig, ifname, "essid", "off"}) ||
       !RunTool({"/sbin/ifconfig", ifname, "0.0.0.0"}))) {
    return -1;
  }
  // An ad-hoc link ends by bringing the interface down and restoring managed mode; the supplicant,
  // DHCP and resolv.conf steps do not apply to it.
  if (status == KORR_WIRELESS_STATUS_ADHOC) {
    if (!KLIBNetIfDown(ifname)) {
      syslog(LOG_ERR, "%s:%d Failed to deactivate network interface [%s].", kWirelessSource,
             __LINE__, ifname);
      return -1;
    }
    return KORRWirelessOpmodeSet(KORR_WIRELESS_OPMODE_MANAGED);
  }
  if (access(kSupplicantPid, F_OK) == 0 && !RunTool({kWpaCli, "terminate"}))
    return -1;
  unlink(kSupplicantFile);
  std::string iface = std::string("IFACE=") + ifname;
  // A nonzero exit from stopping the DHCP client is only a warning.
  if (RunProgram({"/sbin/stop", "dhcp-client", iface}, nullptr) != 0)
    syslog(LOG_WARNING, "%s:%d unable to stop dhcp-client instance on %s", kWirelessSource,
           __LINE__, ifname);
  // The rename restores the copy made by KORRWirelessNetworkConnect and removes the backup, so a
  // second disconnect finds none and skips this step.
  if (access(kResolvBackup, F_OK) == 0 && KLIBCSysRename(kResolvBackup, kResolv) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to rename '%s'", kWirelessSource, __LINE__, kResolvBackup);
    return -1;
  }
  return 0;
}

// Returns a zeroed status with only the status code set unless the link is ad-hoc or associated.
extern "C" KORR_WIRELESS_STATUS KORRWirelessStatusGet(void) {
  KORR_WIRELESS_STATUS status;
  std::memset(&status, 0, sizeof(status));
  if (!KORRWirelessIsSupported()) {
    status.status = KORR_WIRELESS_STATUS_NOT_SUPPORTED;
    return status;
  }
  // info starts zeroed, so a call that fills nothing leaves the status code 0.
  int info[9] = {};
  KORRWirelessCurInfoGet(4, info);
  status.status = info[0];
  if (status.status == KORR_WIRELESS_STATUS_ADHOC) {
    if (KORRWirelessAdhocNetworkGet(&status.network) != 0)
      syslog(LOG_ERR, "%s:%d Failed to get adhoc network info", kWirelessSource, __LINE__);
    return status;
  }
  if (status.status != KORR_WIRELESS_STATUS_ASSOCIATED)
    return status;
  // Mode "re" opens with close-on-exec, a glibc extension. A record missing any of its five fields
  // returns the status with the network still zeroed.
  FILE *file = std::fopen(kCurrent, "re");
  char essid[64] = {}, bssid[64] = {};
  int protocol = 0, auth = 0, encrypt = 0;
  if (file == nullptr || std::fscanf(file, "%63[^\n]\n%d\n%d\n%d\n%63[^\n]", essid, &protocol,
                                     &auth, &encrypt, bssid) != 5) {
    syslog(LOG_ERR, "%s:%d Failed to get wireless network info", kWirelessSource, __LINE__);
    if (file != nullptr)
      std::fclose(file);
    return status;
  }
  std::fclose(file);
  CopyField(status.network.essid, essid);
  status.network.protocol = protocol;
  status.network.auth = auth;
  status.network.encrypt = encrypt;
  KORRWirelessBssidParse(bssid, status.network.bssid);
  std::string output;
  // Quality comes from iwconfig's "Link Quality=a/b" scaled to a percent by integer division:
  // 52/70 gives 5200 / 70 = 74.
  RunProgram({kIwconfig, KORRWirelessInterfaceGet()}, &output);
  size_t at = output.find("Link Quality");
  int first = 0, second = 0;
  int read = at == std::string::npos
                 ? 0
                 : std::sscanf(output.c_str() + at, "Link Quality=%d/%d", &first, &second);
  if (read == 2 && second != 0) {
    status.network.quality = first * 100 / second;
  } else {
    // "x/0" would divide by zero: the message, and no quality.
    syslog(LOG_ERR, "%s:%d Failed to get signal infomation", kWirelessSource, __LINE__);
    // With only the numerator read, that raw number becomes the quality; with no "Link Quality"
    // text it is 0.
    status.network.quality = read == 1 ? first : 0;
  }
  return status;
}
