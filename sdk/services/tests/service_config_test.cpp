// Service descriptors: schema validation, the layers and their merge, key
// groups, string keys, the run key, enumeration and classification.
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korr/error.h"
#include "service_fixture.h"

namespace {

using korr::testing::Descriptor;
using korr::testing::ListDir;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::RunInChild;
using korr::testing::TestList;
using korr::testing::WriteFile;

class ServiceConfigTest : public korr::testing::ServiceTest {
 protected:
  // Reads one key group of the merged descriptor. A failing read is reported by the EXPECT, not
  // returned.
  static std::vector<std::string> Group(const char *service, int key) {
    TestList list;
    EXPECT_EQ(KLIBServicecfgInfoGet(service, key, list.out()), 0);
    return list.items();
  }
  // Layer 1 lives in korrservice.override and layer 2 under /run/korr, as the path test below
  // shows.
  static std::string Layer(int layer, const char *service) {
    char path[4096];
    KLIBServicecfgConfigPathGet(layer, service, path, sizeof(path));
    return path;
  }
};

TEST_F(ServiceConfigTest, ValidationNamesTheFirstFailingRow) {
  struct Case {
    const char *json;  // nullptr: no file
    int result;
    const char *message;
  };
  // Rows run from a valid file through each failing rule. Unknown top-level keys, even "sysv", are
  // allowed, but inside init_job_map "sysv" must have the right type.
  const Case cases[] = {
      {R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]}, "other": 1})", 0, ""},
      {R"({"auto_start": "yes"})", -1, "required key [init_job_map] not exist"},
      {R"({"auto_start": "yes", "init_job_map": {"upstart": []}})", -1,
       "[upstart] json array is empty"},
      {R"({"auto_start": "yes", "init_job_map": {}})", -1, "required key [upstart] not exist"},
      {R"({"auto_start": 1, "init_job_map": {"upstart": ["a"]}})", -1,
       "[auto_start] json type is not correct"},
      {R"({"init_job_map": {"upstart": ["a"]}})", -1, "required key [auto_start] not exist"},
      {R"({"required_resource": "x", "auto_start": "yes", "init_job_map": {"upstart": ["a"]}})", -1,
       "[required_resource] is not a json type object"},
      {R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]}, "sysv": "x"})", 0, ""},
      {R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"], "sysv": "x"}})", -1,
       "[sysv] json type is not correct"},
      {"{ not json", -1, "is not a json format file."},
      {nullptr, -1, "not found config file."},
  };
  const std::string path = "/usr/korr/etc/korrservice.d/svc.cfg";
  // One buffer serves all rows and each expected message is the whole buffer, so each call must
  // replace the previous text rather than add to it. A valid file leaves just the path and ": ".
  printbuf *message = printbuf_new();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json ? c.json : "(no file)");
    unlink(path.c_str());
    if (c.json != nullptr)
      WriteFile(path, c.json);
    EXPECT_EQ(KLIBServicecfgValidate(path.c_str(), message), c.result);
    EXPECT_EQ(std::string(message->buf), path + ": " + c.message);
    if (c.result != 0) {
      // A missing file gives KLIBC_ERR_WRONG_FILE; any file that exists but fails gives
      // KLIBC_ERR_BAD_CONTENT.
      EXPECT_EQ(KLIBCErrGet(), c.json ? KLIBC_ERR_BAD_CONTENT : KLIBC_ERR_WRONG_FILE);
    }
  }
  // A null path gives a fixed message with no path prefix.
  EXPECT_EQ(KLIBServicecfgValidate(nullptr, message), -1);
  EXPECT_STREQ(message->buf, "KLIBServicecfgValidate Bad Parameters.");
  printbuf_free(message);
}

TEST_F(ServiceConfigTest, UpperLayersReplaceTopLevelKeysWhole) {
  Descriptor web;
  web.upstart = {"web"};
  web.extra = R"("required_resource": {"volume": ["/volume1"], "share": ["public"]},
                 "display_name": "Web")";
  AddService("web", web);
  EXPECT_EQ(Group("web", KLIB_SERVICECFG_SHARE), std::vector<std::string>{"public"});

  // Layer 1's required_resource replaces the base one whole, so share vanishes rather than
  // merging. display_name comes from the highest layer that has it.
  WriteLayer(1, "web", R"({"required_resource": {"volume": ["/volume2"]}, "display_name": "W1"})");
  WriteLayer(2, "web", R"({"display_name": "W2"})");
  EXPECT_EQ(Group("web", KLIB_SERVICECFG_VOLUME), std::vector<std::string>{"/volume2"});
  EXPECT_TRUE(Group("web", KLIB_SERVICECFG_SHARE).empty());
  char name[16];
  EXPECT_EQ(KLIBServicecfgStringValueGet("web", "display_name", name, sizeof(name)), 1);
  EXPECT_STREQ(name, "W2");
  // A size of 2 keeps one character and the terminator; the return is still 1 because the key was
  // found.
  EXPECT_EQ(KLIBServicecfgStringValueGet("web", "display_name", name, 2), 1);
  EXPECT_STREQ(name, "W");

  // An upper layer that is JSON but no object is removed; one that is no
  // JSON at all counts as empty.
  WriteLayer(1, "web", "[1, 2]");
  WriteLayer(2, "web", "{ broken");
  // With both upper layers unusable, the base share is back.
  EXPECT_EQ(Group("web", KLIB_SERVICECFG_SHARE), std::vector<std::string>{"public"});
  EXPECT_FALSE(PathExists(Layer(1, "web")));
  EXPECT_TRUE(PathExists(Layer(2, "web")));
}

TEST_F(ServiceConfigTest, KeyGroupsAreWrittenToTheirLayerAndAnEmptyListFallsBack) {
  Descriptor web;
  web.upstart = {"web", "web-log"};
  AddService("web", web);

  TestList jobs({"web2"});
  // Upstart jobs go to layer 1, which is created with mode 0644, and no temporary is left in the
  // folder.
  ASSERT_EQ(KLIBServicecfgInfoSet("web", KLIB_SERVICECFG_UPSTART, jobs.get()), 0);
  EXPECT_EQ(Group("web", KLIB_SERVICECFG_UPSTART), std::vector<std::string>{"web2"});
  struct stat status {};
  ASSERT_EQ(stat(Layer(1, "web").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(ListDir(KLIB_SERVICECFG_OVERRIDE_DIR), std::vector<std::string>{"web.cfg"});

  TestList none;
  // An empty list drops the key from layer 1 and leaves an empty object, so the base jobs show
  // again.
  ASSERT_EQ(KLIBServicecfgInfoSet("web", KLIB_SERVICECFG_UPSTART, none.get()), 0);
  EXPECT_EQ(Group("web", KLIB_SERVICECFG_UPSTART), (std::vector<std::string>{"web", "web-log"}));
  // The returned object is the caller's reference and is released with json_object_put.
  json_object *override = KLIBServicecfgTypeObjectGet("web", 1);
  ASSERT_NE(override, nullptr);
  EXPECT_EQ(json_object_object_length(override), 0);
  json_object_put(override);

  // Pause reasons live in the run-time layer; items already listed are
  // not added twice; the finder compares whole items.
  TestList reasons({"raid", "raid", "usb"});
  ASSERT_EQ(KLIBServicecfgInfoSet("web", KLIB_SERVICECFG_CUSTOM, reasons.get()), 0);
  EXPECT_TRUE(PathExists(Layer(2, "web")));
  TestList seen({"usb"});
  // InfoGet adds to what the list already holds. It starts with "usb" and the stored reasons are
  // raid and usb, so only "raid" is added.
  ASSERT_EQ(KLIBServicecfgInfoGet("web", KLIB_SERVICECFG_CUSTOM, seen.out()), 0);
  EXPECT_EQ(seen.items(), (std::vector<std::string>{"usb", "raid"}));
  EXPECT_EQ(KLIBServicecfgInfoFind("web", "raid", KLIB_SERVICECFG_CUSTOM), 1);
  EXPECT_EQ(KLIBServicecfgInfoFind("web", "rai", KLIB_SERVICECFG_CUSTOM), 0);
  EXPECT_EQ(KLIBServiceIsContainCustomReason("web"), 1);

  // Key 3 is not a known group.
  EXPECT_EQ(KLIBServicecfgInfoGet("web", 3, seen.out()), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(ServiceConfigTest, StringValuesAndHooks) {
  Descriptor web;
  web.upstart = {"web"};
  web.extra = R"("port": 80, "stop_hook": "/usr/bin/web-stop", "status_hook": "/usr/bin/web-st")";
  AddService("web", web);
  char value[64];
  // A missing key returns 0 and leaves the earlier error in place. A key whose value is no string
  // fails with KLIBC_ERR_BAD_CONTENT.
  KLIBCErrSetEx(KLIBC_ERR_IO, "before", 1);
  EXPECT_EQ(KLIBServicecfgStringValueGet("web", "missing", value, sizeof(value)), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_IO);
  EXPECT_EQ(KLIBServicecfgStringValueGet("web", "port", value, sizeof(value)), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT);

  const struct {
    int action;
    int result;
  } hooks[] = {{0, 0}, {1, 1}, {2, 0}, {3, 0}, {4, 1}};
  // Actions 1 and 4 find a hook in this descriptor, 0, 2 and 3 find none, and action 5 is out of
  // range. The last find, action 4, leaves the stop hook in value.
  for (const auto &hook : hooks) {
    EXPECT_EQ(KLIBServicecfgActionHookGet("web", hook.action, value, sizeof(value)), hook.result)
        << hook.action;
  }
  EXPECT_STREQ(value, "/usr/bin/web-stop");
  EXPECT_EQ(KLIBServicecfgActionHookGet("web", 5, value, sizeof(value)), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBServicecfgStatusHookGet("web", value, sizeof(value)), 1);
  EXPECT_STREQ(value, "/usr/bin/web-st");

  // This writes to layer 2. Setting nullptr removes the key, after which the lookup finds nothing.
  ASSERT_EQ(KLIBServicecfgStringValueSet("web", "display_name", "Web", 2), 0);
  ASSERT_EQ(KLIBServicecfgStringValueGet("web", "display_name", value, sizeof(value)), 1);
  EXPECT_STREQ(value, "Web");
  ASSERT_EQ(KLIBServicecfgStringValueSet("web", "display_name", nullptr, 2), 0);
  EXPECT_EQ(KLIBServicecfgStringValueGet("web", "display_name", value, sizeof(value)), 0);
}

TEST_F(ServiceConfigTest, RunKeyFromAutoStartAndPause) {
  struct Case {
    const char *autoStart;
    const char *pause;  // layer 2; nullptr: absent
    int runKey;
  };
  // auto_start must match a known word exactly, so "yesyes" fails. A layer-2 pause of "yes" gives
  // 3 with auto_start "yes" and 2 with "no", and auto_start "pause" alone also gives 3.
  const Case cases[] = {
      {"yes", nullptr, 1},   {"yes", "no", 1},       {"yes", "yes", 3},       {"no", "yes", 2},
      {"pause", nullptr, 3}, {"maybe", nullptr, -1}, {"yesyes", nullptr, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.autoStart) + "/" + (c.pause ? c.pause : "-"));
    Descriptor web;
    web.autoStart = c.autoStart;
    web.upstart = {"web"};
    // Each row rewrites the descriptor and deletes layer 2, so no pause from an earlier row
    // carries over.
    AddService("web", web);
    unlink(Layer(2, "web").c_str());
    if (c.pause)
      WriteLayer(2, "web", std::string(R"({"pause": ")") + c.pause + "\"}");
    EXPECT_EQ(RunKey("web"), c.runKey);
  }

  Descriptor web;
  web.upstart = {"web"};
  AddService("web", web);
  unlink(Layer(2, "web").c_str());
  // Setting the run key round-trips each of the values 3, 2 and 1.
  ASSERT_EQ(KLIBServicecfgRunKeySet("web", 3), 0);
  EXPECT_EQ(RunKey("web"), 3);
  ASSERT_EQ(KLIBServicecfgRunKeySet("web", 2), 0);
  EXPECT_EQ(RunKey("web"), 2);
  ASSERT_EQ(KLIBServicecfgRunKeySet("web", 1), 0);
  EXPECT_EQ(RunKey("web"), 1);
  // A recorded pause reason keeps an enabled service paused.
  TestList reasons({"raid"});
  ASSERT_EQ(KLIBServicecfgInfoSet("web", KLIB_SERVICECFG_CUSTOM, reasons.get()), 0);
  // Setting 1 reads back as 3 while the reason is listed, and 4 is out of range.
  ASSERT_EQ(KLIBServicecfgRunKeySet("web", 1), 0);
  EXPECT_EQ(RunKey("web"), 3);
  EXPECT_EQ(KLIBServicecfgRunKeySet("web", 4), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(ServiceConfigTest, ServiceNamesThatAreNoPlainFileNamesAreRefused) {
  char path[4096];
  // Empty names, dot names, anything with a slash, and names with ';', a blank or a newline are
  // refused.
  for (const char *name : {"", ".", "..", "../etc/passwd", "a/b", "web;reboot", "a b", "x\n"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(KLIBServicecfgConfigPathGet(0, name, path, sizeof(path)), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  }
  // Letters, digits, '-', '.' and '_' pass.
  EXPECT_EQ(KLIBServicecfgConfigPathGet(1, "web-2.0_x", path, sizeof(path)), 0);
  EXPECT_STREQ(path, "/usr/korr/etc/korrservice.override/web-2.0_x.cfg");
  EXPECT_EQ(KLIBServicecfgConfigPathGet(3, "web", path, sizeof(path)), -1);
  // Layer 3 does not exist. A 10-byte buffer keeps the 9 characters "/run/korr" plus the
  // terminator, and the call still returns 0.
  EXPECT_EQ(KLIBServicecfgConfigPathGet(2, "web", path, 10), 0);
  EXPECT_STREQ(path, "/run/korr");
}

TEST_F(ServiceConfigTest, EnumerationListsValidDescriptorsAndMovesInvalidOnes) {
  Descriptor ok;
  ok.upstart = {"ok"};
  AddService("ok", ok);
  // A descriptor missing init_job_map fails validation.
  WriteDefault("broken", R"({"auto_start": "yes"})");
  WriteFile("/usr/korr/etc/korrservice.d/ok.cfg.bak", ok.Json());
  WriteFile("/usr/korr/etc/korrservice.d/a b.cfg", ok.Json());

  TestList services;
  // Only "ok" is listed and broken.cfg is moved to the error folder. The .bak file and the name
  // with a blank are skipped, and neither is moved.
  ASSERT_EQ(KLIBServiceEnum(services.out()), 0);
  EXPECT_EQ(services.items(), std::vector<std::string>{"ok"});
  EXPECT_EQ(ListDir(KLIB_SERVICECFG_ERROR_DIR), std::vector<std::string>{"broken.cfg"});
  EXPECT_TRUE(PathExists("/usr/korr/etc/korrservice.d/ok.cfg.bak"));

  TestList paths;
  ASSERT_EQ(KLIBServicecfgEnum(paths.out()), 0);
  // The path enumeration returns the full paths of the valid descriptors.
  EXPECT_EQ(paths.items(), std::vector<std::string>{"/usr/korr/etc/korrservice.d/ok.cfg"});
}

TEST_F(ServiceConfigTest, ClassificationFlags) {
  Descriptor plain, smb, app;
  plain.upstart = {"plain"};
  smb.upstart = {"smbd"};
  smb.extra = R"("is_file_protocol": "yes", "ip_sensitive": "yes", "is_application": "no",
                 "hostname_sensitive": "YES")";
  app.upstart = {"app"};
  app.extra = R"("mtu_sensitive": "yes")";
  AddService("plain", plain);
  AddService("smb", smb);
  AddService("app", app);

  // is_application counts as yes when absent. Values compare case-sensitively, so "YES" counts as
  // no, and a null name gives 0.
  EXPECT_EQ(KLIBServiceIsApp("plain"), 1);
  EXPECT_EQ(KLIBServiceIsApp("smb"), 0);
  EXPECT_EQ(KLIBServiceIsFileProtocol("smb"), 1);
  EXPECT_EQ(KLIBServiceIsIpSensitive("smb"), 1);
  EXPECT_EQ(KLIBServiceIsHostnameSensitive("smb"), 0);
  EXPECT_EQ(KLIBServiceIsMtuSensitive("app"), 1);
  EXPECT_EQ(KLIBServiceIsFileProtocol(nullptr), 0);

  TestList list({"first"});
  // The list keeps its first item and gains the services matching either bit. The return, 3,
  // equals the list's length afterwards.
  EXPECT_EQ(KLIBServiceListByType(KLIB_SERVICE_TYPE_FILE_PROTOCOL | KLIB_SERVICE_TYPE_MTU_SENSITIVE,
                                  list.out()),
            3);
  std::vector<std::string> items = list.items();
  // Only the appended names are sorted, so the check does not rest on the order they are found in.
  std::sort(items.begin() + 1, items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"first", "app", "smb"}));
}

TEST_F(ServiceConfigTest, GlobalSettings) {
  // Lookups add to one list. The top-level array gives "a" and "b" with the number skipped, and
  // the key inside object x gives "c". Lookups with a missing parent or key add nothing but still
  // return 0.
  WriteGlobal(R"({"hup-replace-by-restart-job": ["a", 1, "b"], "x": {"inner": ["c"]}})");
  TestList list;
  ASSERT_EQ(KLIBServicecfgGlobalConfGet("hup-replace-by-restart-job", nullptr, list.out()), 0);
  ASSERT_EQ(KLIBServicecfgGlobalConfGet("inner", "x", list.out()), 0);
  ASSERT_EQ(KLIBServicecfgGlobalConfGet("inner", "missing", list.out()), 0);
  ASSERT_EQ(KLIBServicecfgGlobalConfGet("missing", nullptr, list.out()), 0);
  EXPECT_EQ(list.items(), (std::vector<std::string>{"a", "b", "c"}));
  // A global file that is no JSON object fails.
  WriteGlobal("[]");
  EXPECT_EQ(KLIBServicecfgGlobalConfGet("a", nullptr, list.out()), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT);
}

// A layer that exists but cannot be read fails the edit; it is not taken as
// empty and overwritten.
TEST_F(ServiceConfigTest, AnUnreadableLayerIsNeverOverwritten) {
  Descriptor web;
  web.upstart = {"web"};
  AddService("web", web);
  const std::string layer = R"({"auto_start": "no", "display_name": "kept"})";
  WriteLayer(1, "web", layer);
  // The layer is readable only by its owner while the folder is writable by all, so a writer that
  // took the unreadable layer as empty could still replace it.
  chmod(Layer(1, "web").c_str(), 0600);
  chmod(KLIB_SERVICECFG_OVERRIDE_DIR, 0777);

  // The child drops to ids 65534 before the edit. Exit 100 means that drop failed, 1 that the edit
  // wrongly succeeded, and 2 that it failed with an error other than KLIBC_ERR_OPEN_FAILED.
  int result = RunInChild([] {
    if (setgid(65534) != 0 || setuid(65534) != 0)
      return 100;
    if (KLIBServicecfgRunKeySet("web", 1) != -1)
      return 1;
    return KLIBCErrGet() == KLIBC_ERR_OPEN_FAILED ? 0 : 2;
  });
  ASSERT_NE(result, 100) << "cannot change to an unprivileged user here";
  EXPECT_EQ(result, 0);
  // The layer's text is unchanged, and no temporary file is left beside it.
  EXPECT_EQ(ReadFile(Layer(1, "web")), layer);
  EXPECT_EQ(ListDir(KLIB_SERVICECFG_OVERRIDE_DIR), std::vector<std::string>{"web.cfg"});
}

}  // namespace
