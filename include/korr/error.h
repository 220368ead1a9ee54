/*
 * The SDK's error state.
 *
 * Every SDK function that fails records why before it returns its failure
 * value: a code (a multiple of 0x100 that fits in 16 bits) and the source
 * file and line of the place that decided the failure. The state is process
 * wide and is never reset on success, so read it only after a call reported
 * a failure. Codes cross deliverables: callers compare the whole value.
 *
 * Inside the SDK, record a failure with KLIBC_ERR(code), which passes the
 * recording place's own file name and line.
 */
#ifndef KORR_ERROR_H
#define KORR_ERROR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes of the SDK. */
#define KLIBC_ERR_NONE 0x0000
#define KLIBC_ERR_BUFFER_TOO_SMALL 0x0100
#define KLIBC_ERR_OUT_OF_MEMORY 0x0200
#define KLIBC_ERR_NO_PRIVILEGE 0x0300
#define KLIBC_ERR_LOCK_FAILED 0x0400
#define KLIBC_ERR_UNLOCK_FAILED 0x0500
#define KLIBC_ERR_OBJECT_MISSING 0x0600
#define KLIBC_ERR_WRONG_FILE 0x0700
#define KLIBC_ERR_ALREADY_EXISTS 0x0800
#define KLIBC_ERR_OPEN_FAILED 0x0900
#define KLIBC_ERR_READ_FAILED 0x0A00
#define KLIBC_ERR_WRITE_FAILED 0x0B00
#define KLIBC_ERR_LOCK_FOLDER 0x0C00
#define KLIBC_ERR_BAD_PARAMETERS 0x0D00
#define KLIBC_ERR_BAD_IPV4 0x1000
#define KLIBC_ERR_BAD_SHARE_NAME 0x1200
#define KLIBC_ERR_SHARE_EXISTS 0x1300
#define KLIBC_ERR_SHARE_NOT_FOUND 0x1400
#define KLIBC_ERR_GROUP_NOT_FOUND 0x1800
#define KLIBC_ERR_BAD_USER_RECORD 0x1A00
#define KLIBC_ERR_USER_NOT_FOUND 0x1D00
#define KLIBC_ERR_NOT_FOUND 0x2000
#define KLIBC_ERR_SECTION_NOT_FOUND 0x2200
#define KLIBC_ERR_SEEK_FAILED 0x2600
#define KLIBC_ERR_STAT_FAILED 0x2700
#define KLIBC_ERR_RENAME_FAILED 0x2800
#define KLIBC_ERR_NO_SPACE 0x2900
#define KLIBC_ERR_OPERATION_FAILED 0x2A00
#define KLIBC_ERR_UNIT_NOT_SUPPORTED 0x2D00
#define KLIBC_ERR_FORMAT_FAILED 0x3100
#define KLIBC_ERR_NEGATIVE_POSITION 0x3200
#define KLIBC_ERR_SOCKET_FAILED 0x3400
#define KLIBC_ERR_INTERFACE_QUERY 0x3600
#define KLIBC_ERR_CHECKSUM_MISMATCH 0x3800
#define KLIBC_ERR_REMOVE_FAILED 0x3900
#define KLIBC_ERR_MKDIR_FAILED 0x3C00
#define KLIBC_ERR_BAD_CONTENT 0x4000
#define KLIBC_ERR_IO 0x6C00
#define KLIBC_ERR_LOWER_LAYER 0x8000
#define KLIBC_ERR_SYSCALL_FAILED 0x8100
#define KLIBC_ERR_VOLUME_UNAVAILABLE 0x8300
#define KLIBC_ERR_READ_ONLY_FS 0x8400
#define KLIBC_ERR_FORK_FAILED 0x9700
#define KLIBC_ERR_LISTING_FAILED 0x9900
#define KLIBC_ERR_SHARE_PATH_RELATIVE 0x9A00
#define KLIBC_ERR_MODULE_NOT_LOADED 0xA000
#define KLIBC_ERR_NOT_A_FOLDER 0xA100
#define KLIBC_ERR_INTERRUPTED 0xA700
#define KLIBC_ERR_BAD_DATABASE 0xB100
#define KLIBC_ERR_DB_READ 0xB200
#define KLIBC_ERR_DB_WRITE 0xB300
#define KLIBC_ERR_DB_DELETE 0xB400
#define KLIBC_ERR_DB_END 0xB500
#define KLIBC_ERR_DEVICE_TYPE 0xBC00
#define KLIBC_ERR_NOT_VOLUME_PATH 0xBE00
#define KLIBC_ERR_BAD_RECORD_TEXT 0xBF00
#define KLIBC_ERR_BAD_ATTR_PATH 0xC300
#define KLIBC_ERR_INDEX_REQUEST 0xD100
#define KLIBC_ERR_HOME_SERVICE_OFF 0xD200
#define KLIBC_ERR_JOB_NOT_READY 0xD300
#define KLIBC_ERR_SERVICE_SCRIPT 0xD400
#define KLIBC_ERR_BAD_SHARE_PATH 0xD700
#define KLIBC_ERR_INVALID_ARGUMENT 0xD800
#define KLIBC_ERR_NOT_SUPPORTED 0xD900
#define KLIBC_ERR_DOMAIN_SID_MISSING 0xDB00
#define KLIBC_ERR_CLOSE_FAILED 0xE300
#define KLIBC_ERR_SHARE_ON_MOUNT_POINT 0xE800
#define KLIBC_ERR_SERVICE_CYCLE 0xE900
#define KLIBC_ERR_SERVICE_REFUSED 0xEA00
#define KLIBC_ERR_SERVICE_RESOURCE 0xEB00
#define KLIBC_ERR_SERVICE_CONFLICT 0xEC00
#define KLIBC_ERR_SERVICE_REQ_CONFLICT 0xED00
#define KLIBC_ERR_ACL_STORE 0xEF00
#define KLIBC_ERR_BAD_VOLUME_ENTRY 0xF100

void KLIBCErrSetEx(int code, const char *file, int line);
void KLIBCErrSet(int code);
int KLIBCErrGet(void);
const char *KLIBCErrorGetFile(void);
int KLIBCErrorGetLine(void);

/* A plain error-log text file: emptied, and appended to one line at a time. */
void KLIBCErrorLogClear(const char *path);
int KLIBCErrorLogSet(const char *path, const char *text);

#ifdef __cplusplus
}
#endif

/* The recording place's own file name, without its folders. */
#if defined(__FILE_NAME__)
#define KLIBC_SOURCE_FILE __FILE_NAME__
#else
#define KLIBC_SOURCE_FILE __FILE__
#endif

#define KLIBC_ERR(code) KLIBCErrSetEx((code), KLIBC_SOURCE_FILE, __LINE__)

#endif /* KORR_ERROR_H */
