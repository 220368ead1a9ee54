// korrhdpack: a CGI program that serves an icon of the web administration in
// the best size available (doubled for high-resolution screens), only from
// an allowed place and only as an image; otherwise a blank image.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cgi/vodozi.h"
#include "fileout/file_outputer.h"
#include "korr/volumetab.h"

namespace {

constexpr char kRoot[] = "/usr/korr/korrman/";
constexpr char kBlankImage[] = "/usr/korr/korrman/scripts/ext-3/resources/images/default/s.gif";
constexpr char kPlaceHolder[] = "{0}";
const char *const kFallbackSizes[] = {"256", "192", "144", "128", "96", "72", "64", "48", "36"};
const char *const kImageTypes[] = {"jpg", "png", "gif", "jpeg"};

// Twice the decimal integer at the start of `text` (0 when there is none),
// in decimal, computed on the digits so that no size overflows.
std::string DoubledSize(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  size_t start = i;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i])))
    ++i;
  std::string_view digits = text.substr(start, i - start);
  while (digits.size() > 1 && digits.front() == '0')
    digits.remove_prefix(1);
  if (digits.empty() || digits == "0")
    return "0";
  std::string doubled(digits.size(), '0');
  int carry = 0;
  for (size_t k = digits.size(); k-- > 0;) {
    int value = (digits[k] - '0') * 2 + carry;
    doubled[k] = static_cast<char>('0' + value % 10);
    carry = value / 10;
  }
  if (carry != 0)
    doubled.insert(doubled.begin(), '1');
  return negative ? "-" + doubled : doubled;
}

bool IsNonEmptyFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::string WithSize(const std::string &pattern, const std::string &size) {
  std::string path = pattern;
  size_t at = path.find(kPlaceHolder);
  if (at != std::string::npos)
    path.replace(at, sizeof kPlaceHolder - 1, size);
  return path;
}

bool HasImageType(const std::string &path) {
  size_t dot = path.rfind('.');
  if (dot == std::string::npos)
    return false;
  std::string type;
  for (char c : path.substr(dot + 1))
    type += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const char *allowed : kImageTypes) {
    if (type == allowed)
      return true;
  }
  return false;
}

bool StartsWith(const std::string &text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The places icons may come from: the high-availability package's folder,
// the package folder of a mounted volume ("/volumeN/@appstore/..."), and
// package folders under "/usr/local/".
bool IsAllowedPlace(const std::string &real) {
  if (StartsWith(real, "/usr/korr/korrha/"))
    return true;
  if (StartsWith(real, "/usr/local/"))
    return real.find("/@appstore/") != std::string::npos;
  if (!StartsWith(real, "/volume"))
    return false;
  KORR_MOUNT_VOL_INFO info{};
  if (KORRMountVolInfoGet(real.c_str(), &info) != 0 || info.mounted == 0)
    return false;
  return StartsWith(real, std::string(info.szMountPoint) + "/@appstore/");
}

// The first non-empty regular file among the sizes.
bool ChooseFile(const std::string &pattern, const std::string &wanted, std::string *chosen) {
  std::string first = WithSize(pattern, wanted);
  if (IsNonEmptyFile(first)) {
    *chosen = first;
    return true;
  }
  for (const char *size : kFallbackSizes) {
    std::string candidate = WithSize(pattern, size);
    if (IsNonEmptyFile(candidate)) {
      *chosen = candidate;
      return true;
    }
  }
  syslog(LOG_ERR, "%s:%d The image file does not exist.", __FILE__, __LINE__);
  return false;
}

// The resolved path of the icon to send, or "" for the blank image. The
// type is checked on the name asked for and on the file it resolves to, and
// the resolved path is the one sent, so a link cannot lead out of the
// allowed places or to a file of another type.
std::string IconPath(VodOzi &cgi) {
  std::string pattern = std::string(kRoot) + cgi.In("path", "");
  std::string wanted = cgi.In("res", "");
  if (std::string_view(cgi.In("retina", "false")) == "true")
    wanted = DoubledSize(wanted);
  std::string chosen;
  if (!ChooseFile(pattern, wanted, &chosen))
    return "";
  char real[PATH_MAX];
  if (realpath(chosen.c_str(), real) == nullptr) {
    syslog(LOG_ERR, "%s:%d Failed to get the realpath.", __FILE__, __LINE__);
    return "";
  }
  if (!HasImageType(chosen) || !HasImageType(real)) {
    syslog(LOG_ERR, "%s:%d It's not an allowed filetype", __FILE__, __LINE__);
    return "";
  }
  if (!IsAllowedPlace(real)) {
    syslog(LOG_ERR, "%s:%d It's not an allowed path.", __FILE__, __LINE__);
    return "";
  }
  return real;
}

}  // namespace

int main() {
  VodOzi cgi(false);
  std::string icon;
  if (std::string_view(cgi.In("method", "")) == "getHDIcon")
    icon = IconPath(cgi);
  HTTPFileOutputer outputer;
  outputer.Output(icon.empty() ? kBlankImage : icon, "image/png");
  return 0;
}
