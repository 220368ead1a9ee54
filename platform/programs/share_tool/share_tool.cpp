// Stand-in for the appliance's share tool, enough to set up a share for the
// snapshot tools:
//
//   korrshare --add NAME PATH [READ_LIST]   makes PATH a new subvolume (its
//                                           parent must exist) and stores the
//                                           share with default settings
//   korrshare --browsing NAME on|off        switches snapshot browsing
//   korrshare --access NAME READ_LIST WRITE_LIST
//                                           sets who may read and write it
//                                           (comma-separated users, @groups)
//   korrshare --remove NAME                 takes the share out of the
//                                           database (its folder stays); a
//                                           share that is not there is gone
//
// The share database is left world-readable, as on the appliance, so that
// programs acting as a user can look shares up.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "korr/error.h"
#include "korr/share.h"
#include "platform/share_snapshot.h"

namespace {

int Add(const char *name, const char *path, const char *read_list) {
  KORRSHARE_DEFAULT_PARAM param = {name, path, 0};
  KORRSHARE *defaults = nullptr;
  if (KORRShareDefaultGet(&param, &defaults) != 0) {
    fprintf(stderr, "korrshare: bad share name or path [0x%04X]\n", KLIBCErrGet());
    return 1;
  }
  KORRSHARE record = *defaults;
  record.szReadList = const_cast<char *>(read_list);
  if (!korr::platform::SubVolCreate(path)) {
    fprintf(stderr, "korrshare: cannot make the subvolume %s: %m\n", path);
    KORRShareFree(defaults);
    return 1;
  }
  KORRSHAREDB *db = KORRShareDBOpen();
  // smb.conf follows the database, as on the unit.
  bool stored =
      db != nullptr && KORRShareDBSet(db, nullptr, &record) == 0 && KORRShareDBDump(db) == 0;
  if (db != nullptr)
    KORRShareDBClose(db);
  KORRShareFree(defaults);
  if (!stored || chmod(KORR_SHARE_DB_PATH, 0644) != 0) {
    fprintf(stderr, "korrshare: cannot store the share [0x%04X]\n", KLIBCErrGet());
    return 1;
  }
  return 0;
}

int Access(const char *name, const char *read_list, const char *write_list) {
  KORRSHAREDB *db = KORRShareDBOpen();
  KORRSHARE *share = nullptr;
  bool stored = false;
  if (db != nullptr && KORRShareDBGet(db, name, &share) == 0 && share != nullptr) {
    KORRSHARE record = *share;
    record.szReadList = const_cast<char *>(read_list);
    record.szWriteList = const_cast<char *>(write_list);
    stored = KORRShareDBSet(db, name, &record) == 0 && KORRShareDBDump(db) == 0;
  }
  if (share != nullptr)
    KORRShareFree(share);
  if (db != nullptr)
    KORRShareDBClose(db);
  if (!stored) {
    fprintf(stderr, "korrshare: cannot change the share [0x%04X]\n", KLIBCErrGet());
    return 1;
  }
  return 0;
}

int Remove(const char *name) {
  KORRSHAREDB *db = KORRShareDBOpen();
  KORRSHARE *share = nullptr;
  bool found = db != nullptr && KORRShareDBGet(db, name, &share) == 0 && share != nullptr;
  bool removed =
      db != nullptr && (!found || (KORRShareDBDelete(db, name) == 0 && KORRShareDBDump(db) == 0));
  if (share != nullptr)
    KORRShareFree(share);
  if (db != nullptr)
    KORRShareDBClose(db);
  if (!removed) {
    fprintf(stderr, "korrshare: cannot remove the share [0x%04X]\n", KLIBCErrGet());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if ((argc == 4 || argc == 5) && strcmp(argv[1], "--add") == 0)
    return Add(argv[2], argv[3], argc == 5 ? argv[4] : "");
  if (argc == 4 && strcmp(argv[1], "--browsing") == 0 &&
      (strcmp(argv[3], "on") == 0 || strcmp(argv[3], "off") == 0))
    return korr::platform::ShareSnapshotBrowsingSet(argv[2], strcmp(argv[3], "on") == 0) ? 0 : 1;
  if (argc == 5 && strcmp(argv[1], "--access") == 0)
    return Access(argv[2], argv[3], argv[4]);
  if (argc == 3 && strcmp(argv[1], "--remove") == 0)
    return Remove(argv[2]);
  fprintf(stderr,
          "usage: korrshare --add NAME PATH [READ_LIST]\n"
          "       korrshare --browsing NAME on|off\n"
          "       korrshare --access NAME READ_LIST WRITE_LIST\n");
  return 2;
}
