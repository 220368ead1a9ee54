// Time-based one-time passwords: secrets in a root-only store, codes by
// HMAC-SHA1 (OpenSSL), QR codes drawn with libqrencode and libpng.
#include "otp/otp_utils.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <png.h>
#include <qrencode.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/json_store.h"

namespace {

using korr::platform::JsonStore;

// OpenStore makes this folder with mode 0700, and both the account store and the pending store
// live inside it.
constexpr char kRoot[] = "/usr/korr/etc/otp";
constexpr char kAccounts[] = "/usr/korr/etc/otp/accounts";
constexpr char kPending[] = "/usr/korr/etc/otp/pending";
// While a file exists at this path, SetUserMail reports failure without touching the store.
constexpr char kSetMailFail[] = "/run/platform/fail/OTPUtils::SetUserMail";
constexpr char kPendingPrefix[] = "otp_";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// A code changes every 30 seconds; AuthOTPcode accepts the current step and the one before it.
constexpr int kStepSeconds = 30;
// 20 random bytes are 160 bits, which is exactly 32 base32 characters with no partial group.
constexpr size_t kSecretBytes = 20;
// 10 bytes is the shortest secret accepted, which is 16 base32 characters.
constexpr size_t kMinSecretBytes = 10;
// Each QR module becomes a 4 by 4 block of pixels, inside a white border 4 modules wide.
constexpr int kQrScale = 4;
constexpr int kQrMargin = 4;

// Writes two lower-case digits per byte, high nibble first; for example, 0x5c becomes "5c".
std::string Hex(const unsigned char *bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

bool RandomBytes(unsigned char *bytes, size_t size) {
  return getrandom(bytes, size, 0) == static_cast<ssize_t>(size);
}

// Bits are gathered in buffer and emitted 5 at a time from the top. Only the low bits of buffer
// matter, since fewer than 13 are ever pending. A short tail is zero-filled on the right, and no
// "=" is added. For example, the single byte 0xFF gives 11111 then 111 shifted to 11100, which is
// "74".
std::string Base32Encode(const unsigned char *bytes, size_t size) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0)
    out += kBase32[(buffer << (5 - bits)) & 31];
  return out;
}

// Decodes a base32 secret (case and blanks ignored, padding allowed at the
// end); false for any other character.
bool Base32Decode(const std::string &text, std::vector<unsigned char> *out) {
  out->clear();
  uint32_t buffer = 0;
  int bits = 0;
  bool padding = false;
  // Leftover bits fewer than 8 are dropped at the end, so "74" decodes back to the single byte
  // 0xFF.
  for (char c : text) {
    if (c == ' ')
      continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const char *found = strchr(kBase32, toupper(static_cast<unsigned char>(c)));
    // strchr finds the string's own terminator when c is '\0', hence the explicit test. Any
    // character after "=" also fails, so padding may only trail.
    if (padding || c == '\0' || found == nullptr)
      return false;
    buffer = (buffer << 5) | static_cast<uint32_t>(found - kBase32);
    bits += 5;
    if (bits >= 8) {
      out->push_back(static_cast<unsigned char>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  return true;
}

// The secret in its stored form (upper case, no blanks or padding); empty
// when the text is no base32 secret of at least kMinSecretBytes.
std::string NormalSecret(const std::string &text) {
  std::vector<unsigned char> bytes;
  if (!Base32Decode(text, &bytes) || bytes.size() < kMinSecretBytes)
    return "";
  // Decoding and then re-encoding gives the stored form. For example, "jbsw y3dp ehpk 3pxp"
  // becomes "JBSWY3DPEHPK3PXP", which is 10 bytes and so just long enough.
  return Base32Encode(bytes.data(), bytes.size());
}

std::string TotpCode(const std::vector<unsigned char> &secret, uint64_t step) {
  unsigned char message[8];
  // The time step becomes the 8-byte HMAC message, most significant byte first.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message, sizeof message,
           digest, &length) == nullptr ||
      length < 20)
    return "";
  // The low 4 bits of the last digest byte pick an offset from 0 to 15. With a 20-byte SHA-1
  // digest, the four bytes read end at index 18 at most.
  int offset = digest[length - 1] & 0x0f;
  // Masking the top bit leaves a 31-bit number, of which the last six decimal digits are kept and
  // zero-padded. For example, 1234567 gives "234567" and 42 gives "000042".
  uint32_t value = (static_cast<uint32_t>(digest[offset] & 0x7f) << 24) |
                   (static_cast<uint32_t>(digest[offset + 1]) << 16) |
                   (static_cast<uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
  // Six digits plus the terminating null fit in 8 bytes.
  char code[8];
  snprintf(code, sizeof code, "%06u", value % 1000000);
  return code;
}

// Both folders are made on every call, and EEXIST is tolerated. The store is then opened with true
// and mode 0700 passed to JsonStore::Open.
bool OpenStore(JsonStore *store, const char *path) {
  if (mkdir("/usr/korr/etc", 0755) != 0 && errno != EEXIST)
    return false;
  if (mkdir(kRoot, 0700) != 0 && errno != EEXIST)
    return false;
  return store->Open(path, true, 0700);
}

// Account records are named by the account's name in lower case, in hex
// (names may hold "\" and "@", and differ only in case).
std::string AccountRecord(const std::string &account) {
  // Lower-casing first makes "DOM\Alice" and "dom\alice" share one record. Hex then gives a plain
  // file name; for example, "a" maps to "user_61".
  std::string lower;
  for (char c : account)
    lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return "user_" + Hex(reinterpret_cast<const unsigned char *>(lower.data()), lower.size());
}

bool ValidPendingName(const std::string &file) {
  // The name must be "otp_" followed by exactly 32 lower-case hex digits, the shape NewPending
  // makes from 16 random bytes. Any other name, including one with a slash, is refused before the
  // store sees it.
  size_t prefix = sizeof kPendingPrefix - 1;
  if (file.size() != prefix + 32 || file.compare(0, prefix, kPendingPrefix) != 0)
    return false;
  for (size_t i = prefix; i < file.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(file[i])) && (file[i] < 'a' || file[i] > 'f'))
      return false;
  }
  return true;
}

// A pending record names the account it was made for by the account's
// record name; only that account may read, change or use it.
bool ReadPending(const std::string &account, const std::string &file, std::string *secret) {
  JsonStore store;
  Json::Value record;
  // The stored account member is compared with the record name of the caller's account, so a file
  // made for another account reads as missing. An empty secret also counts as failure.
  if (!ValidPendingName(file) || !OpenStore(&store, kPending) || !store.Read(file, &record) ||
      !record.isObject() || !record["secret"].isString() ||
      record["account"] != AccountRecord(account))
    return false;
  *secret = record["secret"].asString();
  return !secret->empty();
}

bool WritePending(const JsonStore &store, const std::string &account, const std::string &file,
                  const std::string &secret) {
  // Both callers hold the pending store's lock around this write.
  Json::Value record(Json::objectValue);
  record["secret"] = secret;
  record["account"] = AccountRecord(account);
  return store.Write(file, record, 0600);
}

// Removes the account's pending records, but `keep`, and those of no
// account (an earlier build's), which no account can use.
void RemovePending(const JsonStore &store, const std::string &account,
                   const std::string &keep = "") {
  // Unreadable records and names of another shape are skipped. Records that are not objects or
  // have no "account" member are removed along with the account's own.
  for (const std::string &name : store.Names()) {
    Json::Value record;
    if (name == keep || !ValidPendingName(name) || !store.Read(name, &record))
      continue;
    if (!record.isObject() || !record.isMember("account") ||
        record["account"] == AccountRecord(account))
      store.Remove(name);
  }
}

// A new pending file of the account holding `secret`; it replaces the
// account's earlier ones, so each account has one at most.
bool NewPending(const std::string &account, const std::string &secret, std::string *file) {
  // 16 random bytes give the 32 hex digits that ValidPendingName demands.
  unsigned char name[16];
  JsonStore store;
  if (account.empty() || !RandomBytes(name, sizeof name) || !OpenStore(&store, kPending))
    return false;
  JsonStore::Lock lock(store);
  std::string candidate = kPendingPrefix + Hex(name, sizeof name);
  // The new file is written before the older ones are removed, so a failed write leaves the
  // account's earlier pending file in place.
  if (!WritePending(store, account, candidate, secret))
    return false;
  RemovePending(store, account, candidate);
  *file = candidate;
  return true;
}

// The code last found right in this process, with the secret it was
// checked against: the login that follows a right code needs no other.
struct CheckedCode {
  std::string account;
  std::string secret;
};
CheckedCode g_checked;

// A missing or non-object record yields an empty object and still true; false comes only when the
// store cannot be opened.
bool ReadAccount(const std::string &account, Json::Value *record) {
  JsonStore store;
  if (!OpenStore(&store, kAccounts))
    return false;
  if (!store.Read(AccountRecord(account), record) || !record->isObject())
    *record = Json::Value(Json::objectValue);
  return true;
}

// Changes one member of the account's record under the store's lock.
bool UpdateAccount(const std::string &account, const char *member, const std::string &value) {
  JsonStore store;
  if (!OpenStore(&store, kAccounts))
    return false;
  // Reading, changing and writing happen under one lock, so a concurrent change to another member
  // of the same record is not overwritten with stale data.
  JsonStore::Lock lock(store);
  Json::Value record;
  if (!store.Read(AccountRecord(account), &record) || !record.isObject())
    record = Json::Value(Json::objectValue);
  record[member] = value;
  return store.Write(AccountRecord(account), record, 0600);
}

// Letters, digits, "-", ".", "_", "~" and "@" pass through; every other byte becomes %XX in
// upper-case hex. For example, "DOM\alice" becomes "DOM%5Calice".
std::string PercentEncode(const std::string &text) {
  std::string out;
  char escape[4];
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '@') {
      out += static_cast<char>(c);
    } else {
      // escape has room for "%", two hex digits and the null.
      snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

// libpng calls this for each chunk of output; the I/O pointer is the std::string handed to
// png_set_write_fn.
void AppendPng(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<char *>(data), length);
}

// Grey-scale rows (0 black, 255 white) as PNG bytes.
bool EncodePng(const std::vector<std::vector<png_byte>> &rows, std::string *out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr)
    return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  std::vector<png_bytep> pointers;
  for (const auto &row : rows)
    pointers.push_back(const_cast<png_bytep>(row.data()));
  // On an error, libpng jumps back here, and both structs are freed before returning false.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, AppendPng, nullptr);
  // The image is square: its width and height are both the number of rows, so each row must hold
  // that many bytes.
  png_uint_32 size = static_cast<png_uint_32>(rows.size());
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::string Base64(const std::string &bytes) {
  // Four characters per started group of 3 bytes, plus one for the null EVP_EncodeBlock writes.
  // For example, 5 bytes reserve 9. The resize then drops the null, or everything if n is
  // negative.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace

// With no stored secret, the call returns 0 and clears both outputs. Otherwise the stored secret
// is copied into a new pending file, so the later code check, edit and move all work through that
// file name. -1 means a store could not be used.
int OTPUtils::GetUserSecretKey(const std::string &account, std::string &key, std::string &file) {
  Json::Value record;
  if (!ReadAccount(account, &record))
    return -1;
  std::string secret = record["secret"].isString() ? record["secret"].asString() : "";
  if (secret.empty()) {
    key.clear();
    file.clear();
    return 0;
  }
  std::string copy;
  if (!NewPending(account, secret, &copy))
    return -1;
  key = secret;
  file = copy;
  return 0;
}

// The new secret lives only in the pending file until MoveTmpSecret copies it into the account
// record.
int OTPUtils::CreateSecretKey(const std::string &account, std::string &key, std::string &file) {
  unsigned char secret[kSecretBytes];
  if (!RandomBytes(secret, sizeof secret))
    return -1;
  std::string encoded = Base32Encode(secret, sizeof secret);
  std::string made;
  if (!NewPending(account, encoded, &made))
    return -1;
  key = encoded;
  file = made;
  return 0;
}

int OTPUtils::GenQRcodePNG(const std::string &key, const std::string &label, std::string &image) {
  std::string secret = NormalSecret(key);
  if (secret.empty())
    return -1;
  // The label is percent-encoded, and the secret goes in its normalised form, so lower case or
  // blanks in key do not reach the URI.
  std::string uri = "otpauth://totp/" + PercentEncode(label) + "?secret=" + secret;
  // Version 0 lets the library choose the symbol size, with error-correction level M, 8-bit mode
  // and case kept. The unique_ptr frees the code on every return.
  std::unique_ptr<QRcode, void (*)(QRcode *)> code(
      QRcode_encodeString(uri.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  if (code == nullptr)
    return -1;
  // For example, a width of 21 gives 29 modules and a 116-pixel side, and module (0,0) fills
  // pixels 16 to 19 in each direction.
  int modules = code->width + 2 * kQrMargin;
  int side = modules * kQrScale;
  std::vector<std::vector<png_byte>> rows(side, std::vector<png_byte>(side, 255));
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // The low bit of each libqrencode data byte marks a dark module; light ones keep the white
      // fill.
      if ((code->data[y * code->width + x] & 1) == 0)
        continue;
      for (int dy = 0; dy < kQrScale; ++dy) {
        for (int dx = 0; dx < kQrScale; ++dx)
          rows[(y + kQrMargin) * kQrScale + dy][(x + kQrMargin) * kQrScale + dx] = 0;
      }
    }
  }
  std::string png;
  if (!EncodePng(rows, &png))
    return -1;
  image = "data:image/png;base64," + Base64(png);
  return 0;
}

int OTPUtils::EditSecretFile(const std::string &account, const std::string &key,
                             const std::string &file) {
  std::string secret = NormalSecret(key);
  std::string old;
  JsonStore store;
  if (secret.empty() || !OpenStore(&store, kPending))
    return -1;
  // The lock is taken before ReadPending, so the ownership check and the overwrite cannot be split
  // by another writer. The old secret is read only to prove the file belongs to the account.
  JsonStore::Lock lock(store);
  if (!ReadPending(account, file, &old) || !WritePending(store, account, file, secret))
    return -1;
  return 0;
}

bool OTPUtils::AuthOTPcode(const std::string &account, const std::string &code,
                           const std::string &file) {
  std::string secret;
  std::vector<unsigned char> bytes;
  // The code must be exactly six ASCII digits, and it is checked against the pending file's
  // secret, not the account record.
  if (code.size() != 6 || !ReadPending(account, file, &secret) || !Base32Decode(secret, &bytes))
    return false;
  for (char c : code) {
    if (!isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  // At time 1000 the step is 33, so codes for steps 33 and 32 pass. At step 0 there is no earlier
  // step to try.
  uint64_t step = static_cast<uint64_t>(time(nullptr)) / kStepSeconds;
  if (code != TotpCode(bytes, step) && (step == 0 || code != TotpCode(bytes, step - 1)))
    return false;
  // Remembers the account's record name and the secret that matched, for CodeCheckedFor.
  g_checked = {AccountRecord(account), secret};
  return true;
}

bool OTPUtils::MoveTmpSecret(const std::string &account, const std::string &file) {
  std::string secret;
  JsonStore pending;
  // The account is updated before any pending file is removed, so a failed update leaves the
  // pending file usable. All of the account's pending files, this one included, go afterwards.
  if (!ReadPending(account, file, &secret) || !UpdateAccount(account, "secret", secret) ||
      !OpenStore(&pending, kPending))
    return false;
  JsonStore::Lock lock(pending);
  RemovePending(pending, account);
  return true;
}

bool OTPUtils::GetUserMail(const std::string &account, char *buffer, size_t size) {
  Json::Value record;
  if (buffer == nullptr || size == 0 || !ReadAccount(account, &record) ||
      !record["mail"].isString() || record["mail"].asString().empty())
    return false;
  // snprintf cuts a long address to size minus one characters and always ends with a null.
  snprintf(buffer, size, "%s", record["mail"].asCString());
  return true;
}

bool OTPUtils::SetUserMail(const std::string &account, const std::string &mail) {
  if (access(kSetMailFail, F_OK) == 0)
    return false;
  return UpdateAccount(account, "mail", mail);
}

bool OTPUtils::IsTmpSecretFile(const std::string &account, const std::string &file) {
  std::string secret;
  return ReadPending(account, file, &secret);
}

namespace korr::otp {

bool AccountHasSecret(const std::string &account) {
  JsonStore store;
  struct stat folder;
  // No store yet: no account has a secret. A store that cannot be read
  // asks for a code rather than let a password alone in.
  if (lstat(kAccounts, &folder) != 0 && errno == ENOENT)
    return false;
  Json::Value record;
  if (!store.Open(kAccounts, false))
    return true;
  if (!store.Exists(AccountRecord(account)))
    return false;
  if (!store.Read(AccountRecord(account), &record) || !record.isObject())
    return true;
  return record["secret"].isString() && !record["secret"].asString().empty();
}

bool CodeCheckedFor(const std::string &account) {
  // Passes only for the same record name, and only while the account's stored secret still equals
  // the one the code matched. For example, a code checked against a pending secret counts once
  // MoveTmpSecret has stored that secret.
  if (g_checked.account.empty() || g_checked.account != AccountRecord(account))
    return false;
  Json::Value record;
  return ReadAccount(account, &record) && record["secret"].isString() &&
         record["secret"].asString() == g_checked.secret;
}

}  // namespace korr::otp
