// "KORR.Backup.Service" APIs: the switches of the services that make this
// appliance a backup destination. The network backup service (rsync over
// SSH, with its SSH port and an optional custom rsync configuration), the
// Chronwell server on top of it, and the version backup service
// "img_backupd". A set request that fails part-way keeps what it wrote
// before the failure.
#include <sys/stat.h>
#include <syslog.h>

#include <strings.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "cgi/web_utils.h"
#include "handler_start.h"
#include "klib_util.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/service.h"
#include "korr/sysinfo.h"
#include "module.h"
#include "platform/netbkp.h"
#include "platform/volume_enum.h"
#include "request_param.h"
#include "util.h"

namespace {

// Log tag written as the first field of every syslog line in this file.
constexpr const char *kLogName = "service";
// Holds the rsync SSH port and the custom rsync configuration switch. The reads here take this
// path, while the writes go through KLIBCINFOSetKeyValue, which is given only the key.
constexpr char kInfoFile[] = "/etc/korrinfo.conf";
constexpr char kChronwellDir[] = "/usr/korr/etc/chronwell/";
constexpr char kChronwellFile[] = "/usr/korr/etc/chronwell//server.conf";
constexpr char kImgBackupd[] = "img_backupd";
constexpr char kPortKey[] = "rsync_sshd_port";
constexpr char kCustomConfigKey[] = "use_rsyncd_conf";

// Returns the stored port text as it is, without checking it. When the read does not give a
// positive result, the default "22" is returned instead.
std::string RsyncSshdPortGet() {
  char value[16] = "";
  if (KLIBCFileGetKeyValue(kInfoFile, kPortKey, value, sizeof(value), 0) > 0)
    return value;
  return "22";
}

// A negative read means off. Otherwise only "yes", compared without regard to case, means on; a
// buffer the read left untouched stays "" and also means off.
bool RsyncdConfIsUsed() {
  char value[16] = "";
  if (KLIBCFileGetKeyValue(kInfoFile, kCustomConfigKey, value, sizeof(value), 0) < 0)
    return false;
  return strcasecmp(value, "yes") == 0;
}

// Chronwell counts as on only while the network backup service itself is enabled and enable_server
// reads "yes" without regard to case. A missing or empty key reads as off.
bool ChronwellServerIsEnabled() {
  if (KORRNetBkpIsEnabled() == 0)
    return false;
  char value[16] = "";
  if (KLIBCFileGetKeyValue(kChronwellFile, "enable_server", value, sizeof(value), 0) <= 0)
    return false;
  return strcasecmp(value, "yes") == 0;
}

// The port as the settings keep it: decimal, 1 to 65535, no sign, blank or
// leading zero. The file is sourced by shell scripts, so nothing else may
// reach it.
bool ValidPort(const std::string &text, int &port) {
  // At most five digits keeps value under 100000, so the sum below cannot overflow before the
  // range check. A leading zero also rules out "0" itself. Examples: "22" passes, "022" and ""
  // fail, and "65536" gets through the loop but fails the range check.
  if (text.empty() || text.size() > 5 || text[0] == '0')
    return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535)
    return false;
  port = static_cast<int>(value);
  return true;
}

// Disabling and then enabling lets a new port or configuration take effect. A failed disable
// returns before the enable is tried.
bool NetBkpRestart() {
  if (KORRNetBkpEnable(NETBKP_DISABLE) < 0) {
    syslog(LOG_ERR, "%s:%d KORRNetBkpEnable(NETBKP_DISABLE)", kLogName, __LINE__);
    return false;
  }
  if (KORRNetBkpEnable(NETBKP_ENABLE) < 0) {
    syslog(LOG_ERR, "%s:%d KORRNetBkpEnable(NETBKP_ENABLE)", kLogName, __LINE__);
    return false;
  }
  return true;
}

// Turns network backup on from scratch. When no volume is set, one is chosen and stored first;
// then the service is enabled and the rsyncd share resource registered. The volume is registered
// too, but only on units with USB volume support whose chosen volume is on USB. error is set only
// for a failed volume choice (4450) or a failed set with library error 0xB00 (4451); every other
// failure leaves the caller's default.
bool NetBkpServiceRegister(int &error) {
  KORR_SERVICE_SETTING setting{};
  int result = KORRServiceSettingGet(KORR_SERVICE_NETBKP, &setting);
  if (result < 0) {
    syslog(LOG_ERR, "%s:%d KORRServiceSettingGet(NetBackup)=%d: [0x%04X %s:%d]", kLogName, __LINE__,
           result, KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
    return false;
  }
  if (setting.blVolumeSet == 0) {
    result = KORRServiceNewVolumeDecide(&setting, setting.szVolPath, sizeof(setting.szVolPath));
    if (result < 1) {
      syslog(LOG_ERR, "%s:%d KORRServiceNewVolumeDecide(NetBackup)=%d: [0x%04X %s:%d]", kLogName,
             __LINE__, result, KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
      error = 4450;
      return false;
    }
    if (KORRServiceSet(KORR_SERVICE_NETBKP, setting.szVolPath) < 0) {
      syslog(LOG_ERR, "%s:%d KORRServiceSet(NetBackup): [0x%04X %s:%d]", kLogName, __LINE__,
             KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
      if (KLIBCErrGet() == 0xB00)
        error = 4451;
      return false;
    }
  }
  if (KORRNetBkpEnable(NETBKP_ENABLE) < 0) {
    syslog(LOG_ERR, "%s:%d KORRNetBkpEnable(NETBKP_ENABLE)", kLogName, __LINE__);
    return false;
  }
  result = KLIBServiceShareRegister("rsyncd", "NetBackup");
  if (result != 0) {
    syslog(LOG_ERR, "%s:%d Fail to register share resource (%d) to service (%s)", kLogName,
           __LINE__, KORR_SERVICE_NETBKP, "netbkp");
    return false;
  }
  // Units without USB volume support are done here, with success.
  if (KLIBCSupportGet("support_usb_volume") == 0)
    return true;
  KORR_VOLUME_PATH_INFO volume{};
  if (VolumePathParseEx(setting.szVolPath, &volume) < 0) {
    syslog(LOG_ERR, "%s:%d VolumePathParseEx[%s]: [0x%04X %s:%d]", kLogName, __LINE__,
           setting.szVolPath, KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
    return false;
  }
  // A volume that is not on USB needs no service map.
  if ((volume.iLocationType & KORR_VOLUME_LOC_USB) == 0)
    return true;
  if (KORRServiceVolumeRegister("netbkp", &volume, 0) < 0) {
    syslog(LOG_ERR, "%s:%d Fail to register service map of [%s]", kLogName, __LINE__, "netbkp");
    return false;
  }
  return true;
}

// The switch is written first. With network backup on, a restart makes it take effect. With
// network backup off, turning Chronwell on also registers and enables network backup, while
// turning it off needs nothing more.
bool ChronwellServerSet(bool on, int &error) {
  if (KLIBCFileSetKeyValue(kChronwellFile, "enable_server", on ? "yes" : "no", nullptr) < 0)
    return false;
  if (KORRNetBkpIsEnabled() != 0)
    return NetBkpRestart();
  return on ? NetBkpServiceRegister(error) : true;
}

// Reads the "enable" switch of a set request (false when absent); false
// when it is there with another type.
bool EnableParam(const KORR::APIRequest *request, bool &enable) {
  return ParamBool(request, "enable", false, enable);
}

}  // namespace

// Reports stored state only and makes no HandlerStart call. The port is the stored text or the
// "22" default.
void NetworkBackupGet_v1(KORR::APIRequest * /*request*/, KORR::APIResponse *response) {
  Json::Value data(Json::objectValue);
  data["enable"] = KORRNetBkpIsEnabled() != 0;
  data["rsync_sshd_port"] = RsyncSshdPortGet();
  data["enable_custom_config"] = RsyncdConfIsUsed();
  response->SetSuccess(data);
}

void NetworkBackupSet_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  if (!HandlerStart(request, response, nullptr, true))
    return;
  bool enable = false;
  bool custom_config = false;
  std::string port_text;
  if (!EnableParam(request, enable) || !ParamString(request, kPortKey, "", port_text) ||
      !ParamBool(request, "enable_custom_config", false, custom_config)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  // Current state is read before anything is written, so every comparison below is against what
  // was stored when the request arrived. changed records whether any setting was written.
  const bool enabled = KORRNetBkpIsEnabled() != 0;
  const std::string current_port = RsyncSshdPortGet();
  const bool current_custom_config = RsyncdConfIsUsed();
  bool changed = false;

  // An empty or absent port leaves the stored port alone.
  if (!port_text.empty()) {
    int port = 0;
    if (!ValidPort(port_text, port)) {
      response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
      return;
    }
    // The port is checked with IsPortConflict under the "ssh" name. A clash answers 4410 and
    // writes nothing.
    if (WebUtils::IsPortConflict("ssh", port, port)) {
      response->SetError(4410);
      return;
    }
    // Compared as text: a request for the port already stored writes nothing and does not count as
    // a change.
    if (port_text != current_port) {
      if (KLIBCINFOSetKeyValue(kPortKey, port_text.c_str()) < 0) {
        syslog(LOG_ERR, "%s:%d set key [%s] value [%s] error. %m", kLogName, __LINE__, kPortKey,
               port_text.c_str());
        response->SetError(WEBAPI_BACKUP_ERR_PERMISSION);
        return;
      }
      changed = true;
    }
  }

  // Written only when the switch flips.
  if (custom_config != current_custom_config) {
    if (KLIBCINFOSetKeyValue(kCustomConfigKey, custom_config ? "yes" : "no") < 0) {
      syslog(LOG_ERR, "%s:%d set use_rsyncd_conf key error.", kLogName, __LINE__);
      response->SetError(WEBAPI_BACKUP_ERR_PERMISSION);
      return;
    }
    changed = true;
    if (enable && custom_config)
      KORRUISetK2K(0, 0, 0);
  }

  // Switching the service does its own starting or stopping. When the service stays on and a
  // setting was written, it is restarted instead; when it stays off, new settings are only stored.
  if (enable != enabled) {
    int error = WEBAPI_BACKUP_ERR_PERMISSION;
    if (enable) {
      if (!NetBkpServiceRegister(error)) {
        response->SetError(error);
        return;
      }
    } else {
      // Chronwell is turned off while network backup is still on, so that call restarts the
      // service just before it is disabled. Its result is ignored.
      if (ChronwellServerIsEnabled())
        ChronwellServerSet(false, error);
      KORRUISetK2K(0, 0, 0);
      if (KORRNetBkpEnable(NETBKP_DISABLE) < 0) {
        syslog(LOG_ERR, "%s:%d KORRNetBkpEnable(disable): [0x%04X %s:%d]", kLogName, __LINE__,
               KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
        response->SetError(WEBAPI_BACKUP_ERR_PERMISSION);
        return;
      }
      if (KLIBServiceShareUnregister("rsyncd", "NetBackup") != 0) {
        syslog(LOG_ERR, "%s:%d Fail to unregister share resource (%d) to service (%s)", kLogName,
               __LINE__, KORR_SERVICE_NETBKP, "netbkp");
        response->SetError(WEBAPI_BACKUP_ERR_PERMISSION);
        return;
      }
      // Failing to drop the USB service map is only logged, and the request still succeeds.
      if (KLIBCSupportGet("support_usb_volume") != 0 &&
          KORRServiceVolumeUnregister("netbkp", 0) < 0)
        syslog(LOG_ERR, "%s:%d Fail to unregister service map of [%s]", kLogName, __LINE__,
               "netbkp");
    }
  } else if (changed && enable && !NetBkpRestart()) {
    response->SetError(WEBAPI_BACKUP_ERR_PERMISSION);
    return;
  }
  response->SetSuccess();
}

void ChronwellGet_v1(KORR::APIRequest * /*request*/, KORR::APIResponse *response) {
  Json::Value data(Json::objectValue);
  data["enable"] = ChronwellServerIsEnabled();
  response->SetSuccess(data);
}

void ChronwellSet_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  if (!HandlerStart(request, response, nullptr, true))
    return;
  bool enable = false;
  if (!EnableParam(request, enable)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  struct stat status {};
  // A missing settings file gets its directory created. An already existing directory is accepted;
  // only other mkdir failures stop the request.
  if (stat(kChronwellFile, &status) != 0 && mkdir(kChronwellDir, 0755) != 0 && errno != EEXIST) {
    syslog(LOG_ERR, "%s:%d mkdir [%s]: %m", kLogName, __LINE__, kChronwellDir);
    response->SetError(WEBAPI_BACKUP_ERR_PERMISSION);
    return;
  }
  // Nothing is written when the switch already matches. On failure, the answer is error, which
  // only the network backup registration can change from the permission default.
  if (enable != ChronwellServerIsEnabled()) {
    int error = WEBAPI_BACKUP_ERR_PERMISSION;
    if (!ChronwellServerSet(enable, error)) {
      response->SetError(error);
      return;
    }
  }
  response->SetSuccess();
}

void VersionBackupGet_v1(KORR::APIRequest * /*request*/, KORR::APIResponse *response) {
  Json::Value data(Json::objectValue);
  data["enable"] = KLIBServiceIsEnabled(kImgBackupd) != 0;
  response->SetSuccess(data);
}

void VersionBackupSet_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  if (!HandlerStart(request, response, nullptr, true))
    return;
  bool enable = false;
  if (!EnableParam(request, enable)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  // The state is queried separately for each branch. A query result that is neither 0 nor 1, or a
  // request that matches the current state, changes nothing and answers success.
  if (KLIBServiceIsEnabled(kImgBackupd) == 0 && enable) {
    if (KLIBServiceStart(kImgBackupd, 0) < 0) {
      response->SetError(WEBAPI_BACKUP_ERR_PERMISSION);
      return;
    }
  } else if (KLIBServiceIsEnabled(kImgBackupd) == 1 && !enable) {
    if (KLIBServiceStop(kImgBackupd, 0) < 0) {
      response->SetError(WEBAPI_BACKUP_ERR_PERMISSION);
      return;
    }
  }
  response->SetSuccess();
}
