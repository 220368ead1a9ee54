// The one-time-password library libkorrotp (the appliance supplies the real
// one): the secrets of two-step verification and their codes.
//
// Codes are time-based (RFC 6238: HMAC-SHA1, 30-second steps, 6 digits)
// over secrets written in base32 (RFC 4648, upper case, no padding). A code
// of the current step or of the step before passes, for a code typed just
// as its step ended.
//
// Everything lives in the root-only folder "/usr/korr/etc/otp" (mode 0700):
// - "accounts": one record per account (its secret and mail address);
// - "pending": secrets being set up, one record per secret under a name
//   "otp_" followed by 32 hex digits (128 random bits). Each belongs to the
//   account it was made for: a `file` argument is accepted only for that
//   account, so knowing another's name gives nothing. An account has one
//   pending secret at most: a new one replaces the earlier, and making one
//   the account's secret removes it.
// SetUserMail fails on demand while "/run/platform/fail/OTPUtils::SetUserMail"
// exists (a directory server that refuses the change).
#ifndef KORR_OTP_OTP_UTILS_H
#define KORR_OTP_OTP_UTILS_H

#include <cstddef>
#include <string>

class OTPUtils {
 public:
  // The account's secret (empty when it has none; then `file` is empty
  // too). For an existing secret, `file` names a new pending copy of it, so
  // that editing and checking work on the copy. Nonzero on failure.
  static int GetUserSecretKey(const std::string &account, std::string &key, std::string &file);
  // A new secret of 160 random bits and the account's pending file that
  // holds it. Nonzero on failure.
  static int CreateSecretKey(const std::string &account, std::string &key, std::string &file);
  // The QR code of "otpauth://totp/LABEL?secret=KEY" as a PNG image, given
  // as a "data:image/png;base64," URI. Nonzero on failure (a key that is no
  // base32 secret included).
  static int GenQRcodePNG(const std::string &key, const std::string &label, std::string &image);
  // Replaces the secret of the account's pending file by `key` (base32,
  // blanks allowed, at least 80 bits); -1 on failure.
  static int EditSecretFile(const std::string &account, const std::string &key,
                            const std::string &file);
  // True when `code` is the code of the pending file's secret now (or one
  // step ago).
  static bool AuthOTPcode(const std::string &account, const std::string &code,
                          const std::string &file);
  // Makes the pending file's secret the account's secret and removes the
  // file; false on failure.
  static bool MoveTmpSecret(const std::string &account, const std::string &file);
  // The account's mail address into the buffer (cut to fit); false when
  // none is stored.
  static bool GetUserMail(const std::string &account, char *buffer, size_t size);
  static bool SetUserMail(const std::string &account, const std::string &mail);

  // True for a name of a pending file this library made for the account
  // that is still there.
  static bool IsTmpSecretFile(const std::string &account, const std::string &file);
};

// What the CGI library's login asks.
namespace korr::otp {
// True when the account has a secret, and so needs a one-time code to log
// in (also when the store cannot be read).
bool AccountHasSecret(const std::string &account);
// True when this process found a right code of the account's present
// secret (AuthOTPcode, then MoveTmpSecret).
bool CodeCheckedFor(const std::string &account);
}  // namespace korr::otp

#endif  // KORR_OTP_OTP_UTILS_H
