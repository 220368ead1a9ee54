/*
 * Cluster role of the appliance.
 *
 * An appliance that has joined the central management ("join_kxm_nrv" of
 * "/etc/korrinfo.conf" is "yes") may hold roles in a GlusterFS cluster; the
 * cluster-storage package writes them to its configuration file as `role`
 * (bits: 1 storage node, 2 computing node, 4 manager; only 1 to 15 counts)
 * and `gluster_id`. A role counts only when both keys are there.
 *
 * Every query answers 0 when the appliance is not in a cluster and a
 * negative value when a file cannot be read, so that a caller can tell "no"
 * from "unknown". Nothing is cached and nothing is written.
 *
 * These functions are the library libkorrglusterfs-kxm; the SDK and the
 * updater carry their own copy of the same code.
 */
#ifndef KORR_GLUSTERFS_H
#define KORR_GLUSTERFS_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_GLUSTER_CONF "/var/packages/Shardwick/etc/korrgluster.conf"

#define KORR_GLUSTER_ROLE_STORAGE 1
#define KORR_GLUSTER_ROLE_COMPUTING 2
#define KORR_GLUSTER_ROLE_MANAGER 4

/* The smallest buffer the id queries take. */
#define KORR_GLUSTER_ID_SIZE 64

/* The role (1 to 15), 0 when not joined, without an id or with no valid
 * role, or the negative result of a failed read. */
int korr_glusterfs_get_role(void);
/* The id's length in buffer (0 when empty or not joined), or a negative
 * read error; -1 for a NULL buffer or size below 64. */
int korr_glusterfs_get_id(char *buffer, int size);
/* 1 when the role has any of bits, 0 when not; the role itself when it is
 * 0 or negative. */
int korr_glusterfs_check_role(int bits);

int KORRGlusterFsGetRole(void);
int KORRGlusterFsGetId(char *buffer, int size);
int KORRGlusterFsIsStorageNode(void);
int KORRGlusterFsIsComputingNode(void);
int KORRGlusterFsIsManager(void);
/* 1 when a role is held, 0 when not, negative (logged) when unreadable. */
int KORRGlusterFsIsEnabled(void);

#ifdef __cplusplus
}
#endif

#endif /* KORR_GLUSTERFS_H */
