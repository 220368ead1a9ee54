// Cluster role queries: reads the joined flag of the system information file
// and the role and id of the cluster configuration file, and keeps no state.
#include "korr/glusterfs.h"

#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "korr/conffile.h"
#include "korr/sysinfo.h"

namespace {

// Log lines name the routines the way the library always has.
constexpr const char *kInternalSource = "korrglusterfs_int";
constexpr const char *kEnabledSource = "glusterfs_is_enabled";

constexpr int kRoleBufferSize = 8;
constexpr int kRoleMax = 15;

bool IsJoined() {
  return KLIBCFileCheckKeyValue(KORR_INFO_FILE, "join_kxm_nrv", "yes", 0) == 1;
}

// The value's length, 0 when the file or the key is absent, negative on a
// read error. A missing file leaves the buffer as it was.
int GlusterConfValueGet(const char *key, char *buffer, int size) {
  if (key == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad Parameter", kInternalSource, __LINE__);
    return -1;
  }
  if (!KLIBCFileExist(KORR_GLUSTER_CONF))
    return 0;
  memset(buffer, 0, static_cast<size_t>(size));
  int result = KLIBCFileGetKeyValue(KORR_GLUSTER_CONF, key, buffer, size, 0);
  return result > 0 ? result - 1 : result;
}

int GlusterRoleRead() {
  char buffer[kRoleBufferSize] = {};
  int result = GlusterConfValueGet("role", buffer, sizeof(buffer));
  if (result <= 0)
    return result;
  char *end = nullptr;
  errno = 0;
  long role = strtol(buffer, &end, 10);
  if (end == buffer || errno != 0 || role < 1 || role > kRoleMax)
    return 0;
  return static_cast<int>(role);
}

int GlusterIdRead(char *buffer, int size) {
  if (buffer == nullptr || size < KORR_GLUSTER_ID_SIZE) {
    syslog(LOG_ERR, "%s:%d Bad Parameter", kInternalSource, __LINE__);
    return -1;
  }
  return GlusterConfValueGet("gluster_id", buffer, size);
}

}  // namespace

extern "C" {

int korr_glusterfs_get_role(void) {
  if (!IsJoined())
    return 0;
  char id[KORR_GLUSTER_ID_SIZE];
  int result = GlusterIdRead(id, sizeof(id));
  if (result <= 0)
    return result;
  return GlusterRoleRead();
}

int korr_glusterfs_get_id(char *buffer, int size) {
  if (!IsJoined())
    return 0;
  int role = GlusterRoleRead();
  if (role <= 0)
    return role;
  return GlusterIdRead(buffer, size);
}

int korr_glusterfs_check_role(int bits) {
  int role = korr_glusterfs_get_role();
  if (role <= 0)
    return role;
  return (role & bits) != 0 ? 1 : 0;
}

int KORRGlusterFsGetRole(void) {
  return korr_glusterfs_get_role();
}

int KORRGlusterFsGetId(char *buffer, int size) {
  return korr_glusterfs_get_id(buffer, size);
}

int KORRGlusterFsIsStorageNode(void) {
  return korr_glusterfs_check_role(KORR_GLUSTER_ROLE_STORAGE);
}

int KORRGlusterFsIsComputingNode(void) {
  return korr_glusterfs_check_role(KORR_GLUSTER_ROLE_COMPUTING);
}

int KORRGlusterFsIsManager(void) {
  return korr_glusterfs_check_role(KORR_GLUSTER_ROLE_MANAGER);
}

int KORRGlusterFsIsEnabled(void) {
  int role = korr_glusterfs_get_role();
  if (role < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get glusterfs role.", kEnabledSource, __LINE__);
    return role;
  }
  return role > 0 ? 1 : 0;
}

}  // extern "C"
