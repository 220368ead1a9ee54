// The web hosting settings: through a store and back (PHP's own reader reads
// the settings file the restore wrote), the ports the restore sets and
// lists, what it refuses to write, and the renderer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "confbkp/import_engine.h"
#include "confbkp/option_tree.h"
#include "confbkp/service/confbkp_webservice.h"
#include "korr/conffile.h"
#include "korr/firewall.h"
#include "korr/service.h"
#include "korr/service_port.h"
#include "korr/sysinfo.h"
#include "platform/web_server.h"
#include "service_fixture.h"

namespace {

using namespace service_test;
using korr::testing::FakeProgram;
using korr::testing::SyslogListener;

// Reads one key of a key=value file as text. The lookup's return value is not checked, so a
// missing key reaches the assertions as whatever the buffer holds, and the buffer starts empty.
std::string Key(const char *file, const char *key) {
  char value[1024] = "";
  KLIBCFileGetKeyValue(file, key, value, sizeof value, 0);
  return value;
}

// What PHP itself reads from the settings file.
std::string PhpIni(const std::string &setting) {
  // Starts at -1, so the EXPECT below fails unless RunOutput stores php's exit status here.
  int status = -1;
  // Runs the PHP command line with -c pointing at the user settings file, so the value is the one
  // PHP parsed rather than the raw text. For example, a file line "display_errors= On" comes back
  // from ini_get as "1".
  std::string out = RunOutput(
      {"/usr/bin/php", "-c", KORR_PHP_USER_SETTINGS, "-r", "echo ini_get('" + setting + "');"},
      &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// One virtual host as SetHosts writes it and LiveHosts prints it, with fields in the order of the
// brace lists the tests pass.
struct Host {
  int protocol;
  int port;
  const char *host;
  const char *folder;
};

// Builds a linked list of host records, writes the whole list through KORRVHostInfoAllSet with its
// count, and frees the list. The texts are strdup'd, so the list owns its copies. An empty vector
// passes a null list with count 0; the first test uses this to clear every live host.
int SetHosts(const std::vector<Host> &hosts) {
  KORR_VHOST *list = nullptr;
  for (const Host &each : hosts) {
    KORR_VHOST *host = KORRVHostCreate();
    host->protocol = each.protocol;
    host->port = each.port;
    host->szHost = strdup(each.host);
    host->szFolder = strdup(each.folder);
    KORRVHostAppend(&list, host);
  }
  int result = KORRVHostInfoAllSet(list, static_cast<int>(hosts.size()));
  KORRVHostFree(list);
  return result;
}

// "protocol port host folder" of the live virtual hosts.
std::vector<std::string> LiveHosts() {
  KORR_VHOST *list = nullptr;
  // The list is walked below even if this read fails; the EXPECT only records the failure.
  EXPECT_GE(KORRVHostInfoALLGet(&list), 0);
  std::vector<std::string> hosts;
  // Follows the next pointers to the end. Each host becomes one text, for example protocol 0, port
  // 8081, host "blog.example" and folder "blog" give "0 8081 blog.example blog".
  for (KORR_VHOST *host = list; host != nullptr; host = host->next) {
    hosts.push_back(std::to_string(host->protocol) + " " + std::to_string(host->port) + " " +
                    host->szHost + " " + host->szFolder);
  }
  KORRVHostFree(list);
  return hosts;
}

// Makes one INSERT per pair into confbkp_config_tb, with key and value pasted between single
// quotes. An empty vector gives "", which the port-list test opens as a store without config rows.
std::string ConfigRows(const std::vector<std::pair<const char *, const char *>> &rows) {
  std::string sql;
  for (const auto &[key, value] : rows) {
    sql += std::string("INSERT INTO confbkp_config_tb VALUES('") + key + "','" + value + "');";
  }
  return sql;
}

// The fixture creates the files the web service export and restore read. Live then sets the unit's
// current state before each export or import.
class WebServiceTest : public ServiceTest {
 protected:
  // Writes the spindel service config with auto_start "no", defaults that support the web and
  // HTTPS, an empty php.ini, the default PHP user settings, the event texts the syslog checks look
  // for, and the folder of the user sites.
  void SetUp() override {
    ServiceTest::SetUp();
    WriteFile(KLIB_SERVICECFG_DEFAULT_DIR "/spindel.cfg",
              "{\"auto_start\": \"no\", \"init_job_map\": {\"upstart\": [\"spindel\"]}}\n");
    // The web support flag here matters: WhatTheRestoreLeavesAlone overwrites this file with
    // supportweb="no" to see the restore skip the package and PHP.
    WriteFile("/etc.defaults/korrinfo.conf",
              "support_quota=\"yes\"\nsupportweb=\"yes\"\nsupportHTTPS=\"yes\"\n");
    WriteFile("/etc/php/php.ini", "");
    WriteFile(KORR_PHP_USER_SETTINGS_DEFAULT,
              "apc.enabled= 0\ndisplay_errors= Off\nopen_basedir= /var/services/web\n");
    // Templates for the syslog checks. The restore fills @1 and @2, so "HTTP port @1 to @2" with
    // 80 and 8080 becomes the "HTTP port 80 to 8080" that the first test expects, and "PHP cache
    // @1" becomes "PHP cache enable".
    WriteFile("/usr/korr/korrsdk/texts/enu/events",
              "[11B00000]\n11B00306=\"Local web on\"\n11B00307=\"Local web off\"\n"
              "11B00310=\"PHP cache @1\"\n11B00311=\"open_basedir @1\"\n"
              "11B00312=\"Display errors @1\"\n11B000A2=\"HTTP port @1 to @2\"\n"
              "11B000A3=\"HTTPS on\"\n11B000A7=\"HTTPS off\"\n11B000A9=\"HTTPS port @1 to @2\"\n"
              "[12100000]\n12100122=\"Restoring web service failed\"\n");
    MakeDirs("/etc/httpd/sites-enabled-user");
  }

  // The unit's current web settings as Live writes them. The tests fill it with brace lists in
  // field order.
  struct LiveState {
    // true sets the spindel run key to 1, false sets it to 2.
    bool spindel;
    const char *localWeb;
    // cache, display and openBaseDir go into the PHP user settings file; the other texts go into
    // info keys.
    const char *cache;
    const char *display;
    const char *customize;
    const char *openBaseDir;
    const char *addport;
    const char *httpport;
    const char *https;
    const char *httpsport;
    const char *spdy;
    const char *hsts;
  };

  // Makes the given state live: the run key, then the whole PHP user settings file, then the info
  // keys. userHomeEnable is always set to "yes" here, so the local-web test overrides it after
  // calling Live.
  static void Live(const LiveState &state) {
    ASSERT_EQ(KLIBServicecfgRunKeySet("spindel", state.spindel ? 1 : 2), 0);
    // Replaces the whole file with only three keys. The opcache keys are therefore absent until a
    // restore writes them.
    WriteFile(KORR_PHP_USER_SETTINGS, std::string("apc.enabled= ") + state.cache +
                                          "\ndisplay_errors= " + state.display +
                                          "\nopen_basedir= " + state.openBaseDir + "\n");
    const std::pair<const char *, const char *> keys[] = {
        {"userHomeEnable", "yes"},
        {"supportweblocaluser", state.localWeb},
        {"php_openbasedir_customize", state.customize},
        {"addport", state.addport},
        {"httpport", state.httpport},
        {"runWebHTTPS", state.https},
        {"httpsport", state.httpsport},
        {"runuserspdy", state.spdy},
        {"runuserhsts", state.hsts},
    };
    for (const auto &[key, value] : keys) {
      ASSERT_EQ(KLIBCINFOSetKeyValue(key, value), 0);
    }
  }

  // Every file the restore may write.
  static std::string Files() {
    std::string text;
    for (const char *path :
         {"/etc/korrinfo.conf", KORR_PHP_USER_SETTINGS, KORR_VHOST_FILE, KORR_VHOST_SSL_FILE}) {
      text += std::string(path) + ":\n" + (PathExists(path) ? ReadFile(path) : "") + "\n";
    }
    return text;
  }
};

TEST_F(WebServiceTest, SettingsTravelThroughAStoreAndBack) {
  // Field by field, the export below turns cache "1", display "On" and open_basedir customize
  // "yes" into 1, and hsts "no" into 0.
  Live({true, "yes", "1", "On", "yes", "/var/services/web:/tmp", "yes", "8080", "yes", "8443",
        "yes", "no"});
  ASSERT_EQ(SetHosts({{0, 8081, "blog.example", "blog"}, {1, 8444, "shop.example", "shop/www"}}),
            0);
  // Exports only the "webservice" item and opens the store, so the test can read its tables and
  // import from it.
  Handle handle = ExportAndOpen({"webservice"});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(StoreRows("confbkp_config_tb"),
            "WebServ_isEnableSpindel|1\nWebServ_isEnableLocalWeb|1\nWebServ_isEnablePHPCache|1\n"
            "WebServ_isEnableDisplayErr|1\nWebServ_isEnableOpenBaseDir|1\n"
            "WebServ_OpenBaseDir|/var/services/web:/tmp\nWebServ_isEnableAddPort|1\n"
            "WebServ_HttpPort|8080\nWebServ_isEnableHttps|1\nWebServ_HttpsPort|8443\n"
            "WebServ_isEnableSPDY|1\nWebServ_isEnableHSTS|0\n");
  // Each stored host becomes "folder|host|protocol|port".
  EXPECT_EQ(StoreRows("confbkp_vhost_tb"),
            "blog|blog.example|0|8081\nshop/www|shop.example|1|8444\n");
  ConfbkpPort *ports = nullptr;
  EXPECT_EQ(KORRConfbkpWebServicePortGet(handle.get(), &ports), 0);
  // With the additional port and HTTPS on, both extra ports are listed: 8080 as http_extra and
  // 8443 as https_extra.
  EXPECT_EQ(Ports(ports), (std::vector<std::pair<std::string, int>>{{"http_extra", 8080},
                                                                    {"https_extra", 8443}}));

  // The unit changes everything; the restore brings it back.
  Live({false, "no", "0", "Off", "no", "/var/services/web", "no", "80", "no", "443", "no", "yes"});
  ASSERT_EQ(SetHosts({}), 0);
  // Records calls of the firewall script, so the reload count can be checked below.
  FakeProgram firewall(KORR_FW_SCRIPT);
  SyslogListener syslog;
  ASSERT_EQ(Import(handle.get(), "webservice"), 0);
  EXPECT_EQ(KLIBServiceIsEnabled("spindel"), 1);
  EXPECT_EQ(InfoKey("supportweblocaluser"), "yes");
  EXPECT_EQ(PhpIni("open_basedir"), "/var/services/web:/tmp");
  EXPECT_EQ(PhpIni("display_errors"), "1");
  // The stored cache flag sets all three cache keys, though Live wrote only apc.enabled.
  for (const char *key : {"apc.enabled", "opcache.enable", "opcache.enable_cli"}) {
    EXPECT_EQ(Key(KORR_PHP_USER_SETTINGS, key), "1") << key;
  }
  EXPECT_EQ(InfoKey("php_openbasedir_customize"), "yes");
  EXPECT_EQ(InfoKey("addport"), "yes");
  EXPECT_EQ(InfoKey("httpport"), "8080");
  EXPECT_EQ(InfoKey("runWebHTTPS"), "yes");
  EXPECT_EQ(InfoKey("httpsport"), "8443");
  EXPECT_EQ(InfoKey("runuserspdy"), "yes");
  EXPECT_EQ(InfoKey("runuserhsts"), "no");
  EXPECT_EQ(LiveHosts(),
            (std::vector<std::string>{"0 8081 blog.example blog", "1 8444 shop.example shop/www"}));
  // The SDK's own reader sees the hosts below the web share.
  KORR_VHOST_INFO *read = nullptr;
  // The count comes back as 2. The docRoot joins the web share path with the stored folder "blog".
  ASSERT_EQ(KORRVHostInfoListGet(&read), 2);
  EXPECT_STREQ(read->docRoot, "var/services/web/blog");
  KORRVHostInfoFree(read);
  // The additional port and the HTTPS port changed: one reload.
  EXPECT_EQ(firewall.Calls().size(), 1u);
  for (const char *text :
       {"Local web on", "PHP cache enable", "Display errors enabled", "open_basedir enable",
        "HTTP port 80 to 8080", "HTTPS port 443 to 8443", "HTTPS on"}) {
    EXPECT_TRUE(syslog.Contains(text)) << text;
  }

  // A run cut off after the first of the cache's three keys: the next one
  // writes the other two.
  for (const char *key : {"opcache.enable", "opcache.enable_cli"}) {
    // Writes two of the three cache keys back to "0" in the file's own "key= value" line format,
    // as a run cut off after the first key would leave them.
    ASSERT_GE(KLIBCFileSetKeyValue(KORR_PHP_USER_SETTINGS, key, "0", "%s= %s\n"), 0);
  }
  // A second import of the same handle must set the keys still at "0".
  ASSERT_EQ(Import(handle.get(), "webservice"), 0);
  for (const char *key : {"apc.enabled", "opcache.enable", "opcache.enable_cli"}) {
    EXPECT_EQ(Key(KORR_PHP_USER_SETTINGS, key), "1") << key;
  }

  // Expected renderer output for the exported settings. The open_basedir text and both ports
  // appear as values; the other entries are enabled/disabled texts.
  Json::Value expected;
  Json::Reader().parse(
      R"([{"type":"info","text":"service:service_web","value_multi":"common:enabled"},
          {"type":"info","text":"service:service_web_localuser_enable","value_multi":"common:enabled"},
          {"type":"info","text":"service:service_web_php_cache_enabled","value_multi":"common:enabled"},
          {"type":"info","text":"service:service_web_php_display_errors","value_multi":"common:enabled"},
          {"type":"info","text":"service:service_web_php_openbasedir_customize","value_multi":"common:enabled"},
          {"type":"info","text":"open_basedir","value":"/var/services/web:/tmp"},
          {"type":"info","text":"service:service_httpport","value_multi":"common:enabled"},
          {"type":"info","text":"app_port_alias:desc_port","value":8080},
          {"type":"info","text":"service:service_web_secureui","value_multi":"common:enabled"},
          {"type":"info","text":"service:enable_spdy","value_multi":"common:enabled"},
          {"type":"info","text":"service:enable_hsts","value_multi":"common:disabled"},
          {"type":"info","text":"service:service_httpsport","value":8443}])",
      expected);
  EXPECT_EQ(ServiceChildren(handle.get(), "webservice"), expected);
}

// The additional port off sets 80; a stored HTTPS port of 0 sets nothing;
// ports outside 1-65535 are refused before anything is written.
TEST_F(WebServiceTest, HttpAndHttpsPorts) {
  // Stored values, the live HTTP port before the import, and the expected result, info keys and
  // number of firewall reloads.
  struct Case {
    const char *addport;
    const char *httpPort;
    const char *httpsPort;
    const char *liveHttpPort;
    int result;
    const char *httpport;
    const char *httpsport;
    size_t reloads;
  };
  // Case 1: the additional port off sets httpport to 80, and the stored HTTPS port 0 leaves the
  // live 443. Cases 4 to 6: port 70000 or -1 returns -1 with nothing changed.
  const Case cases[] = {
      {"0", "8080", "0", "8080", 0, "80", "443", 1},
      {"1", "8080", "8443", "8080", 0, "8080", "8443", 1},
      {"1", "8080", "443", "9090", 0, "8080", "443", 0},
      {"1", "70000", "443", "8080", -1, "8080", "443", 0},
      {"1", "8080", "70000", "8080", -1, "8080", "443", 0},
      {"1", "8080", "-1", "8080", -1, "8080", "443", 0},
  };
  for (const Case &c : cases) {
    // Labels failures with the stored values, e.g. "1/70000/443".
    SCOPED_TRACE(std::string(c.addport) + "/" + c.httpPort + "/" + c.httpsPort);
    // The live state always has the additional port on and HTTPS port 443; only the live HTTP port
    // changes per case.
    Live({false, "no", "0", "Off", "no", "/var/services/web", "yes", c.liveHttpPort, "no", "443",
          "no", "no"});
    Handle handle = StoreWith(ConfigRows({{"WebServ_isEnableAddPort", c.addport},
                                          {"WebServ_HttpPort", c.httpPort},
                                          {"WebServ_HttpsPort", c.httpsPort},
                                          {"WebServ_isEnableSPDY", "1"}}));
    ASSERT_NE(handle, nullptr);
    std::string before = Files();
    FakeProgram firewall(KORR_FW_SCRIPT);
    firewall.Reset();  // the calls of the cases before
    // Forgets earlier calls, so the check below sees only this import.
    ClearCalls("KORRHttpsPortSet");
    EXPECT_EQ(Import(handle.get(), "webservice"), c.result);
    EXPECT_EQ(InfoKey("httpport"), c.httpport);
    EXPECT_EQ(InfoKey("httpsport"), c.httpsport);
    EXPECT_EQ(firewall.Calls().size(), c.reloads);
    // Only a stored HTTPS port of exactly "0" must never reach KORRHttpsPortSet.
    if (std::string(c.httpsPort) == "0") {
      EXPECT_TRUE(Calls("KORRHttpsPortSet").empty());
    }
    // A refused import must leave all four files exactly as they were before it.
    if (c.result != 0) {
      EXPECT_EQ(Files(), before);
    }
  }
}

TEST_F(WebServiceTest, LocalWebSitesWithoutTheHomeServiceFailFirst) {
  Live({false, "no", "0", "Off", "no", "/var/services/web", "no", "80", "no", "443", "no", "no"});
  // Overrides the "yes" that Live wrote, so the stored local web request finds the home service
  // off.
  ASSERT_EQ(KLIBCINFOSetKeyValue("userHomeEnable", "no"), 0);
  Handle handle = StoreWith(ConfigRows({{"WebServ_isEnableSpindel", "1"},
                                        {"WebServ_isEnableLocalWeb", "1"},
                                        {"WebServ_isEnableAddPort", "1"},
                                        {"WebServ_HttpPort", "8080"}}));
  ASSERT_NE(handle, nullptr);
  std::string before = Files();
  SyslogListener syslog;
  // The whole web import fails with -1: no file is written, the package is not started and its
  // service stays disabled.
  EXPECT_EQ(Import(handle.get(), "webservice"), -1);
  EXPECT_TRUE(syslog.Contains("Enable local web needs to enable home service first."));
  EXPECT_TRUE(syslog.Contains("Restoring web service failed"));
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(Calls("KORRSpindelStart").empty());
  EXPECT_EQ(KLIBServiceIsEnabled("spindel"), 0);
}

// The ports a store's web settings would open, read from the store alone without importing.
TEST_F(WebServiceTest, PortListOfTheStoredSettings) {
  struct Case {
    std::string rows;
    int result;
    std::vector<std::pair<std::string, int>> ports;
  };
  // No rows list nothing. A stored HTTPS port is listed even with HTTPS off. The HTTP port is
  // listed only with the additional port on. An out-of-range port returns -1 and an empty list.
  const Case cases[] = {
      {"", 0, {}},
      // Listed while HTTPS is off.
      {ConfigRows({{"WebServ_isEnableHttps", "0"},
                   {"WebServ_HttpsPort", "8443"},
                   {"WebServ_isEnableAddPort", "0"},
                   {"WebServ_HttpPort", "8080"}}),
       0,
       {{"https_extra", 8443}}},
      {ConfigRows({{"WebServ_isEnableAddPort", "1"}, {"WebServ_HttpPort", "8080"}}),
       0,
       {{"http_extra", 8080}}},
      {ConfigRows({{"WebServ_isEnableAddPort", "1"}, {"WebServ_HttpPort", "70000"}}), -1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rows);
    Handle handle = StoreWith(c.rows);
    ASSERT_NE(handle, nullptr);
    ConfbkpPort *ports = nullptr;
    EXPECT_EQ(KORRConfbkpWebServicePortGet(handle.get(), &ports), c.result);
    EXPECT_EQ(Ports(ports), c.ports);
  }
  ConfbkpPort *ports = nullptr;
  // A null handle returns -1.
  EXPECT_EQ(KORRConfbkpWebServicePortGet(nullptr, &ports), -1);
}

// A stored open_basedir that would end its line fails the PHP step with the
// file unchanged; a virtual host pointing outside the web share is refused
// with the host files unchanged, and the import goes on.
TEST_F(WebServiceTest, StoredTextsThatCannotBeWritten) {
  Live({true, "no", "0", "Off", "no", "/var/services/web", "no", "80", "no", "443", "no", "no"});
  ASSERT_EQ(SetHosts({{0, 8081, "blog.example", "blog"}}), 0);
  // The host file as it stood before any import; every refused folder must leave it byte for byte.
  std::string hosts = ReadFile(KORR_VHOST_FILE);
  const std::string base = ConfigRows({{"WebServ_isEnableSpindel", "1"}});
  // Parent references, an absolute path, a tab, a bare ".." and a double quote. Each is refused,
  // yet the import still returns 0 and logs the host restore failure.
  for (const char *folder : {"../etc", "web/../../etc", "/etc", "a\tb", "..", "a\"b"}) {
    SCOPED_TRACE(folder);
    // The folder is pasted between single quotes, so the double quote in "a\"b" reaches the store
    // as an ordinary character.
    Handle bad = StoreWith(base + "INSERT INTO confbkp_vhost_tb VALUES('" + folder +
                           "','evil.example',0,8082);");
    ASSERT_NE(bad, nullptr);
    SyslogListener log;
    EXPECT_EQ(Import(bad.get(), "webservice"), 0);
    EXPECT_TRUE(log.Contains("WebVHostRestore() Failed!"));
    EXPECT_EQ(ReadFile(KORR_VHOST_FILE), hosts);
  }
  // "a/..b/c" is accepted: "..b" is a name of its own, not a parent reference.
  Handle good =
      StoreWith(base + "INSERT INTO confbkp_vhost_tb VALUES('a/..b/c','ok.example',0,8082);");
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(Import(good.get(), "webservice"), 0);
  // The restore replaces the live hosts, so the earlier blog host is gone.
  EXPECT_EQ(LiveHosts(), std::vector<std::string>{"0 8082 ok.example a/..b/c"});

  std::string settings = ReadFile(KORR_PHP_USER_SETTINGS);
  // char(10) puts a newline into the stored open_basedir, so writing it would start a second line
  // "display_errors= On" in the settings file.
  Handle handle = StoreWith(base + ConfigRows({{"WebServ_isEnableOpenBaseDir", "1"}}) +
                            "INSERT INTO confbkp_config_tb VALUES('WebServ_OpenBaseDir',"
                            "'/tmp' || char(10) || 'display_errors= On');");
  ASSERT_NE(handle, nullptr);
  SyslogListener syslog;
  EXPECT_EQ(Import(handle.get(), "webservice"), -1);
  EXPECT_TRUE(syslog.Contains("Failed to set php configuration: [open_basedir]"));
  EXPECT_TRUE(syslog.Contains("PHPRestore() Failed!"));
  EXPECT_EQ(ReadFile(KORR_PHP_USER_SETTINGS), settings);
  // The customize flag stays at the "no" Live wrote; the failed PHP step sets nothing.
  EXPECT_EQ(InfoKey("php_openbasedir_customize"), "no");
}

// A start of the package cut off within its run key: "auto_start" on, the
// runtime layer never written. The restore starts it again; a whole one it
// leaves alone.
TEST_F(WebServiceTest, RestoreFinishesARunKeyHalfSet) {
  // Spindel is live, so both the service config and its runtime layer exist before the runtime
  // file is removed.
  Live({true, "no", "0", "Off", "no", "/var/services/web", "no", "80", "no", "443", "no", "no"});
  Handle handle = StoreWith(ConfigRows({{"WebServ_isEnableSpindel", "1"}}));
  ASSERT_NE(handle, nullptr);
  const std::string runtime = KLIB_SERVICECFG_RUNTIME_DIR "/spindel.cfg";
  // The contents of a whole run key, used to check what the restore writes back.
  const std::string whole = ReadFile(runtime);
  // Removing the runtime file leaves the half-set state: auto_start on, runtime layer missing.
  ASSERT_EQ(unlink(runtime.c_str()), 0);
  ASSERT_EQ(Import(handle.get(), "webservice"), 0);
  EXPECT_EQ(Calls("KORRSpindelStart").size(), 1u);
  EXPECT_EQ(ReadFile(runtime), whole);
  EXPECT_EQ(KLIBServiceIsEnabled("spindel"), 1);

  ClearCalls("KORRSpindelStart");
  // The run key is whole now, so a second import does not start the package again.
  ASSERT_EQ(Import(handle.get(), "webservice"), 0);
  EXPECT_TRUE(Calls("KORRSpindelStart").empty());
}

// Without web hosting in the unit's defaults, the package, local users' web
// sites and PHP stay as they are; a backup without web rows changes nothing.
TEST_F(WebServiceTest, WhatTheRestoreLeavesAlone) {
  // Replaces SetUp's defaults: web hosting is unsupported, while HTTPS stays supported.
  WriteFile("/etc.defaults/korrinfo.conf", "supportweb=\"no\"\nsupportHTTPS=\"yes\"\n");
  Live({false, "no", "0", "Off", "no", "/var/services/web", "no", "80", "no", "443", "no", "no"});
  // Two of the rows carry keys this test does not read back; the import still returns 0, with the
  // package, local web and PHP file left as they were.
  Handle handle = StoreWith(ConfigRows({{"WebServ_isEnableSpindel", "1"},
                                        {"WebServ_isEnableLocalWeb", "1"},
                                        {"WebServ_isEnablePHPCache", "1"},
                                        {"WebServ_isEnableSafeModeExeDir", "x"},
                                        {"WebServ_isEnableRegGlobal", "1"}}));
  ASSERT_NE(handle, nullptr);
  std::string settings = ReadFile(KORR_PHP_USER_SETTINGS);
  EXPECT_EQ(Import(handle.get(), "webservice"), 0);
  EXPECT_TRUE(Calls("KORRSpindelStart").empty());
  EXPECT_EQ(KLIBServiceIsEnabled("spindel"), 0);
  EXPECT_EQ(InfoKey("supportweblocaluser"), "no");
  EXPECT_EQ(ReadFile(KORR_PHP_USER_SETTINGS), settings);

  // The store holds only a non-web row, so the web import must leave all four files as they were.
  Handle empty = StoreWith(ConfigRows({{"WebDAV_port", "5005"}}));
  ASSERT_NE(empty, nullptr);
  std::string before = Files();
  EXPECT_EQ(Import(empty.get(), "webservice"), 0);
  EXPECT_EQ(Files(), before);
}

TEST_F(WebServiceTest, RendererWithHostingOffAndNoHttpsPort) {
  // Hosting is off and the HTTPS port is 0. The expected output has no PHP entries, local web
  // shows as disabled though no row stores it, and the HTTPS port shows as disabled instead of a
  // number.
  Handle handle = StoreWith(ConfigRows({{"WebServ_isEnableSpindel", "0"},
                                        {"WebServ_isEnableOpenBaseDir", "1"},
                                        {"WebServ_isEnableHttps", "1"},
                                        {"WebServ_HttpsPort", "0"}}));
  ASSERT_NE(handle, nullptr);
  Json::Value expected;
  Json::Reader().parse(
      R"([{"type":"info","text":"service:service_web","value_multi":"common:disabled"},
          {"type":"info","text":"service:service_web_localuser_enable","value_multi":"common:disabled"},
          {"type":"info","text":"service:service_httpport","value_multi":"common:disabled"},
          {"type":"info","text":"service:service_web_secureui","value_multi":"common:enabled"},
          {"type":"info","text":"service:enable_spdy","value_multi":"common:disabled"},
          {"type":"info","text":"service:enable_hsts","value_multi":"common:disabled"},
          {"type":"info","text":"service:service_httpsport","value_multi":"common:disabled"}])",
      expected);
  EXPECT_EQ(ServiceChildren(handle.get(), "webservice"), expected);
}

}  // namespace
