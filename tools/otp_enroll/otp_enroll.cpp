// otp_enroll: a CGI program with which a user sets up two-step verification
// for their own account: the secret as a QR code, a changed secret, the
// check of a one-time code that makes the new secret the account's, and the
// account's mail address. Every request is checked with the user's name and
// password first.
#include <json/json.h>
#include <strings.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cgi/vodozi.h"
#include "cgi/web_utils.h"
#include "otp/otp_utils.h"
#include "platform/ha.h"

namespace {

constexpr size_t kAccountSize = 493;
constexpr size_t kMailSize = 4096;
constexpr int kLoginFlags = 15;
constexpr int kSafeModeLoginFlags = 1;
constexpr int kOtpAuthFailedLine = 127;
constexpr int kLdapMailFailedLine = 165;

class Enrollment {
 public:
  Enrollment() : cgi_(false), reply_(Json::objectValue) {}

  int Run() {
    cgi_.LoadIn();
    bool success;
    if (!CheckLogin(false)) {
      const char *user = cgi_.In("username", nullptr);
      syslog(LOG_ERR, "%s:%d Failed to auth user account: %s", __FILE__, __LINE__,
             user != nullptr ? user : "");
      success = false;
    } else {
      success = RunAction();
    }
    reply_["success"] = success;
    cgi_.WriteHeader("text/plain; charset=\"UTF-8\"");
    cgi_.WriteBody(reply_);
    fflush(stdout);
    return success ? 1 : 0;
  }

 private:
  bool ActionIs(const char *name) {
    const char *action = cgi_.In("action", nullptr);
    return action != nullptr && strcmp(action, name) == 0;
  }

  // The login check: a test of name and password first, a real login (a
  // session) after a right one-time code.
  bool CheckLogin(bool real) {
    const char *user = cgi_.In("username", nullptr);
    const char *passwd = cgi_.In("passwd", nullptr);
    if (user == nullptr || passwd == nullptr)
      return false;
    char converted[kAccountSize];
    if (WebUtils::ParseInputUserName(user, converted, sizeof converted) < 0) {
      syslog(LOG_ERR, "%s:%d Failed to convert input username %s", __FILE__, __LINE__, user);
      return false;
    }
    account_ = converted;
    VodOziLoginParam param;
    param.account = account_;
    param.passwd = passwd;
    param.service = "webui";
    int result;
    if (real) {
      param.flags = KORRHAIsSafemode() ? kSafeModeLoginFlags : kLoginFlags;
      result = cgi_.Login(param);
    } else {
      result = cgi_.LoginTest(param, "");
    }
    if (result == 1) {
      if (real && cgi_.IsTokenEnable())
        reply_["KorrToken"] = cgi_.GetKorrToken(true);
      return true;
    }
    // The right password of an account with a second factor reaches only
    // "saveMail", and only from a web session of that account: such a
    // session opens only after a right one-time code.
    return result == VodOzi::kLoginNeedsOtp && ActionIs("saveMail") && HasSessionOfAccount();
  }

  bool HasSessionOfAccount() const {
    VodOzi session(true);
    return strcasecmp(session.GetLoginUserName().c_str(), account_.c_str()) == 0;
  }

  bool RunAction() {
    if (ActionIs("getQRcodePage"))
      return QRcodePage();
    if (ActionIs("editSecretKey"))
      return EditSecretKey();
    if (ActionIs("authOTP"))
      return AuthOTP();
    if (ActionIs("saveMail"))
      return SaveMail();
    return false;
  }

  bool BadParameter() {
    syslog(LOG_ERR, "%s:%d Bad parameter", __FILE__, __LINE__);
    return false;
  }

  // "file" names a pending secret of the library: only a bare name it made
  // for this account and still holds, never a path.
  bool IsSecretFile(const char *file) const {
    return file != nullptr && strchr(file, '/') == nullptr &&
           OTPUtils::IsTmpSecretFile(account_, file);
  }

  void ReportProblem(const char *key, int line) {
    Json::Value problem(Json::objectValue);
    problem["section"] = "personal_settings";
    problem["key"] = key;
    problem["line"] = line;
    reply_["errno"] = problem;
  }

  bool QRcodePage() {
    const char *label = cgi_.In("account", nullptr);
    if (label == nullptr)
      return BadParameter();
    std::string key, file, image;
    if (OTPUtils::GetUserSecretKey(account_, key, file) != 0) {
      syslog(LOG_ERR, "%s:%d Failed to get existing secret key", __FILE__, __LINE__);
      return false;
    }
    if (key.empty() && OTPUtils::CreateSecretKey(account_, key, file) != 0) {
      syslog(LOG_ERR, "%s:%d Failed to generate secret key", __FILE__, __LINE__);
      return false;
    }
    if (OTPUtils::GenQRcodePNG(key, label, image) != 0) {
      syslog(LOG_ERR, "%s:%d Failed to generate QRcode png", __FILE__, __LINE__);
      return false;
    }
    reply_["key"] = key;
    reply_["img"] = image;
    reply_["file"] = file;
    return true;
  }

  bool EditSecretKey() {
    const char *key = cgi_.In("secretKey", nullptr);
    const char *label = cgi_.In("account", nullptr);
    const char *file = cgi_.In("file", nullptr);
    if (key == nullptr || label == nullptr || !IsSecretFile(file))
      return BadParameter();
    if (OTPUtils::EditSecretFile(account_, key, file) == -1) {
      syslog(LOG_ERR, "%s:%d Failed to edit secret file", __FILE__, __LINE__);
      return false;
    }
    std::string image;
    if (OTPUtils::GenQRcodePNG(key, label, image) != 0) {
      syslog(LOG_ERR, "%s:%d Failed to generate QRcode png", __FILE__, __LINE__);
      return false;
    }
    reply_["img"] = image;
    reply_["key"] = key;
    return true;
  }

  bool AuthOTP() {
    const char *code = cgi_.In("code", nullptr);
    const char *file = cgi_.In("file", nullptr);
    if (code == nullptr || !IsSecretFile(file))
      return BadParameter();
    if (!OTPUtils::AuthOTPcode(account_, code, file)) {
      syslog(LOG_ERR, "%s:%d Failed to auth OTP code", __FILE__, __LINE__);
      ReportProblem("otp_auth_failed", kOtpAuthFailedLine);
      return true;
    }
    if (!OTPUtils::MoveTmpSecret(account_, file)) {
      syslog(LOG_ERR, "%s:%d Failed to move secret form tmp to user preference", __FILE__,
             __LINE__);
      return false;
    }
    reply_["auth_ok"] = true;
    char mail[kMailSize];
    if (OTPUtils::GetUserMail(account_, mail, sizeof mail))
      reply_["mail"] = mail;
    CheckLogin(true);
    return true;
  }

  bool SaveMail() {
    const char *mail = cgi_.In("mail", nullptr);
    if (mail == nullptr)
      return false;
    if (OTPUtils::SetUserMail(account_, mail))
      return true;
    syslog(LOG_ERR, "%s:%d Failed to set mail for user: %s", __FILE__, __LINE__, account_.c_str());
    bool directory =
        account_.find('\\') == std::string::npos && account_.find('@') != std::string::npos;
    if (directory)
      ReportProblem("failed_to_set_ldap_otp_mail", kLdapMailFailedLine);
    return true;
  }

  VodOzi cgi_;
  std::string account_;
  Json::Value reply_;
};

}  // namespace

int main() {
  return Enrollment().Run();
}
