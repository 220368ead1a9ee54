// File-system kinds of the platform SDK.
#include "platform/fs_kind.h"

#include "korr/volume.h"

// 1 only for ISO9660 and UDF, 0 for every other type.
extern "C" int KORRFSIsImageFS(int fsType) {
  return fsType == KORR_FS_TYPE_ISO9660 || fsType == KORR_FS_TYPE_UDF ? 1 : 0;
}

// 1 only for CIFS and GVFS, 0 otherwise.
extern "C" int KORRFSIsRemoteFS(int fsType) {
  return fsType == KORR_FS_TYPE_CIFS || fsType == KORR_FS_TYPE_GVFS ? 1 : 0;
}
