/*
 * Base64 and the SDK's byte scrambler.
 *
 * Base64 uses the RFC 4648 alphabet with "=" padding; no blanks or line
 * breaks are accepted. The static encoders write into one process-wide
 * 3072-byte buffer that the next call overwrites; they take at most 2301
 * input bytes (the text and its NUL must fit) and give NULL for more.
 *
 * The scrambler is a fixed, keyed byte-for-byte transform that keeps short
 * secrets out of plain sight; it is not encryption. Applying it twice gives
 * the input back, so one function both scrambles and unscrambles. Its
 * constants never change: settings and databases written by one deliverable
 * are read by the others. The database layer (korr/bdb.h) stores its values
 * through the same transform.
 *
 * Not thread-safe (static buffer); the scrambler's state is built once.
 */
#ifndef KORR_ENCODING_H
#define KORR_ENCODING_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_BASE64_STATIC_SIZE 3072
#define KORR_BASE64_STATIC_MAX_INPUT 2301

/* 1 when the whole text was decoded, else 0; *size: in the room, out the
 * bytes written (also on failure). */
int KORREncodingBase64Decode(const char *text, int length, void *out, int *size);
/* Clears out (room bytes) and writes the NUL-ended text. 1 when all input was
 * encoded (or it stopped at a group beginning with NUL when stopAtNul is 1);
 * 0 when input was left for lack of room, or for NULL arguments. */
int KORREncodingBase64Encode(const void *data, int length, char *out, int room, int unused,
                             int stopAtNul);
char *KORREncodingBase64EncodeStatic(const void *data, int length, int stopAtNul);
char *SzBase64EncodeBuffer(const void *data, int length);
char *KORREncodingBase64EncodeString(const char *text, int length);
/* The alphabet character of the low 6 bits of value. */
char KORREncodingBase64Char(int value);

/* The scrambler. *size: in the room, out the bytes written (the length).
 * 0, or -1 (logged) for NULL buffers or too little room; the output is left
 * untouched on failure. */
int KORRBufCrypt(const char *in, int length, char *out, int *size);
int KORRBufEncrypt(const char *in, int length, char *out, int *size);
int KORRBufDecrypt(const char *in, int length, char *out, int *size);
void KORRBufCryptInit(void);

/* Printable form: Base64 of the scrambled text (without its NUL).
 * Encrypt needs room >= 4 * ((length + 2) / 3) + 1, decrypt room >=
 * (length + 3) / 4 * 3 + 1 (0x0100). Decrypt zero-fills plain first and
 * fails with 0x4000 on text that is not valid Base64. */
char *KLIBCryptSzEncrypt(const char *plain, char *encrypted, int room);
char *KLIBCryptSzDecrypt(const char *encrypted, char *plain, int room);

#ifdef __cplusplus
}
#endif

#endif /* KORR_ENCODING_H */
