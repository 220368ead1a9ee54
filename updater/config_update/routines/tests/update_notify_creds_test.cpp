// Update routines for the notification credentials: a plain password goes
// to the old encoded form and then to the current one, values already
// converted stay as they are, and the SMTP settings stay private.
#include <gtest/gtest.h>
#include <korr/encoding.h>
#include <korr/testing/sandbox.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "update_apps_storage_jobs.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

constexpr char kNotifyInfo[] = "/etc/korrinfo.conf";
constexpr char kNotifySms[] = "/usr/korr/etc/korrsms.conf";

// Returns the KORRBufCrypt scramble of plain at the input's length. The buffer gets one spare
// byte, size passes its capacity, and the result is cut back to plain.size(), so zero bytes inside
// the scramble are kept. For "abc" the buffer is 4 bytes and the returned string is 3.
std::string ScrambledBytes(const std::string &plain) {
  std::string out(plain.size() + 1, '\0');
  int size = static_cast<int>(out.size());
  // A nonzero return fails the calling test but does not stop it, and the trimmed buffer is still
  // returned.
  EXPECT_EQ(KORRBufCrypt(plain.data(), static_cast<int>(plain.size()), out.data(), &size), 0);
  out.resize(plain.size());
  return out;
}

// The old form as the old builds wrote it: the scrambled text and its zero,
// encoded up to a group that begins with a zero.
std::string OldFirmwareForm(const std::string &plain) {
  const std::string scrambled = ScrambledBytes(plain);
  // strlen plus one encodes the scrambled bytes up to and including the first zero. For "abc" with
  // no zero inside, that is 4 bytes, which Base64 turns into 8 characters.
  return KORREncodingBase64EncodeString(scrambled.c_str(),
                                        static_cast<int>(strlen(scrambled.c_str())) + 1);
}

// Builds the expected current form with KLIBCryptSzEncrypt into a zeroed 256-byte buffer. The file
// comparisons below assume that the same password always yields this same text.
std::string CurrentForm(const std::string &plain) {
  char out[256] = {};
  EXPECT_NE(KLIBCryptSzEncrypt(plain.c_str(), out, sizeof(out)), nullptr);
  return out;
}

// A password whose scrambled form holds a zero byte that begins a Base64
// group (where the old encoder stopped).
std::string PasswordScramblingToZero() {
  // Tries 3, 6, … 57 'a' characters, then each printable character, then "bc". It keeps the first
  // candidate whose scrambled byte at index at is zero. Because at is a multiple of 3, that zero
  // starts a Base64 group; for example, at=3 checks byte 3 of "aaa!bc".
  for (size_t at = 3; at < 60; at += 3) {
    for (char c = '!'; c <= '~'; ++c) {
      std::string candidate = std::string(at, 'a') + c + "bc";
      if (ScrambledBytes(candidate)[at] == '\0')
        return candidate;
    }
  }
  // The empty password returned here still goes through the conversion loop of the test below.
  ADD_FAILURE() << "no password scrambles to a zero byte";
  return "";
}

using UpdateNotifyCredsTest = UpdateTest;

// Each password goes through UpdateEventPassCrypted and then UpdateEventPassEncrypt, in that
// order. In the expected file the password key leaves its place and eventpasscrypted appears after
// the other keys, with eventpasscrypted_form last.
TEST_F(UpdateNotifyCredsTest, PlainMailPasswordEndsInTheCurrentForm) {
  // Lengths 1 to 3 give each remainder of a three-byte Base64 group. The quote and '=' in the last
  // password check that the value is read whole rather than cut at those characters.
  std::vector<std::string> passwords = {"a", "ab", "abc", "MyPass12", "x y\"z=1"};
  passwords.push_back(PasswordScramblingToZero());
  for (const std::string &password : passwords) {
    WriteFile(kNotifyInfo, "a=\"1\"\neventpass=\"" + password + "\"\nb=\"2\"\n");
    // The second pass must leave the file exactly as the first left it, with the mark stopping
    // both routines.
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(UpdateEventPassCrypted(), 0) << password;
      ASSERT_EQ(UpdateEventPassEncrypt(), 0) << password;
      EXPECT_EQ(ReadFile(kNotifyInfo), "a=\"1\"\nb=\"2\"\neventpasscrypted=\"" +
                                           CurrentForm(password) +
                                           "\"\neventpasscrypted_form=\"current\"\n")
          << password;
    }
    // Decrypting the expected value must give back the password, including the one whose scramble
    // holds a zero.
    char plain[64] = {};
    ASSERT_NE(KLIBCryptSzDecrypt(CurrentForm(password).c_str(), plain, sizeof(plain)), nullptr);
    EXPECT_EQ(plain, password);
  }
}

// Both files start in the old form with no mark. Each routine must recover the password, store the
// current form, and add its own *_form mark, eventpasscrypted_form or passwd_form.
TEST_F(UpdateNotifyCredsTest, OldFormFromOlderBuildsIsReencodedOnce) {
  // Lengths 1 to 4, counting the encoded trailing zero, cover each remainder of a Base64 group;
  // the longer passwords span several groups.
  for (const std::string password : {"a", "ab", "abc", "abcd", "secret", "longer password 1"}) {
    WriteFile(kNotifyInfo, "eventpasscrypted=\"" + OldFirmwareForm(password) + "\"\n");
    WriteFile(kNotifySms, "[korrsms]\npasswd=\"" + OldFirmwareForm(password) + "\"\n");
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(UpdateEventPassEncrypt(), 0) << password;
      ASSERT_EQ(UpdateSmsPassEncrypt(), 0) << password;
      EXPECT_EQ(ReadFile(kNotifyInfo), "eventpasscrypted=\"" + CurrentForm(password) +
                                           "\"\neventpasscrypted_form=\"current\"\n");
      EXPECT_EQ(ReadFile(kNotifySms),
                "[korrsms]\npasswd=\"" + CurrentForm(password) + "\"\npasswd_form=\"current\"\n");
    }
  }
}

// A current value whose last scrambled byte is 0 reads like an old one: the
// mark written with the conversion keeps a second run from cutting it.
TEST_F(UpdateNotifyCredsTest, MarkedValuesAreNeverConvertedAgain) {
  // Looks for "pass" plus a printable character whose last scrambled byte is zero. The SMS file
  // gets that password already in the current form with its mark, and it must come through three
  // routines, run twice, byte for byte.
  std::string password;
  for (char c = '!'; c <= '~' && password.empty(); ++c) {
    std::string candidate = std::string("pass") + c;
    if (ScrambledBytes(candidate).back() == '\0')
      password = candidate;
  }
  // Without such a character the case cannot be built, so the test stops here instead of passing
  // on an empty password.
  ASSERT_FALSE(password.empty());
  WriteFile(kNotifyInfo, "eventpass=\"" + password + "\"\n");
  const std::string sms =
      "[korrsms]\npasswd=\"" + CurrentForm(password) + "\"\npasswd_form=\"current\"\n";
  WriteFile(kNotifySms, sms);
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(UpdateEventPassCrypted(), 0);
    ASSERT_EQ(UpdateEventPassEncrypt(), 0);
    ASSERT_EQ(UpdateSmsPassEncrypt(), 0);
    EXPECT_EQ(ReadFile(kNotifyInfo), "eventpasscrypted=\"" + CurrentForm(password) +
                                         "\"\neventpasscrypted_form=\"current\"\n");
    EXPECT_EQ(ReadFile(kNotifySms), sms);
  }
  char plain[64] = {};
  ASSERT_NE(KLIBCryptSzDecrypt(CurrentForm(password).c_str(), plain, sizeof(plain)), nullptr);
  EXPECT_EQ(plain, password);
}

// With no password key and no SMS file, all three routines succeed and create nothing. A value
// that Base64 cannot decode makes each routine return -1, log the decoder failure and leave its
// file unchanged.
TEST_F(UpdateNotifyCredsTest, NothingStoredOrUnreadableValuesStayAsTheyAre) {
  const std::string info = "a=\"1\"\n";
  WriteFile(kNotifyInfo, info);
  EXPECT_EQ(UpdateEventPassCrypted(), 0);
  EXPECT_EQ(UpdateEventPassEncrypt(), 0);
  EXPECT_EQ(UpdateSmsPassEncrypt(), 0);
  EXPECT_EQ(ReadFile(kNotifyInfo), info);
  EXPECT_FALSE(PathExists(kNotifySms));

  const std::string broken = "eventpasscrypted=\"not*base64\"\n";
  WriteFile(kNotifyInfo, broken);
  WriteFile(kNotifySms, "[korrsms]\npasswd=\"not*base64\"\n");
  // The listener is created before the calls so that their syslog lines are caught.
  SyslogListener syslog;
  EXPECT_EQ(UpdateEventPassEncrypt(), -1);
  EXPECT_EQ(UpdateSmsPassEncrypt(), -1);
  EXPECT_TRUE(syslog.Contains("KORREncodingBase64Decode failed"));
  EXPECT_EQ(ReadFile(kNotifyInfo), broken);
  EXPECT_EQ(ReadFile(kNotifySms), "[korrsms]\npasswd=\"not*base64\"\n");
}

// The buffer needs one byte beyond the text for the trailing zero. Eight characters in 8 bytes
// fail with -1 and a log line; seven characters fit, giving the scrambled bytes followed by a
// zero.
TEST_F(UpdateNotifyCredsTest, EventPassEncryptNeedsRoomForTheText) {
  char out[8] = {};
  SyslogListener syslog;
  EXPECT_EQ(EventPassEncrypt("12345678", out, sizeof(out)), -1);
  EXPECT_TRUE(syslog.Contains("iLen is not enough!!!"));
  ASSERT_EQ(EventPassEncrypt("1234567", out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out, 7), ScrambledBytes("1234567"));
  EXPECT_EQ(out[7], '\0');
}

// With no file the routine succeeds and creates none. For each mode only the owner bits survive:
// 0644 & 0700 is 0600, while 0600 and 0400 stay, and a second run keeps them.
TEST_F(UpdateNotifyCredsTest, SmtpSettingsStayReadableByTheOwnerOnly) {
  constexpr char kSmtp[] = "/usr/korr/etc/korrsmtp.conf";
  EXPECT_EQ(UpdateSmtpConfMode(), 0);
  EXPECT_FALSE(PathExists(kSmtp));
  for (mode_t mode : {0644u, 0600u, 0400u}) {
    WriteFile(kSmtp, "smtp_pass=\"x\"\n", mode);
    // chmod is not subject to the umask, so the file starts with exactly this mode whatever
    // WriteFile applied.
    chmod(kSmtp, mode);
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(UpdateSmtpConfMode(), 0);
      EXPECT_EQ(ModeOf(kSmtp), mode & 0700) << mode;
    }
  }
}

}  // namespace
