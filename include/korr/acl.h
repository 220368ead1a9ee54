/*
 * ACLs of the system's own kind, kept in extended attributes.
 *
 * A file's ACL is a packed little-endian array in the attribute
 * "system.korr_acl_self" (its inherited ACLs in "system.korr_acl_inherit"
 * and "system.korr_acl_pseudo_inherit_only"): a 2-byte version, 2 reserved
 * bytes, then one 20-byte entry per ACE (tag, permissions, inheritance, id,
 * level), at most KORR_ACL_MAX_ENTRIES of them. Stored bit values differ
 * from the interface values below; this library converts both ways. The file
 * system expects every deny entry before every allow entry, so storing an
 * ACL reorders it. Beside the ACL the file keeps a word of archive bits in
 * its extended status (korr/filestat.h).
 *
 * Calls on a file take a path and a descriptor: a non-null path is used,
 * else the descriptor. Failures return -1 after recording a code; errno
 * values of the attribute and status calls are mapped to SDK codes (EPERM
 * and EACCES 0x0300, ENOENT 0x0600, ENOSPC 0xEF00, EOPNOTSUPP 0xD700, ...).
 */
#ifndef KORR_ACL_H
#define KORR_ACL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_ACL_MAX_ENTRIES 200

/* Which attribute (KORRACLRawGetFromEA, KORRACLGet). */
#define KORR_ACL_TYPE_INHERIT 1
#define KORR_ACL_TYPE_SELF 2
#define KORR_ACL_TYPE_PSEUDO_INHERIT_ONLY 3

/* Id types. */
#define KORR_ACE_ID_USER 1
#define KORR_ACE_ID_PRINCIPAL 2 /* id-less */
#define KORR_ACE_ID_GROUP 4
#define KORR_ACE_ID_EVERYONE 8 /* id-less */

/* Entry types. */
#define KORR_ACE_DENY 0
#define KORR_ACE_ALLOW 1

#define KORR_ACE_PERM_ALL 0x1FFF

/* Archive bits of the interface. */
#define KORR_ACL_ARCHIVE_1 1
#define KORR_ACL_ARCHIVE_2 2
#define KORR_ACL_ARCHIVE_4 4
#define KORR_ACL_ARCHIVE_HAS_ACL 8
#define KORR_ACL_ARCHIVE_VALID 16

typedef struct _tag_korr_ace_ {
  int32_t idType;   /* KORR_ACE_ID_... */
  int32_t id;       /* uid or gid; -1 for the id-less types */
  uint32_t perm;    /* 0x0001 to 0x1000 */
  uint16_t inherit; /* bits 1, 2, 4, 8 */
  uint16_t reserved;
  int32_t type;  /* KORR_ACE_ALLOW or KORR_ACE_DENY */
  int32_t level; /* 0 for the file's own entries */
  struct _tag_korr_ace_ *next;
} KORR_ACE;

typedef struct _tag_korr_acl_ {
  int32_t version; /* 1 for a new ACL */
  int32_t count;
  int32_t isArchive; /* archive bit 1 of the file */
  KORR_ACE *first;
  KORR_ACE *last;
} KORR_ACL;

/* version 1 and count zeroed entries; NULL (0x0200). */
KORR_ACL *KORRACLAlloc(int count);
/* Frees every entry and the ACL; NULL is ignored. 0. */
int KORRACLFree(KORR_ACL *acl);

/* 1 with a heap buffer (freed by the caller) and its length; 0 when the
 * attribute is absent or empty; -1. */
int KORRACLRawGetFromEA(const char *szPath, int fd, int type, char **ppBuffer, int *pcbBuffer);
/* Writes the buffer as the file's own ACL attribute. */
int KORRACLRawSetToEA(const char *szPath, int fd, const char *pBuffer, int cbBuffer);

/* 1 with entries, 0 without (an empty ACL is still given), -1. */
int KORRACLGet(const char *szPath, int fd, int type, KORR_ACL **ppAcl);
/* Stores the ACL as the file's own: entries of a level other than 0 are
 * removed from it and the rest reordered deny-first. An empty ACL removes
 * the attribute. Then sets the archive bits. */
int KORRACLSet(const char *szPath, int fd, KORR_ACL *acl);
/* Appends a copy of one entry to the file's own ACL. */
int KORRACLAdd(const char *szPath, const KORR_ACE *ace);

/* 1 when the file system supports ACLs of type 1 or 2 on the file, else 0. */
int KORRACLIsSupport(const char *szPath, int fd, int type);
int KORRACLArchiveGet(const char *szPath, int fd, unsigned int *pBits);
int KORRACLArchiveSet(const char *szPath, int fd, unsigned int setBits, unsigned int clearBits);

int KORRACLAceNameToID(int idType, const char *szName, int *pId);
/* One entry: everyone, allow, all permissions, inheritance 6. */
int KORRACLSetEADirACL(const char *szEADirPath);

/* Appends a chain; the number of entries appended, or -1 (0x0D00). */
int KORRACLAceAppend(KORR_ACL *acl, KORR_ACE *chain);
/* Copies the six data fields. 0 / -1. */
int KORRACLAceCopy(KORR_ACE *dst, const KORR_ACE *src);
/* Deny entries first, then allow entries, each in their order. An entry of
 * another type fails the sort (-1) and leaves the ACL as it was. */
int KORRACLAceSort(KORR_ACL *acl);

#ifdef __cplusplus
}
#endif

#endif /* KORR_ACL_H */
