// "KORR.Backup.Source.Folder" list: the folders a data backup may take, as a
// tree opened one level at a time. The first level ("fm_root") lists the
// shares with their encryption marks, the surveillance application's shares
// among them; a deeper level lists the sub-folders of one folder the login
// user may read, with their recycle-bin and file-system marks. Nothing is
// changed and nothing is kept.
#include <syslog.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_bkp.h"
#include "cgi/vodozi_file_share.h"
#include "cgi/web_utils.h"
#include "klib_util.h"
#include "korr/error.h"
#include "korr/filestat.h"
#include "korr/share.h"
#include "korr/szlist.h"
#include "korr/volume.h"
#include "module.h"
#include "platform/fs_kind.h"
#include "platform/share_ops.h"
#include "platform/volume_name.h"
#include "request_param.h"
#include "util.h"

namespace {

constexpr const char *kLogName = "source";
// Size of the probe and volume buffers; snprintf cuts a longer share path to fit.
constexpr int kPathBuffer = 4095;
// Either of the two low status bits marks a share as encrypted.
constexpr uint32_t kEncryptionBits = 0x3;
// A share on this file-system type is listed without the image, remote and range tests that apply
// to every other type.
constexpr int kClusterFsType = 10;

using List = std::unique_ptr<KLIBSZLIST, KlibListFree>;

// Pushes onto a list held by `owner` (the push may move the list).
int Push(List &owner, const char *text) {
  // The owner gives up the pointer for the push and takes back whatever the push left, so it frees
  // the current list whether or not the push succeeded.
  KLIBSZLIST *list = owner.release();
  int result = KLIBCSzListPush(&list, text);
  owner.reset(list);
  return result;
}

// Adds the surveillance application's shares that the enumeration did not
// give to the share list; `app_shares` keeps exactly those.
int AddApplicationShares(List &shares, List &app_shares) {
  // Without the application, app_shares stays empty, so no share node ends up disabled.
  if (KORRBkpIsAppExist("surveillance") == 0)
    return 0;
  // Same release-and-reset pattern as Push, since the call may replace the list.
  KLIBSZLIST *list = app_shares.release();
  int got = KORRBackupAppShareGet("surveillance", &list);
  app_shares.reset(list);
  if (got < 0) {
    syslog(LOG_ERR, "%s:%d KORRBackupAppShareGet() failed", kLogName, __LINE__);
    // Failure answers 117, the code every failure of the share level gives.
    return WEBAPI_BACKUP_ERR_PERMISSION;
  }
  // The index moves on only when the item stays, because removing it shifts the next one into slot
  // i. With the enumeration holding surveillance and the application listing surveillance then
  // usbshare, the first is removed, usbshare slides to 0 and is pushed onto the share list, and
  // app_shares ends as just usbshare.
  for (int i = 0; i < app_shares->count;) {
    const char *name = KLIBCSzListGet(app_shares.get(), i);
    if (KLIBCSzListFind(shares.get(), name) >= 0) {
      KLIBCSzListRemove(app_shares.get(), i);
      continue;
    }
    // A failed push is only logged: the share is not listed, yet it stays in app_shares.
    if (Push(shares, name) < 0) {
      syslog(LOG_ERR, "%s:%d KLIBCSzListPush() failed, korrerr=[0x%04X %s:%d]", kLogName, __LINE__,
             KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    }
    ++i;
  }
  return 0;
}

// The share node of one share; false leaves the share out.
bool ShareNode(const char *name, const KLIBSZLIST *app_shares, Json::Value &node) {
  KORRSHARE *raw = nullptr;
  if (KORRShareGet(name, &raw) < 0) {
    syslog(LOG_ERR, "%s:%d share get [%s] failed [0x%04X %s:%d]", kLogName, __LINE__, name,
           KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return false;
  }
  std::unique_ptr<KORRSHARE, KlibShareFree> share(raw);
  // An unencrypted share without a path probes an empty string, which leaves it out below.
  const std::string path = share->szPath != nullptr ? share->szPath : "";
  const bool encrypted = (share->status & kEncryptionBits) != 0;
  char probe[kPathBuffer] = "";
  // An encrypted share is probed through the path the library gives for its encrypted data; when
  // that call fails or gives nothing, the share is left out.
  if (encrypted) {
    if (KLIBShareEncryptPathGet(path.c_str(), probe, kPathBuffer) < 0)
      return false;
  } else {
    snprintf(probe, sizeof probe, "%s", path.c_str());
  }
  if (probe[0] == '\0')
    return false;
  // The cluster type always passes; any other type is refused when it is an image or remote type,
  // or lies outside 1 to 4, so a probe yielding 0 or less drops the share.
  int fs_type = KORRGetFSType(probe, 0);
  if (fs_type != kClusterFsType && (KORRFSIsImageFS(fs_type) != 0 ||
                                    KORRFSIsRemoteFS(fs_type) != 0 || fs_type < 1 || fs_type > 4))
    return false;

  node = Json::Value(Json::objectValue);
  node["id"] = std::string("/") + name;
  node["text"] = name;
  node["qtip"] = name;
  // Only unencrypted shares added from the application's list are disabled, since app_shares holds
  // just those the enumeration missed.
  node["disabled"] = !encrypted && KLIBCSzListFind(app_shares, name) >= 0;
  node["encryptedShare"] = encrypted;
  // dataEncrypted reads only the lowest bit while encryptedShare reads both, so a status of 2
  // gives an encrypted share whose data mark is false.
  node["dataEncrypted"] = (share->status & 0x1) != 0;
  node["leaf"] = false;
  node["path"] = path;
  char volume[kPathBuffer] = "";
  // A failed volume lookup keeps the share, with an empty volume and display name source.
  if (KORRShareVolPathGet(path.c_str(), volume, kPathBuffer) < 0) {
    syslog(LOG_ERR, "%s:%d share volume path get failed [0x%04X %s:%d]", kLogName, __LINE__,
           KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    volume[0] = '\0';
  }
  node["volume"] = volume;
  node["display_vol_name"] = Volume::ToUIUsbSataVolumeStr(volume);
  node["checked"] = false;
  return true;
}

// Enumerates the shares, adds the application's, sorts them and builds one node per share
// ShareNode accepts. Rejected shares drop out without an error, so having no qualifying share
// still answers an empty array.
int ListShares(Json::Value &nodes) {
  List app_shares(KLIBCSzListAlloc(kKlibListSize));
  if (!app_shares) {
    syslog(LOG_ERR, "%s:%d KLIBCSzListAlloc() failed, korrerr=[0x%04X %s:%d]", kLogName, __LINE__,
           KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return WEBAPI_BACKUP_ERR_PERMISSION;
  }
  List shares(KLIBCSzListAlloc(kKlibListSize));
  if (!shares) {
    syslog(LOG_ERR, "%s:%d out of memory!!", kLogName, __LINE__);
    return WEBAPI_BACKUP_ERR_PERMISSION;
  }
  KLIBSZLIST *list = shares.release();
  int count = KORRShareEnum(&list, 0x301);
  shares.reset(list);
  if (count < 0) {
    syslog(LOG_ERR, "%s:%d share enum failed [0x%04X %s:%d]", kLogName, __LINE__, KLIBCErrGet(),
           KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return WEBAPI_BACKUP_ERR_PERMISSION;
  }
  if (int code = AddApplicationShares(shares, app_shares); code != 0)
    return code;
  // Sorting after the application's shares are added puts them in name order among the rest, case
  // ignored, so Alpha comes before beta.
  KLIBCSzListSortItems(shares.get(), KLIBSZLIST_SORT_CASELESS);
  for (int i = 0; i < shares->count; ++i) {
    Json::Value node;
    if (ShareNode(KLIBCSzListGet(shares.get(), i), app_shares.get(), node))
      nodes.append(std::move(node));
  }
  return 0;
}

// Resolves node against the shares the login user may read; a failed resolution, a failed path
// check or a failed listing answers 117.
int ListFolder(const KORR::APIRequest *request, const std::string &node, Json::Value &nodes) {
  const std::string user = request->GetLoginUserName();
  VodoziFileShare share;
  std::string real_path;
  std::string share_name;
  std::string share_path;
  std::string rest;
  if (!share.WfmFullPathGet(node, real_path, share_name, share_path, rest, user)) {
    share.WfmLibGetErr();
    return WEBAPI_BACKUP_ERR_PERMISSION;
  }
  if (share.WfmCheckPath(real_path) != 0)
    return WEBAPI_BACKUP_ERR_PERMISSION;
  std::vector<_tag_SUBDIR_ENTRY_INFO_> entries;
  // A partial listing still answers with the entries it got.
  if (!share.WfmLibEnumSubDir(real_path, entries) &&
      share.WfmLibGetErr() != VodoziFileShare::kErrPartial)
    return WEBAPI_BACKUP_ERR_PERMISSION;
  // Member names are static texts: a folder's object copies none of them.
  for (const auto &entry : entries) {
    Json::Value folder(Json::objectValue);
    // The id extends the request's node, so ids stay share-relative while path and fullPath carry
    // the volume path. Only text and qtip are HTML-encoded: a folder a&b gets the text a&amp;b but
    // keeps the id /docs/a&b.
    const std::string id = node + "/" + entry.name;
    const std::string text = WebUtils::EncodeHtml(entry.name, false);
    folder[Json::StaticString("id")] = id;
    folder[Json::StaticString("text")] = text;
    folder[Json::StaticString("qtip")] = text;
    folder[Json::StaticString("path")] = entry.fullPath;
    folder[Json::StaticString("folderPath")] = id;
    folder[Json::StaticString("fullPath")] = entry.fullPath;
    folder[Json::StaticString("recycle")] = KORRShareIsShareRecycle(entry.fullPath.c_str()) != 0;
    int fs_type = KORRGetFSType(entry.fullPath.c_str(), 0);
    // Image is tested before remote; any other type reads internal.
    folder[Json::StaticString("fileSystem")] = KORRFSIsImageFS(fs_type) != 0    ? "image"
                                               : KORRFSIsRemoteFS(fs_type) != 0 ? "remote"
                                                                                : "internal";
    folder[Json::StaticString("checked")] = false;
    nodes.append(std::move(folder));
  }
  return 0;
}

}  // namespace

// Only the exact node fm_root opens the share level, and any other string, empty included, is
// taken as a folder path. A node that is missing or not a string answers 4400.
void SourceFolderList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"node", nullptr};
  std::string node;
  if (!ParamValidate(request, kRequired) || !ParamString(request, "node", "", node)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  Json::Value nodes(Json::arrayValue);
  int code = node == "fm_root" ? ListShares(nodes) : ListFolder(request, node, nodes);
  if (code != 0) {
    response->SetError(code);
    return;
  }
  response->SetSuccess(std::move(nodes));
}
