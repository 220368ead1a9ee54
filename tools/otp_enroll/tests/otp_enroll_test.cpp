// otp_enroll run as a CGI program: the login gate, the secret shown as a
// QR code, edited, checked with real one-time codes and made the account's,
// and the mail address.
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>

#include <ctime>
#include <string>
#include <vector>

#include "korr/testing/sandbox.h"
#include "otp/otp_utils.h"
#include "platform/json_store.h"
#include "testing/cgi_request.h"

namespace {

using korr::testing::CgiReply;
using korr::testing::CgiRequest;
using korr::testing::ListDir;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::RunOutput;
using korr::testing::WriteFile;

// The directory the library keeps pending secrets in; the tests expect one file per account there.
constexpr char kPending[] = "/usr/korr/etc/otp/pending";
// Ends in "&" so an action and its parameters can be appended.
constexpr char kLogin[] = "username=alice&passwd=alicepw&";

struct Reply {
  int status;
  std::string headers;
  Json::Value body;
};

class OtpEnroll : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // carol@corp has "@" and no backslash, which SaveMail counts as a directory account.
    korr::testing::WriteAccounts(
        {{"admin", "adminpw"}, {"alice", "alicepw"}, {"bob", "bobpw"}, {"carol@corp", "carolpw"}});
    // bob has set up two-step verification.
    std::string key, file;
    // bob's secret is made and moved in at once, so his password alone yields the needs-a-code
    // login result.
    ASSERT_EQ(OTPUtils::CreateSecretKey("bob", key, file), 0);
    ASSERT_TRUE(OTPUtils::MoveTmpSecret("bob", file));
  }

  // A request with the parameters in the query string, or in a POST body.
  static Reply Enroll(const std::string &params, bool post = false) {
    // Each reply must have the plain-text header first and a JSON body whose boolean success
    // matches the exit status: 1 for true, 0 for false.
    CgiRequest request;
    (post ? request.body : request.query) = params;
    CgiReply reply = korr::testing::RunCgi(OTP_ENROLL_PROGRAM, request);
    EXPECT_EQ(reply.headers.rfind("Content-Type: text/plain; charset=\"UTF-8\"\r\n", 0), 0u)
        << reply.output;
    Json::Value body;
    EXPECT_TRUE(korr::platform::ParseJson(reply.body, &body)) << reply.output;
    EXPECT_TRUE(body["success"].isBool());
    EXPECT_EQ(reply.status, body["success"].asBool() ? 1 : 0);
    return {reply.status, reply.headers, body};
  }

  // The code oathtool gives for the secret, now or `ago` seconds before.
  static std::string Code(const std::string &secret, long ago = 0) {
    // -b gives oathtool the secret in base32.
    std::vector<std::string> argv = {"/usr/bin/oathtool", "--totp", "-b"};
    if (ago != 0)
      argv.push_back("-N");
    if (ago != 0)
      argv.push_back("@" + std::to_string(time(nullptr) - ago));
    argv.push_back(secret);
    int status = -1;
    std::string out = RunOutput(argv, &status);
    EXPECT_EQ(status, 0);
    // Keeps the first line, the code without its newline.
    return out.substr(0, out.find('\n'));
  }
};

TEST_F(OtpEnroll, LoginGatesEveryAction) {
  struct Case {
    const char *name;
    std::string params;
    bool success;
  };
  // Each case must fail with success as the body's only member and no pending secret created.
  const std::vector<Case> cases = {
      {"no password", "username=alice&action=getQRcodePage&account=x", false},
      {"no user name", "passwd=alicepw&action=getQRcodePage&account=x", false},
      {"wrong password", "username=alice&passwd=nope&action=getQRcodePage&account=x", false},
      {"unknown user", "username=zed&passwd=alicepw&action=getQRcodePage&account=x", false},
      {"name with a slash", "username=al/ice&passwd=alicepw&action=getQRcodePage&account=x", false},
      {"needs a code", "username=bob&passwd=bobpw&action=getQRcodePage&account=x", false},
      {"lower-case action", std::string(kLogin) + "action=getqrcodepage&account=x", false},
      {"no action", std::string(kLogin), false},
      {"no account", std::string(kLogin) + "action=getQRcodePage", false},
      {"no mail", std::string(kLogin) + "action=saveMail", false},
      // The password alone changes nothing of an account that needs a
      // one-time code, its mail included.
      {"needs a code, saves mail", "username=bob&passwd=bobpw&action=saveMail&mail=b%40x", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Enroll(c.params);
    EXPECT_EQ(reply.body["success"].asBool(), c.success);
    EXPECT_EQ(reply.body.getMemberNames().size(), 1u) << reply.body.toStyledString();
    // The pending directory may not exist at all yet.
    EXPECT_TRUE(!PathExists(kPending) || ListDir(kPending).empty());
  }
  char mail[64];
  // bob's attempted saveMail left him without a mail address.
  EXPECT_FALSE(OTPUtils::GetUserMail("bob", mail, sizeof mail)) << mail;
}

TEST_F(OtpEnroll, RightCodeMakesTheSecretTheAccounts) {
  // Sent as a POST body, to check that body parameters are read as well.
  Reply page = Enroll(std::string(kLogin) + "action=getQRcodePage&account=NAS%3Aalice", true);
  ASSERT_TRUE(page.body["success"].asBool());
  std::string key = page.body["key"].asString();
  std::string file = page.body["file"].asString();
  EXPECT_EQ(key.size(), 32u);
  ASSERT_TRUE(PathExists(std::string(kPending) + "/" + file));

  // The image is a PNG whose QR code reads as the key's URI.
  std::string img = page.body["img"].asString();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(img.rfind(prefix, 0), 0u);
  std::string encoded = img.substr(prefix.size());
  // EVP_DecodeBlock writes at most 3 bytes per 4 input characters, so the input's size is room
  // enough. Its returned length also counts the zero bytes that "=" padding decodes to.
  std::string png(encoded.size(), '\0');
  int size = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(png.data()),
                             reinterpret_cast<const unsigned char *>(encoded.data()),
                             static_cast<int>(encoded.size()));
  ASSERT_GT(size, 0);
  png.resize(static_cast<size_t>(size));
  WriteFile("/tmp/qr.png", png);
  int status = -1;
  // --raw prints only the decoded text and -q drops the summary, so decoded is the URI and a
  // newline.
  std::string decoded = RunOutput({"/usr/bin/zbarimg", "--raw", "-q", "/tmp/qr.png"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(decoded, "otpauth://totp/NAS%3Aalice?secret=" + key + "\n");

  // A wrong code, and one of five minutes ago, change nothing.
  for (const std::string &code : {std::string("000000"), Code(key, 300)}) {
    SCOPED_TRACE(code);
    Reply wrong = Enroll(std::string(kLogin) + "action=authOTP&code=" + code + "&file=" + file);
    // A wrong code is still success true, with errno and no auth_ok, and the pending file stays.
    EXPECT_TRUE(wrong.body["success"].asBool());
    EXPECT_EQ(wrong.body["errno"]["key"], "otp_auth_failed");
    EXPECT_EQ(wrong.body["errno"]["line"], 127);
    EXPECT_EQ(wrong.body["errno"]["section"], "personal_settings");
    EXPECT_FALSE(wrong.body.isMember("auth_ok"));
    EXPECT_TRUE(PathExists(std::string(kPending) + "/" + file));
  }
  std::string none, no_file;
  // Status 0 with an empty key means alice has no account secret yet.
  ASSERT_EQ(OTPUtils::GetUserSecretKey("alice", none, no_file), 0);
  EXPECT_EQ(none, "") << "no account secret";

  // The code of now passes, with the mail and (token protection on) the
  // token of the session the real login opens, in safe mode.
  Enroll(std::string(kLogin) + "action=saveMail&mail=alice%40example.com");
  // These sandbox files turn on token protection and safe mode before the real login in AuthOTP.
  WriteFile("/run/platform/cgi/token_enabled", "");
  WriteFile("/run/platform/ha/state", "safemode\n");
  Reply right = Enroll(std::string(kLogin) + "action=authOTP&code=" + Code(key) + "&file=" + file);
  EXPECT_TRUE(right.body["success"].asBool());
  EXPECT_TRUE(right.body["auth_ok"].asBool());
  EXPECT_EQ(right.body["mail"], "alice@example.com");
  EXPECT_FALSE(right.body.isMember("errno"));
  // The accepted code moved the pending secret away.
  EXPECT_FALSE(PathExists(std::string(kPending) + "/" + file));
  std::vector<std::string> sessions = ListDir("/run/platform/cgi/sessions");
  ASSERT_EQ(sessions.size(), 1u);
  Json::Value session;
  ASSERT_TRUE(
      korr::platform::ParseJson(ReadFile("/run/platform/cgi/sessions/" + sessions[0]), &session));
  EXPECT_EQ(session["user"], "alice");
  // Safe mode gives the real login flags 1 instead of 15.
  EXPECT_EQ(session["flags"], 1);
  EXPECT_EQ(right.body["KorrToken"], session["token"]);
  EXPECT_NE(right.headers.find("Set-Cookie: id=" + sessions[0]), std::string::npos);

  // The account now has the secret: the password alone no longer passes,
  // so the secret is never shown again, and the mail changes only from the
  // session the right code opened.
  for (const char *action : {"getQRcodePage&account=x",
                             "editSecretKey&account=x&secretKey="
                             "JBFHX9CSUMMI2IFV&file=x",
                             "authOTP&code=000000&file=x"}) {
    SCOPED_TRACE(action);
    // With the secret in place, LoginTest answers needs-a-code, which lets only saveMail through,
    // so all three fail and no key is shown.
    Reply again = Enroll(std::string(kLogin) + "action=" + action);
    EXPECT_FALSE(again.body["success"].asBool());
    EXPECT_FALSE(again.body.isMember("key"));
  }
  // The refused editSecretKey and authOTP created no pending file.
  EXPECT_TRUE(ListDir(kPending).empty());
  // The mail changes only from a session of alice's.
  auto save_mail = [](const std::string &cookie) {
    CgiRequest request;
    request.query = std::string(kLogin) + "action=saveMail&mail=a%40x";
    request.cookie = cookie;
    Json::Value body;
    EXPECT_TRUE(
        korr::platform::ParseJson(korr::testing::RunCgi(OTP_ENROLL_PROGRAM, request).body, &body));
    return body["success"].asBool();
  };
  char mail[64];
  for (const std::string &cookie :
       {std::string(), korr::testing::OpenSession("bob", std::string(32, 'b')),
        std::string("id=") + std::string(32, 'c')}) {
    // No cookie, bob's session, or an id of no session: none is a session of alice, so saveMail
    // fails and the mail stays.
    SCOPED_TRACE(cookie);
    EXPECT_FALSE(save_mail(cookie));
    ASSERT_TRUE(OTPUtils::GetUserMail("alice", mail, sizeof mail));
    EXPECT_STREQ(mail, "alice@example.com");
  }
  // Only the session the right code opened lets alice's password change the mail.
  EXPECT_TRUE(save_mail("id=" + sessions[0]));
  ASSERT_TRUE(OTPUtils::GetUserMail("alice", mail, sizeof mail));
  EXPECT_STREQ(mail, "a@x");
}

TEST_F(OtpEnroll, EditedSecretIsTheOneChecked) {
  Reply page = Enroll(std::string(kLogin) + "action=getQRcodePage&account=x");
  std::string file = page.body["file"].asString();
  const std::string mine = "JBFHX9CSUMMI2IFV";
  Reply edited = Enroll(std::string(kLogin) + "action=editSecretKey&account=x&secretKey=" + mine +
                        "&file=" + file);
  EXPECT_TRUE(edited.body["success"].asBool());
  // The edited key comes back with a new image.
  EXPECT_EQ(edited.body["key"], mine);
  EXPECT_EQ(edited.body["img"].asString().rfind("data:image/png;base64,", 0), 0u);
  // A key that is not base32 is refused; the check below shows mine is still the pending key
  // afterwards.
  EXPECT_FALSE(Enroll(std::string(kLogin) + "action=editSecretKey&account=x&secretKey=not+base32!" +
                      "&file=" + file)
                   .body["success"]
                   .asBool());
  Reply right = Enroll(std::string(kLogin) + "action=authOTP&code=" + Code(mine) + "&file=" + file);
  EXPECT_TRUE(right.body["auth_ok"].asBool());
  // This test wrote no token_enabled file, so no token is returned.
  EXPECT_FALSE(right.body.isMember("KorrToken")) << "token protection off";
  std::string stored, copy;
  ASSERT_EQ(OTPUtils::GetUserSecretKey("alice", stored, copy), 0);
  EXPECT_EQ(stored, mine);
}

// A pending secret is its account's alone, and each account keeps one.
TEST_F(OtpEnroll, PendingSecretsBelongToOneAccount) {
  const std::string admin = "username=admin&passwd=adminpw&";
  std::string file;
  // Each page gives a new file name, and alice's previous pending file is gone.
  for (int i = 0; i < 3; ++i) {
    Reply page = Enroll(std::string(kLogin) + "action=getQRcodePage&account=x");
    ASSERT_TRUE(page.body["success"].asBool());
    EXPECT_NE(page.body["file"].asString(), file);
    file = page.body["file"].asString();
    EXPECT_EQ(ListDir(kPending), std::vector<std::string>{file});
  }
  // Snapshot to prove admin's requests leave alice's pending file untouched.
  const std::string pending = ReadFile(std::string(kPending) + "/" + file);

  // admin knows alice's name: she can neither rewrite it nor use it.
  const std::string mine = "JBFHX9CSUMMI2IFV";
  // The file was made for alice, so IsSecretFile fails for admin and both requests end in
  // BadParameter.
  EXPECT_FALSE(Enroll(admin + "action=editSecretKey&account=x&secretKey=" + mine + "&file=" + file)
                   .body["success"]
                   .asBool());
  EXPECT_FALSE(Enroll(admin + "action=authOTP&code=" + Code(mine) + "&file=" + file)
                   .body["success"]
                   .asBool());
  EXPECT_EQ(ReadFile(std::string(kPending) + "/" + file), pending);
  std::string key, copy;
  ASSERT_EQ(OTPUtils::GetUserSecretKey("admin", key, copy), 0);
  EXPECT_EQ(key, "");

  // Her own page of admin's replaces nothing of alice's.
  Reply own = Enroll(admin + "action=getQRcodePage&account=x");
  // admin's own page adds a second pending file; alice's stays.
  EXPECT_EQ(ListDir(kPending).size(), 2u);
  Json::Value record;
  // The pending file is JSON with a "secret" field, read here to compute a valid code.
  ASSERT_TRUE(korr::platform::ParseJson(ReadFile(std::string(kPending) + "/" + file), &record));
  Reply right =
      Enroll(std::string(kLogin) + "action=authOTP&code=" + Code(record["secret"].asString()) +
             "&file=" + file);
  EXPECT_TRUE(right.body["auth_ok"].asBool());
  // Accepting alice's code removes only her file.
  EXPECT_EQ(ListDir(kPending), std::vector<std::string>{own.body["file"].asString()});
}

// "file" names only a pending secret the library made: never a path.
TEST_F(OtpEnroll, FileMustBeAPendingSecret) {
  // /etc/shadow is read before and compared after, to show nothing wrote to it.
  std::string shadow = ReadFile("/etc/shadow");
  WriteFile("/tmp/x", "{\"secret\":\"JBFHX9CSUMMI2IFV\"}");
  const std::string code = Code("JBFHX9CSUMMI2IFV");
  // A relative path, encoded traversals, an absolute path, a well-formed name the library never
  // made, and an empty name: all must fail, those with "/" already at strchr.
  for (const std::string file : {"../x", "..%2F..%2F..%2Ftmp%2Fx", "%2Fetc%2Fshadow",
                                 "otp_00000000000000000000000000000000", ""}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(Enroll(std::string(kLogin) + "action=authOTP&code=" + code + "&file=" + file)
                     .body["success"]
                     .asBool());
    EXPECT_FALSE(Enroll(std::string(kLogin) +
                        "action=editSecretKey&account=x&secretKey=JBFHX9CSUMMI2IFV&file=" + file)
                     .body["success"]
                     .asBool());
  }
  EXPECT_EQ(ReadFile("/etc/shadow"), shadow);
  // With no file parameter at all, IsSecretFile gets null.
  EXPECT_EQ(Enroll(std::string(kLogin) + "action=authOTP&code=" + code).body["success"], false);
}

TEST_F(OtpEnroll, MailThatCannotBeSaved) {
  // The test relies on this file to make SetUserMail fail.
  WriteFile("/run/platform/fail/OTPUtils::SetUserMail", "");
  // A directory account is told; a local one only logs it.
  Reply directory = Enroll("username=carol%40corp&passwd=carolpw&action=saveMail&mail=c%40x");
  // A failed save still reports success true.
  EXPECT_TRUE(directory.body["success"].asBool());
  EXPECT_EQ(directory.body["errno"]["key"], "failed_to_set_ldap_otp_mail");
  EXPECT_EQ(directory.body["errno"]["line"], 165);
  Reply local = Enroll(std::string(kLogin) + "action=saveMail&mail=a%40x");
  EXPECT_TRUE(local.body["success"].asBool());
  // alice has no "@" in her name, so the failure is only logged.
  EXPECT_FALSE(local.body.isMember("errno"));
}

}  // namespace
