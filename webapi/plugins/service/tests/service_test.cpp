// The service manager module over the SDK's service descriptors, port files
// and firewall services in the sandbox, with the init control stand-in, the
// firewall script as a fake program and the platform's service functions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "korr/firewall.h"
#include "korr/timezone.h"
#include "module_call.h"
#include "platform/call_log.h"
#include "platform/sdk_service.h"
#include "service_fixture.h"
#include "service_man_handler.h"

namespace {

using korr::testing::Descriptor;
using korr::testing::FakeProgram;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;
using module_testing::HostCall;
using module_testing::Parse;
using module_testing::WebApiCall;

// API names that HostCall and WebApiCall look up in gTable: kService takes "get" and "control",
// kPortInfo takes "load", kConf takes "get" and "set".
constexpr char kService[] = "KORR.Core.Service";
constexpr char kPortInfo[] = "KORR.Core.Service.PortInfo";
constexpr char kConf[] = "KORR.Core.Service.Conf";
// The exact text of a success without data; tests that compare Text() rather than the parsed
// envelope depend on its spelling.
constexpr char kNull[] = R"({"success":true})";

// Adds the configuration and text files every service manager test reads on top of the base
// service fixture, and helpers that seed services and pick port entries out of replies.
class ServiceManTest : public korr::testing::ServiceTest {
 protected:
  // korrinfo.conf starts empty, so the first conf "get" finds no target interface key.
  // supportoff=no in the defaults is what keeps offsvc, whose file names that support key, out of
  // every port list.
  void SetUp() override {
    ServiceTest::SetUp();
    WriteFile("/etc/korrinfo.conf", "");
    WriteFile("/etc.defaults/korrinfo.conf", "supportmysql=no\nsupportoff=no\n");
    // tree:leaf_ftp resolves to "FTP server" and w:t to "Web pages". web.conf's title_key points
    // at w:t, so its port entry is named "Web pages" rather than its title "Web".
    WriteFile("/usr/korr/texts/enu/strings",
              "[tree]\nleaf_ftp=\"FTP server\"\n[w]\nt=\"Web pages\"\n");
    // dst in an order that sorting changes; tcp destination, udp source.
    WriteFile("/usr/korr/etc/services.d/web.conf",
              "[web]\ntitle=Web\ndesc=Pages\ntitle_key=w:t\nport_forward=yes\n"
              "dst.ports=80,20:21,443/tcp\nsrc.ports=1024:65535/udp\n");
  }
  void TearDown() override {
    // Deletes the veth pair ConfGetAndSet creates, which removes its peer sv0b too; output is
    // silenced because most tests never create it.
    std::system("ip link del sv0a >/dev/null 2>&1");
    ServiceTest::TearDown();
  }

  // One service as the interface sees it, with its one init job in `state`
  // and its firewall sections; an empty display name or support key is left
  // out.
  static void AddManaged(const std::string &id, const std::string &display,
                         const std::string &autoStart = "yes",
                         const std::string &state = "stop/waiting",
                         const std::vector<std::string> &sections = {},
                         const std::string &controllable = "yes",
                         const std::string &oneClick = "yes") {
    Descriptor descriptor;
    descriptor.autoStart = autoStart;
    descriptor.upstart = {id};
    // extra is a run of comma-joined JSON members. Each optional key is appended only when its
    // text is non-empty, which is how pgsql and nameless get seeded without those keys.
    descriptor.extra = "\"service_name\": \"" + id + "\"";
    if (!display.empty())
      descriptor.extra += ", \"display_name\": \"" + display + "\"";
    if (!controllable.empty())
      descriptor.extra += ", \"user_controllable\": \"" + controllable + "\"";
    if (!oneClick.empty())
      descriptor.extra += ", \"support_one_click_enable\": \"" + oneClick + "\"";
    // Descriptor::Array renders the section ids as a JSON array for firewall_section_map.
    if (!sections.empty())
      descriptor.extra += ", \"firewall_section_map\": " + Descriptor::Array(sections);
    AddService(id, descriptor, state);
  }

  // The services of the listing tests.
  static void Seed() {
    // Running with autostart yes gives enable true and status "enable"; its one section "web"
    // yields the WebPort entry.
    AddManaged("ftpd", "tree:leaf_ftp", "yes", "start/running", {"web"});
    // leaf_gone has no text in any strings file, and the reply then shows only the section part,
    // "tree"; autostart no gives enable false and status "disable".
    AddManaged("nfsd", "tree:leaf_gone", "no");
    // Autostart "pause" still reports enable true, but with status "pause".
    AddManaged("rsyncd", "Rsync", "pause");
    // Autostart yes while stopped gives status "error".
    AddManaged("ssh-shell", "SSH", "yes");
    // Listed only when the request asks for allow_control, and then with allow_control false.
    AddManaged("iscsitrg", "iSCSI Target", "yes", "start/running");
    // One known and one unknown section: port_info comes back null instead of a partial list.
    AddManaged("webstation", "Web", "yes", "start/running", {"web", "nosuch"});
    // user_controllable "no" drops the service from every listing.
    AddManaged("hidden", "Hidden", "yes", "stop/waiting", {}, "no");
    // "Yes" with a capital letter does not count as one-click support, so halfway is dropped too.
    AddManaged("halfway", "Half", "yes", "stop/waiting", {}, "yes", "Yes");
    // Without the controllable and one-click keys pgsql is still listed, and its display name
    // comes out as "PgSQL", not the descriptor's "Database".
    AddManaged("pgsql", "Database", "yes", "start/running", {}, "", "");
    // An autostart value other than yes, no or pause leaves "enable" out of the item altogether.
    AddManaged("odd", "Odd", "maybe");  // no run key
    // No display_name key: the item has only service_id and enable.
    AddManaged("nameless", "");
  }

  // The entry web.conf yields: "20:21" becomes "20-21", destination ports are ordered by number
  // (20-21, 80, 443), and a tcp destination together with a udp source gives protocol "all".
  static std::string WebPort() {
    return R"({"port_id":"web","name":"Web pages","desc":"Pages","protocol":"all",
               "src_port":["1024-65535"],"dst_port":["20-21","80","443"]})";
  }

  // Ids in reply order, so the test at the end of PortInfoTargets can compare order, not just
  // membership.
  static std::vector<std::string> PortIds(const Json::Value &reply) {
    std::vector<std::string> ids;
    for (const Json::Value &port : reply["data"]["port_info"])
      ids.push_back(port["port_id"].asString());
    return ids;
  }
  // A null Value when the id is absent, so a comparison against a parsed entry fails instead of
  // reading a missing member.
  static Json::Value PortById(const Json::Value &reply, const std::string &id) {
    for (const Json::Value &port : reply["data"]["port_info"]) {
      if (port["port_id"].asString() == id)
        return port;
    }
    return Json::Value();
  }
};

TEST_F(ServiceManTest, GetAsATableOfRequestAndReply) {
  const std::string web = WebPort();
  struct Case {
    const char *name;
    std::string request;
    std::string reply;
  };
  // Rows cover the whole listing, single and array ids, each additional field, and the malformed
  // inputs. A service_id that is neither text nor an array of texts fails with 2500, the handler's
  // starting code, not the parameter code 2502.
  const Case cases[] = {
      {"enumerated, sorted; only supported, controllable, one-click services; pgsql kept", "{}",
       R"({"success":true,"data":{"service":[
           {"service_id":"ftpd","enable":true,"display_name":"FTP server"},
           {"service_id":"nameless","enable":true},
           {"service_id":"nfsd","enable":false,"display_name":"tree"},
           {"service_id":"odd"},
           {"service_id":"pgsql","enable":true,"display_name":"PgSQL"},
           {"service_id":"rsyncd","enable":true,"display_name":"Rsync"},
           {"service_id":"ssh-shell","enable":true,"display_name":"SSH"},
           {"service_id":"webstation","enable":true,"display_name":"Web"}]}})"},
      {"one id as a text", R"({"service_id":"rsyncd"})",
       R"({"success":true,"data":{"service":[
           {"service_id":"rsyncd","enable":true,"display_name":"Rsync"}]}})"},
      {"ids as an array, unsupported and unknown ones dropped",
       R"({"service_id":["webstation","hidden","halfway","nosuch","ftpd"]})",
       R"({"success":true,"data":{"service":[
           {"service_id":"ftpd","enable":true,"display_name":"FTP server"},
           {"service_id":"webstation","enable":true,"display_name":"Web"}]}})"},
      {"pgsql by id", R"({"service_id":"pgsql","additional":["status"]})",
       R"({"success":true,"data":{"service":[{"service_id":"pgsql","enable":true,
           "display_name":"PgSQL","additional":{"status":"enable"}}]}})"},
      {"iscsitrg without allow_control", R"({"service_id":["iscsitrg"]})", kNull},
      {"iscsitrg with allow_control",
       R"({"service_id":["iscsitrg","ftpd"],"additional":["allow_control"]})",
       R"({"success":true,"data":{"service":[
           {"service_id":"ftpd","enable":true,"display_name":"FTP server",
            "additional":{"allow_control":true}},
           {"service_id":"iscsitrg","enable":true,"display_name":"iSCSI Target",
            "additional":{"allow_control":false}}]}})"},
      {"status of each kind",
       R"({"service_id":["ssh-shell","nfsd","ftpd","rsyncd"],"additional":["status"]})",
       R"({"success":true,"data":{"service":[
           {"service_id":"ftpd","enable":true,"display_name":"FTP server",
            "additional":{"status":"enable"}},
           {"service_id":"nfsd","enable":false,"display_name":"tree",
            "additional":{"status":"disable"}},
           {"service_id":"rsyncd","enable":true,"display_name":"Rsync",
            "additional":{"status":"pause"}},
           {"service_id":"ssh-shell","enable":true,"display_name":"SSH",
            "additional":{"status":"error"}}]}})"},
      {"port info: sections found, none, one unknown",
       R"({"service_id":["ftpd","nfsd","webstation"],"additional":["port_info"]})",
       R"({"success":true,"data":{"service":[
           {"service_id":"ftpd","enable":true,"display_name":"FTP server",
            "additional":{"port_info":[)" +
           web + R"(]}},
           {"service_id":"nfsd","enable":false,"display_name":"tree",
            "additional":{"port_info":[]}},
           {"service_id":"webstation","enable":true,"display_name":"Web",
            "additional":{"port_info":null}}]}})"},
      {"additional not an array", R"({"service_id":"rsyncd","additional":"status"})",
       R"({"success":true,"data":{"service":[
           {"service_id":"rsyncd","enable":true,"display_name":"Rsync","additional":{}}]}})"},
      {"ids neither text nor array", R"({"service_id":{"id":"ftpd"}})",
       R"({"success":false,"error":{"code":2500}})"},
      {"an array holding a number", R"({"service_id":["ftpd",7]})",
       R"({"success":false,"error":{"code":2500}})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp and Seed run again for each row, so every row begins from the same written files and
    // seeded services.
    SetUp();
    Seed();
    HostCall call(gTable, kService, "get", c.request);
    // Parsed comparison, so member order and spacing in the reply don't matter.
    EXPECT_EQ(call.Envelope(), Parse(c.reply));
    // Exactly one answer per request, on failures as well.
    EXPECT_EQ(call.AnswerCount(), 1);
  }
}

TEST_F(ServiceManTest, DisplayNamesTranslatedInTheSystemLanguage) {
  AddManaged("ftpd", "tree:leaf_ftp");
  AddManaged("nfsd", "tree:leaf_nfs");
  // The language value picks the texts directory. The ger file defines only leaf_nfs, so nfsd
  // takes the German text while ftpd has to fall back.
  WriteFile("/etc/korrinfo.conf", "language=\"ger\"\n");
  WriteFile("/usr/korr/texts/ger/strings", "[tree]\nleaf_nfs=\"NFS-Dienst\"\n");
  HostCall call(gTable, kService, "get", "{}");
  // A text missing in the language's file comes from the "enu" file.
  EXPECT_EQ(call.Envelope()["data"]["service"],
            Parse(R"([{"service_id":"ftpd","enable":true,"display_name":"FTP server"},
                      {"service_id":"nfsd","enable":true,"display_name":"NFS-Dienst"}])"));
}

TEST_F(ServiceManTest, PortInfoTargets) {
  // The four services without traffic control, one more with port
  // forwarding, and one whose support key is off.
  const std::vector<std::string> no_tc = {"KORR.KBV.Fetchmoor.Application_http",
                                          "KORR.KBV.Fetchmoor.Application_https", "vpn_server_pptp",
                                          "vpn_server_openvpn"};
  std::string extra;
  // Each no_tc name gets a section with a tcp port but no port_forward key.
  for (const std::string &name : no_tc)
    extra += "[" + name + "]\ntitle=VPN\ndesc=VPN\ndst.ports=1723/tcp\n";
  WriteFile("/usr/korr/etc/services.d/extra.conf",
            extra + "[fwd]\ntitle=Forwarded\ndesc=Fwd\nport_forward=yes\ndst.ports=8080/tcp\n");
  // A file under /usr/local with a [global] support_key that the defaults switch off.
  WriteFile("/usr/local/etc/services.d/off.conf",
            "[global]\nsupport_key=supportoff\n"
            "[offsvc]\ntitle=Off\ndesc=Off\nport_forward=yes\ndst.ports=9000/tcp\n");
  // names is taken by value, so each call builds a fresh vector and no_tc stays unchanged.
  auto with = [](std::vector<std::string> names, const std::vector<std::string> &more) {
    names.insert(names.end(), more.begin(), more.end());
    return names;
  };
  struct Case {
    const char *target;  // nullptr: none
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // Read across the rows: hostscand is missing with port_forward alone yet present with both
  // targets, and the no_tc services are present only when no target is given.
  const Case cases[] = {
      {nullptr, with(no_tc, {"web", "fwd", "telnet", "hostscand"}), {"offsvc", "mysql"}},
      {R"(["port_forward"])", {"web", "fwd", "telnet"}, with(no_tc, {"hostscand", "offsvc"})},
      {R"(["traffic_control"])", {"web", "fwd", "hostscand"}, with(no_tc, {"offsvc"})},
      {R"(["port_forward","traffic_control"])",
       {"web", "fwd", "hostscand"},
       with(no_tc, {"offsvc", "mysql"})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target != nullptr ? c.target : "no target");
    // No target means an empty object, not a null "target" member.
    std::string params = c.target != nullptr ? std::string(R"({"target":)") + c.target + "}" : "{}";
    HostCall call(gTable, kPortInfo, "load", params);
    Json::Value reply = call.Envelope();
    // ASSERT ends the row on a failed reply before any id is checked, printing the raw text.
    ASSERT_TRUE(reply["success"].asBool()) << call.Text();
    std::vector<std::string> ids = PortIds(reply);
    for (const std::string &id : c.in)
      EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    for (const std::string &id : c.out)
      EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    // The web entry is identical whatever the target.
    EXPECT_EQ(PortById(reply, "web"), Parse(WebPort()));
  }

  // The nodes keep the firewall list's order.
  KORR_FW_SERVICE *list = nullptr;
  // Enumerates the firewall services directly; a count above zero is required before walking
  // pNext.
  ASSERT_GT(KORRFwServiceEnum(&list), 0);
  std::vector<std::string> enabled;
  // Only enabled nodes are expected, matching a load with no target.
  for (const KORR_FW_SERVICE *node = list; node != nullptr; node = node->pNext) {
    if (node->blEnabled != 0)
      enabled.push_back(node->szName);
  }
  KORRFwServiceFree(list);
  HostCall all(gTable, kPortInfo, "load", "{}");
  EXPECT_EQ(PortIds(all.Envelope()), enabled);

  HostCall built_in(gTable, kPortInfo, "load", R"({"target":["port_forward"]})");
  // A built-in service whose name and desc come out as empty strings, with destination ports again
  // ordered by number.
  EXPECT_EQ(PortById(built_in.Envelope(), "cifs"),
            Parse(R"({"port_id":"cifs","name":"","desc":"","protocol":"all",
                      "src_port":["137"],"dst_port":["137","138","139","445"]})"));

  HostCall empty(gTable, kPortInfo, "load", R"({"target":[]})");
  // An empty target array succeeds, with no port_info member at all.
  EXPECT_EQ(empty.Text(), kNull);
  HostCall wrong(gTable, kPortInfo, "load", R"({"target":"port_forward"})");
  // A target given as text instead of an array fails with the parameter code 2502, still answered
  // once.
  EXPECT_EQ(wrong.Text(), R"({"error":{"code":2502},"success":false})");
  EXPECT_EQ(wrong.AnswerCount(), 1);
}

TEST_F(ServiceManTest, ProtocolBitsAsText) {
  KORR::APIRequest request(kPortInfo, 1, "load", Json::Value(Json::objectValue));
  KORR::APIResponse response;
  // Constructing a handler directly lets ProtocolToStr be called without a dispatch.
  ServiceManHandler handler(&request, &response);
  const std::pair<int, const char *> cases[] = {
      {1, "tcp"}, {2, "udp"}, {3, "all"}, {4, "icmp"}, {5, "all"}, {0, "all"}, {-1, "all"},
  };
  for (const auto &[bits, text] : cases)
    EXPECT_STREQ(handler.ProtocolToStr(bits), text) << bits;
  // Neither construction nor ProtocolToStr answers the request.
  EXPECT_FALSE(response.Answered());
}

// The form-handler base that the handler derives from: Process runs the
// load action under the shared form lock, the apply action (POST) under the
// exclusive one, and nothing for a caller the web server did not
// authenticate.
class RecordingForm : public ServerFormHandler {
 public:
  // Both actions only record which one ran and the lock state seen at that moment.
  void HandleLoadAction() override { Record("load"); }
  void HandleApplyAction() override { Record("apply"); }
  // Stays empty when Process runs no action, which the unauthenticated rows expect.
  std::string ran;

 private:
  // What another process could take of the lock while the action runs.
  void Record(const char *action) {
    // Each probe runs in a child process; 1 means the child got that lock, 0 that it did not.
    int shared = korr::testing::RunInChild([] { return TryLock(LOCK_SH); });
    int exclusive = korr::testing::RunInChild([] { return TryLock(LOCK_EX); });
    ran = std::string(action) + " shared:" + std::to_string(shared) +
          " exclusive:" + std::to_string(exclusive);
  }
  static int TryLock(int operation) {
    // LOCK_NB makes the probe return at once, and a file that cannot be opened counts as not
    // locked.
    int fd = open(kServerFormLockFile, O_RDWR | O_CLOEXEC);
    return fd >= 0 && flock(fd, operation | LOCK_NB) == 0 ? 1 : 0;
  }
};

TEST_F(ServiceManTest, FormHandlerBaseAuthenticatesAndLocks) {
  struct Case {
    const char *user;  // nullptr: none
    const char *method;
    bool processed;
    const char *ran;
  };
  // No or empty REMOTE_USER: Process returns false and runs nothing. GET runs load, where a second
  // shared lock succeeds but an exclusive one fails; POST runs apply, where both fail.
  const Case cases[] = {
      {nullptr, "GET", false, ""},
      {"", "POST", false, ""},
      {"admin", "GET", true, "load shared:1 exclusive:0"},
      {"admin", "POST", true, "apply shared:0 exclusive:0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.user != nullptr ? c.user : "(none)") + " " + c.method);
    // Process reads these variables, so each row sets or clears them first.
    if (c.user != nullptr)
      setenv("REMOTE_USER", c.user, 1);
    else
      unsetenv("REMOTE_USER");
    setenv("REQUEST_METHOD", c.method, 1);
    RecordingForm form;
    EXPECT_EQ(form.Process(), c.processed);
    EXPECT_EQ(form.ran, c.ran);
  }
  // Cleared so later tests don't inherit a user or method.
  unsetenv("REMOTE_USER");
  unsetenv("REQUEST_METHOD");
  // The lock is free again once Process is done.
  int fd = open(kServerFormLockFile, O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A non-blocking exclusive lock only succeeds when no holder is left.
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

TEST_F(ServiceManTest, ControlDoesEveryItemAndReportsTheFailedOnes) {
  AddManaged("ftpd", "tree:leaf_ftp", "yes", "start/running");
  AddManaged("nfsd", "NFS", "no");
  AddManaged("rsyncd", "Rsync", "yes", "start/running");
  AddManaged("iscsitrg", "iSCSI Target", "yes", "start/running");
  // Only ftpd's stop fails, so every other item must still be carried out.
  FailJob("ftpd", "initctl: Job failed to stop");
  // Clears recorded calls so JobChanges holds only this request's effects.
  ClearCalls();
  // Collects syslog output, where SERVICEMAN_LOG prefixes messages with "serviceman:".
  SyslogListener log;
  HostCall call(gTable, kService, "control",
                R"({"service":[{"service_id":"nfsd","action":"start"},
                               {"service_id":"ftpd","action":"stop"},
                               {"service_id":"iscsitrg","action":"stop"},
                               {"service_id":"rsyncd","action":"restart"}]})");
  // Failures are listed by display name under the action that failed; both arrays are always
  // present, even when empty.
  EXPECT_EQ(call.Envelope(), Parse(R"({"success":false,"error":{"code":2505,
                                        "errors":{"start":[],"stop":["FTP server"]}}})"));
  EXPECT_EQ(call.AnswerCount(), 1);
  EXPECT_EQ(JobState("nfsd"), "start/running");
  EXPECT_EQ(JobState("iscsitrg"), "start/running");
  // Starting also sets the run key on.
  EXPECT_EQ(RunKey("nfsd"), KLIB_SERVICE_RUNKEY_ON);
  std::vector<std::string> changes = JobChanges();
  EXPECT_NE(std::find(changes.begin(), changes.end(), "stop rsyncd"), changes.end());
  EXPECT_NE(std::find(changes.begin(), changes.end(), "start rsyncd"), changes.end());
  // iscsitrg is skipped entirely: it stays running and no stop is issued.
  EXPECT_EQ(std::find(changes.begin(), changes.end(), "stop iscsitrg"), changes.end());
  EXPECT_TRUE(log.Contains("serviceman:"));
  EXPECT_TRUE(log.Contains("Service [ftpd] stop failed"));
}

TEST_F(ServiceManTest, ControlRequestsAsATable) {
  // A missing or non-array service parameter gives 2502, yet the reply still carries empty start
  // and stop arrays.
  const char *kNotArray = R"({"success":false,"error":{"code":2502,
                              "errors":{"start":[],"stop":[]}}})";
  struct Case {
    const char *name;
    const char *request;
    const char *reply;
  };
  const Case cases[] = {
      {"iscsitrg skipped", R"({"service":[{"service_id":"iscsitrg","action":"stop"}]})", kNull},
      {"no items", R"({"service":[]})", kNull},
      {"no service parameter", "{}", kNotArray},
      {"service not an array", R"({"service":{"service_id":"ftpd","action":"stop"}})", kNotArray},
      {"items that are not objects or lack texts",
       R"({"service":["ftpd",{"service_id":"ftpd"},{"service_id":7,"action":"stop"},
                      {"action":"stop","service_id":["ftpd"]}]})",
       R"({"success":false,"error":{"code":2505,
           "errors":{"start":["","FTP server"],"stop":["",""]}}})"},
      {"unknown action filed under start",
       R"({"service":[{"service_id":"ftpd","action":"pause"}]})",
       R"({"success":false,"error":{"code":2505,"errors":{"start":["FTP server"],"stop":[]}}})"},
      {"unsafe and unknown ids refused by the SDK",
       R"({"service":[{"service_id":"../ftpd","action":"start"},
                      {"service_id":"nosuch","action":"stop"}]})",
       R"({"success":false,"error":{"code":2505,"errors":{"start":[""],"stop":[""]}}})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    AddManaged("ftpd", "tree:leaf_ftp", "yes", "start/running");
    AddManaged("iscsitrg", "iSCSI Target", "yes", "start/running");
    ClearCalls();
    HostCall call(gTable, kService, "control", c.request);
    EXPECT_EQ(call.Envelope(), Parse(c.reply));
    EXPECT_EQ(call.AnswerCount(), 1);
    // Whatever the outcome, no row changes any job.
    EXPECT_EQ(JobChanges(), std::vector<std::string>{});
  }
}

TEST_F(ServiceManTest, WebDavStartSetsItsDefaultPortAndReloadsTheFirewallOnce) {
  AddManaged("webdav-httpd-ssl", "WebDAV HTTPS");
  AddManaged("webdav-httpd-pure", "WebDAV HTTP");
  // Only the plain WebDAV port key exists before the call.
  WriteFile("/etc/korrinfo.conf", "WebDavPort=\"5105\"\n");
  // Records each run of the firewall script instead of changing the firewall.
  FakeProgram script(KORR_FW_SCRIPT);
  HostCall call(gTable, kService, "control",
                R"({"service":[{"service_id":"webdav-httpd-ssl","action":"start"},
                               {"service_id":"webdav-httpd-pure","action":"restart"}]})");
  EXPECT_EQ(call.Text(), kNull);
  EXPECT_EQ(JobState("webdav-httpd-ssl"), "start/running");
  // The missing key is written, the present one kept.
  EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), "WebDavPort=\"5105\"\nsecure_WebDavPort=\"5006\"\n");
  // Two items that each need a reload still produce a single script run; ASSERT guards the [0]
  // below.
  ASSERT_EQ(script.Calls().size(), 1u);
  EXPECT_EQ(script.Calls()[0].argv,
            (std::vector<std::string>{KORR_FW_SCRIPT, "force-reload", "0", "/etc/firewall"}));

  // A failed stop still reloads the firewall for the service that stopped.
  script.Reset();
  // The pure service's stop fails while the ssl one stops.
  FailJob("webdav-httpd-pure", "initctl: Job failed to stop");
  HostCall stop(gTable, kService, "control",
                R"({"service":[{"service_id":"webdav-httpd-ssl","action":"stop"},
                               {"service_id":"webdav-httpd-pure","action":"stop"}]})");
  EXPECT_EQ(stop.Envelope(), Parse(R"({"success":false,"error":{"code":2505,
                                       "errors":{"start":[],"stop":["WebDAV HTTP"]}}})"));
  EXPECT_EQ(script.Calls().size(), 1u);
  EXPECT_EQ(JobState("webdav-httpd-ssl"), "stop/waiting");

  // Nothing done: no reload.
  script.Reset();
  // With its one start failing, no item succeeds, so nothing asks for a reload.
  FailJob("webdav-httpd-ssl", "initctl: Job failed to start");
  HostCall none(gTable, kService, "control",
                R"({"service":[{"service_id":"webdav-httpd-ssl","action":"start"}]})");
  EXPECT_EQ(none.Envelope()["error"]["code"], 2505);
  EXPECT_TRUE(script.Calls().empty());
}

TEST_F(ServiceManTest, NtpServerAndWebHostingPackageThroughTheirOwnCalls) {
  // Both NTP services get a descriptor with autostart off and a display name built from the id.
  for (const char *service : {"ntpd-client", "ntpd-server"}) {
    Descriptor d;
    d.upstart = {service};
    d.autoStart = "no";
    d.extra = std::string("\"display_name\": \"") + service + " name\"";
    AddService(service, d);
  }
  WriteFile("/etc/korrinfo.conf", "ntpdate_server=\"time.example.com\"\n");
  HostCall start(gTable, kService, "control",
                 R"({"service":[{"service_id":"ntpd-server","action":"start"},
                                {"service_id":"spindel","action":"start"}]})");
  EXPECT_EQ(start.Text(), kNull);
  EXPECT_EQ(RunKey("ntpd-server"), KLIB_SERVICE_RUNKEY_ON);
  EXPECT_EQ(JobState("ntpd-server"), "start/running");
  // spindel has no descriptor of its own; starting it writes the package state file instead, here
  // "running enu".
  EXPECT_EQ(ReadFile(KORR_SPINDEL_STATE_FILE), "running enu\n");

  // "NTPD-server" still stops ntpd-server, as the run key below shows.
  HostCall stop(gTable, kService, "control",
                R"({"service":[{"service_id":"NTPD-server","action":"stop"},
                               {"service_id":"spindel","action":"stop"}]})");
  EXPECT_EQ(stop.Text(), kNull);
  EXPECT_EQ(RunKey("ntpd-server"), KLIB_SERVICE_RUNKEY_OFF);
  EXPECT_EQ(ReadFile(KORR_SPINDEL_STATE_FILE), "stopped\n");

  // A failing NTP write or package call fails its item.
  FailJob("ntpd-server", "initctl: Job failed to start");
  // Makes the platform's KORRSpindelStop call fail.
  WriteFile(korr::platform::FailMarkerPath("KORRSpindelStop"), "");
  HostCall failing(gTable, kService, "control",
                   R"({"service":[{"service_id":"ntpd-server","action":"restart"},
                                  {"service_id":"spindel","action":"stop"}]})");
  // The failed NTP restart is listed under start with its display name; the failed package stop is
  // listed under stop with "", having no display name.
  EXPECT_EQ(failing.Envelope(), Parse(R"({"success":false,"error":{"code":2505,
                                          "errors":{"start":["ntpd-server name"],
                                                    "stop":[""]}}})"));
}

TEST_F(ServiceManTest, ConfGetAndSet) {
  HostCall first(gTable, kConf, "get", "{}");
  // A get with the key missing answers "all" and also writes that value into the file.
  EXPECT_EQ(first.Text(), R"({"data":{"service_fw_target_interface":"all"},"success":true})");
  EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), "service_fw_target_interface=\"all\"\n");

  // Creates two real interfaces, sv0a and sv0b, for the set cases.
  ASSERT_EQ(std::system("ip link add sv0a type veth peer name sv0b >/dev/null 2>&1"), 0);
  struct Case {
    const char *request;
    const char *reply;
    const char *stored;
  };
  const char *kBad = R"({"error":{"code":2502},"success":false})";
  // Only an exact existing name or "all" is stored: a prefix like "sv0", loopback, an array or a
  // missing key each fail with 2502 and leave the stored value as it was.
  const Case cases[] = {
      {R"({"service_fw_target_interface":"sv0a"})", kNull, "sv0a"},
      {R"({"service_fw_target_interface":"sv0"})", kBad, "sv0a"},
      {R"({"service_fw_target_interface":"lo"})", kBad, "sv0a"},
      {R"({"service_fw_target_interface":["sv0b"]})", kBad, "sv0a"},
      {"{}", kBad, "sv0a"},
      {R"({"service_fw_target_interface":"sv0b"})", kNull, "sv0b"},
      {R"({"service_fw_target_interface":"all"})", kNull, "all"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    HostCall set(gTable, kConf, "set", c.request);
    EXPECT_EQ(set.Text(), c.reply);
    EXPECT_EQ(ReadFile("/etc/korrinfo.conf"),
              std::string("service_fw_target_interface=\"") + c.stored + "\"\n");
    // Get after each set reads back whatever the file holds.
    HostCall get(gTable, kConf, "get", "{}");
    EXPECT_EQ(get.Envelope()["data"]["service_fw_target_interface"], c.stored);
  }

  // No interface list: even "all" fails; an unreadable file fails "get".
  WriteFile(korr::platform::FailMarkerPath("EnumInterfacesStatus"), "");
  HostCall no_list(gTable, kConf, "set", R"({"service_fw_target_interface":"all"})");
  // With the interface list unavailable, even "all" fails, and with the general code 2500, not
  // 2502.
  EXPECT_EQ(no_list.Text(), R"({"error":{"code":2500},"success":false})");
  korr::testing::RemoveTree("/etc/korrinfo.conf");
  HostCall no_file(gTable, kConf, "get", "{}");
  EXPECT_EQ(no_file.Text(), R"({"error":{"code":2500},"success":false})");
}

TEST_F(ServiceManTest, FiveRowsThroughWebApiCall) {
  Seed();
  // Loads the built module through the web API entry point instead of calling gTable in process.
  const std::string module = KORR_SERVICE_MODULE;
  auto get = WebApiCall(module, kService, "get",
                        R"({"service_id":["ftpd","nfsd"],"additional":["status","port_info"]})");
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(get.reply, Parse(R"({"success":true,"data":{"service":[
      {"service_id":"ftpd","enable":true,"display_name":"FTP server",
       "additional":{"status":"enable","port_info":[)" +
                             WebPort() + R"(]}},
      {"service_id":"nfsd","enable":false,"display_name":"tree",
       "additional":{"status":"disable","port_info":[]}}]}})"));

  auto control = WebApiCall(module, kService, "control",
                            R"({"service":[{"service_id":"nfsd","action":"start"}]})");
  EXPECT_EQ(control.reply, Parse(kNull));
  EXPECT_EQ(JobState("nfsd"), "start/running");

  auto ports = WebApiCall(module, kPortInfo, "load", R"({"target":["port_forward"]})");
  EXPECT_EQ(PortById(ports.reply, "web"), Parse(WebPort()));

  auto conf = WebApiCall(module, kConf, "get", "{}");
  EXPECT_EQ(conf.reply, Parse(R"({"success":true,"data":{"service_fw_target_interface":"all"}})"));
  auto set = WebApiCall(module, kConf, "set", R"({"service_fw_target_interface":"nosuch"})");
  // An interface that does not exist is a parameter error here too.
  EXPECT_EQ(set.reply, Parse(R"({"success":false,"error":{"code":2502}})"));
}

}  // namespace
