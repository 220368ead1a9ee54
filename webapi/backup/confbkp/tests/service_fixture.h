// The fixture of the service-settings tests: a device with local accounts,
// the service descriptors, smb.conf, a mounted data volume and an events
// file; stores made by the export over chosen rows of the routine table and
// opened for a restore of those services, as the restore opens them.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_TESTS_SERVICE_FIXTURE_H
#define KORR_WEBAPI_BACKUP_CONFBKP_TESTS_SERVICE_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "confbkp/confbkp.h"
#include "confbkp/option_tree.h"
#include "confbkp/service/confbkp_service.h"
#include "confbkp_test_util.h"
#include "korr/conffile.h"
#include "korr/schedtask.h"
#include "korr/service.h"
#include "korr/share.h"
#include "korr/testing/mount_fixture.h"
#include "korr/testing/sandbox.h"
#include "korr/user.h"
#include "platform/call_log.h"
#include "platform/sched_task.h"

namespace service_test {

using confbkp_test::Handle;
using confbkp_test::Lines;
using confbkp_test::MakeList;
using confbkp_test::RunOutput;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

constexpr char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "admin:x:1024:100:System default user:/var/services/homes/admin:/bin/sh\n"
    "guest:x:1025:100:Guest:/nonexistent:/sbin/nologin\n"
    "alice:x:1026:100:Alice:/var/services/homes/alice:/bin/sh\n"
    "bob:x:1030:100:Bob:/var/services/homes/bob:/bin/sh\n";
constexpr char kShadow[] =
    "root:*:19000:0:99999:7:::\n"
    "admin:$6$admin:19000:0:99999:7:::\n"
    "guest:!:19000:0:99999:7::19500:\n"
    "alice:$6$alice:19000:0:99999:7:::\n"
    "bob:$6$bob:19000:0:99999:7:::\n";
constexpr char kGroup[] =
    "root:x:0:\n"
    "users:x:100:admin,guest,alice,bob\n"
    "administrators:x:101:admin\n"
    "staff:x:1030:alice\n";
constexpr char kWorkgroupSmb[] =
    "[global]\n\tworkgroup = WORKGROUP\n\tsecurity = user\n\tnetbios name = KXM\n";

// A key of /etc/korrinfo.conf ("" when it is not there).
inline std::string InfoKey(const char *key) {
  char value[1024] = "";
  KLIBCFileGetKeyValue("/etc/korrinfo.conf", key, value, sizeof value, 0);
  return value;
}

// A service's run key.
inline int RunKey(const char *service) {
  int key = 0;
  EXPECT_EQ(KLIBServicecfgRunKeyGet(service, &key), 0) << service;
  return key;
}

inline Json::Value Parsed(const char *text) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
  return value;
}

// The service's node of the restore tree.
inline Json::Value ServiceChildren(_tag_korr_confbkp *handle, const std::string &id) {
  KORR::Backup::OptionTree tree(handle, true);
  Json::Value restore;
  tree.RestoreTreeGet(restore);
  for (const Json::Value &category : restore) {
    for (const Json::Value &service : category["children"]) {
      if (service["id"] == id) {
        return service["children"];
      }
    }
  }
  return Json::Value();
}

// The commands of the scheduled tasks, in list order.
inline std::vector<std::string> TaskCommands() {
  std::vector<std::string> commands;
  KORR_SCHED_TASK *list = nullptr;
  EXPECT_GE(KORRSchedTaskListGet(&list, nullptr), 0);
  for (KORR_SCHED_TASK *task = list; task != nullptr; task = KORRSchedTaskNext(task)) {
    commands.push_back(task->cmd);
  }
  KORRSchedTaskListFree(&list);
  return commands;
}

// {service, port} of a port list, freed.
inline std::vector<std::pair<std::string, int>> Ports(ConfbkpPort *head) {
  std::vector<std::pair<std::string, int>> ports;
  while (head != nullptr) {
    ports.emplace_back(head->szService, head->port);
    ConfbkpPort *next = head->pNext;
    free(head->szService);
    free(head);
    head = next;
  }
  return ports;
}

// The lines of a stand-in's call log ("" fields joined by tabs).
inline std::vector<std::string> Calls(const char *function) {
  std::string path = korr::platform::CallLogPath(function);
  return PathExists(path) ? Lines(ReadFile(path)) : std::vector<std::string>{};
}

inline void ClearCalls(const char *function) {
  unlink(korr::platform::CallLogPath(function).c_str());
}

inline void SetFailure(const char *function, bool fail) {
  if (fail) {
    WriteFile(korr::platform::FailMarkerPath(function), "");
  } else {
    unlink(korr::platform::FailMarkerPath(function).c_str());
  }
}

// What Samba's own parser reads for a [global] parameter of smb.conf.
inline std::string SambaParameter(const std::string &name) {
  int status = -1;
  std::string out =
      RunOutput({"/usr/bin/testparm", "-s", "--parameter-name", name, KORR_SMB_CONF}, &status);
  EXPECT_EQ(status, 0) << "testparm refused smb.conf:\n" << ReadFile(KORR_SMB_CONF);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

class ServiceTest : public korr::testing::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    MountDataVolume(1);
    WriteFile("/etc/korrinfo.conf", "unique=\"kxm_x86_ce\"\n");
    WriteFile("/etc.defaults/korrinfo.conf",
              "support_quota=\"yes\"\nmaxaccounts=\"100\"\nmaxgroups=\"100\"\n");
    WriteFile("/etc.defaults/VERSION",
              "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"25556\"\n");
    WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
    WriteFile("/etc/korruser.conf", "");
    WriteFile("/etc/group_desc", "");
    WriteFile("/usr/korr/etc/private/smbpasswd", "", 0600);
    WriteFile("/etc/group", kGroup);
    WriteAccounts(kPasswd, kShadow);
    WriteFile(KLIB_SERVICECFG_GLOBAL_FILE, "{}");
    for (const char *service : {"samba", "atalk", "bonjour"}) {
      WriteFile(std::string(KLIB_SERVICECFG_DEFAULT_DIR "/") + service + ".cfg",
                std::string("{\"auto_start\": \"no\", \"init_job_map\": {\"upstart\": [\"") +
                    service + "\"]}}\n");
    }
    WriteFile(KORR_SMB_CONF,
              "[global]\n\tworkgroup = WORKGROUP\n\tlocal master = no\n\twins server = \n");
    WriteFile("/usr/korr/etc/smbinfo.conf", "[global]\n    veto files=\n");
    WriteFile("/usr/korr/korrsdk/texts/enu/events",
              "[11800000]\n11800501=\"WINS server cleared\"\n11800502=\"WINS @1 from dhcp\"\n"
              "11800503=\"WINS server set to @1\"\n11800508=\"@1 enabled\"\n"
              "11800509=\"@1 disabled\"\n11800E03=\"@1 changed\"\n"
              "11800E0A=\"@1 password cleared\"\n"
              "[12100000]\n12100116=\"Restoring user quotas failed\"\n");
  }

  // New account files, seen at once by the lookups.
  static void WriteAccounts(const std::string &passwd, const std::string &shadow) {
    WriteFile("/etc/passwd", passwd);
    WriteFile("/etc/shadow", shadow, 0600);
    KORRUserDbRebuild();
    KORRUserSecretDbRebuild();
  }

  // The rows of grgConfbkpRoutine with these ids, in table order, then the
  // end row.
  static std::vector<ConfbkpRoutine> Rows(const std::vector<std::string> &ids) {
    std::vector<ConfbkpRoutine> rows;
    for (const ConfbkpRoutine *row = grgConfbkpRoutine; row->szService != nullptr; ++row) {
      for (const std::string &id : ids) {
        if (id == row->szService) {
          rows.push_back(*row);
        }
      }
    }
    EXPECT_EQ(rows.size(), ids.size());
    rows.push_back({nullptr, nullptr, nullptr, nullptr, 0});
    return rows;
  }

  // Exports the services through the export driver into an archive, unpacks
  // it and opens its store for a restore of the same services.
  Handle ExportAndOpen(const std::vector<std::string> &ids, int exportResult = 0) {
    unlink("/tmp/out.bvs");
    std::vector<ConfbkpRoutine> rows = Rows(ids);
    EXPECT_EQ(ConfBkpExportRun("/tmp/out.bvs", rows.data()), exportResult);
    if (exportResult != 0) {
      return Handle(nullptr);
    }
    return Open(ids);
  }

  Handle Open(const std::vector<std::string> &ids) {
    korr::testing::RemoveTree("/tmp/restore");
    MakeDirs("/tmp/restore");
    int status = -1;
    RunOutput({"/bin/tar", "-xzf", "/tmp/out.bvs", "-C", "/tmp/restore"}, &status);
    EXPECT_EQ(status, 0);
    confbkp_test::List chosen = MakeList(ids);
    Handle handle(ConfBkpAllocV3("/tmp/restore/ConfigBkp", chosen.get(), 0));
    EXPECT_NE(handle, nullptr);
    return handle;
  }

  // A store holding only the given statements' rows.
  Handle StoreWith(const std::string &sql) {
    Handle handle = ExportAndOpen({});
    if (handle != nullptr && !sql.empty()) {
      EXPECT_EQ(SQLCmdExec(handle.get(), sql.c_str(), nullptr), 0) << sql;
    }
    return handle;
  }

  // The import routine of a row, as the restore's dispatch calls it.
  static int Import(_tag_korr_confbkp *handle, const char *id) {
    for (const ConfbkpRoutine *row = grgConfbkpRoutine; row->szService != nullptr; ++row) {
      if (strcmp(row->szService, id) == 0) {
        return row->funcImport(handle);
      }
    }
    ADD_FAILURE() << "no row " << id;
    return -2;
  }

  // The rows of a store table, "|"-separated, in rowid order.
  static std::string StoreRows(const std::string &table) {
    return RunOutput({"/usr/bin/sqlite3", "/tmp/restore/ConfigBkp/_Korr_ConfBkp.db",
                      "SELECT * FROM " + table + " ORDER BY rowid;"});
  }

  // The restored users and their new names, as the user import leaves them.
  static void RestoredUsers(_tag_korr_confbkp *handle, const std::vector<std::string> &names,
                            const std::vector<std::pair<std::string, std::string>> &renames = {}) {
    KLIBCSzListFree(handle->pUserNameList);
    handle->pUserNameList = MakeList(names).release();
    for (const auto &[from, to] : renames) {
      if (handle->pUserRenameHash == nullptr) {
        handle->pUserRenameHash = KLIBCSzHashAlloc(16);
      }
      KLIBCSzHashSetValue(&handle->pUserRenameHash, from.c_str(), to.c_str());
    }
  }
  static void RestoredGroups(_tag_korr_confbkp *handle, const std::vector<std::string> &names,
                             const std::vector<std::pair<std::string, std::string>> &renames = {}) {
    KLIBCSzListFree(handle->pGroupNameList);
    handle->pGroupNameList = MakeList(names).release();
    for (const auto &[from, to] : renames) {
      if (handle->pGroupRenameHash == nullptr) {
        handle->pGroupRenameHash = KLIBCSzHashAlloc(16);
      }
      KLIBCSzHashSetValue(&handle->pGroupRenameHash, from.c_str(), to.c_str());
    }
  }
};

}  // namespace service_test

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_TESTS_SERVICE_FIXTURE_H
