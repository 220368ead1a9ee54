// Stand-ins for the platform SDK's switches of network services and of
// service types: the state lives in small files that tests read.
#include "platform/net_service.h"

#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/io.h"
#include "korr/error.h"
#include "platform/call_log.h"

namespace {

// Uppercase hex with no prefix, the format the stopped-services file holds; 16 bytes fit the 8
// digits of any 32-bit value.
std::string Hex(unsigned int value) {
  char text[16];
  snprintf(text, sizeof(text), "%X", value);
  return text;
}

// The whole file, "" when it is absent.
std::string ReadState(const std::string &path) {
  // With O_NOFOLLOW a link at the path cannot be opened, so it reads as an absent file and yields
  // "".
  korr::io::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok())
    return "";
  return korr::io::ReadToEnd(fd.get(), 1 << 16);
}

// Replaces the file by `content` through a temporary copy and a rename.
bool WriteState(const std::string &folder, const std::string &path, const std::string &content) {
  // The mkdir results are ignored: an existing folder is expected, and any real failure surfaces
  // when the temporary file cannot be opened.
  mkdir("/run/platform", 0755);
  mkdir(folder.c_str(), 0755);
  // The temporary file lies beside the target, so the rename replaces the target in one step and a
  // reader sees either the old content or the new. On any failure the temporary file is removed.
  std::string temporary = path + ".tmp";
  korr::io::UniqueFd fd(
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.ok() || !korr::io::WriteAll(fd.get(), content) ||
      rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// One state file per service type, named by the type in decimal.
std::string TypePath(int type) {
  return std::string(KORR_SERVICE_TYPE_STATE_DIR) + "/" + std::to_string(type);
}

// Splits on newlines and drops empty lines, so a trailing newline or a blank line adds no reason.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty())
      lines.push_back(line);
  }
  return lines;
}

bool BadReason(const char *szReason) {
  if (szReason == nullptr || szReason[0] == '\0')
    return true;
  for (const char *c = szReason; *c != '\0'; ++c) {
    // Control bytes, newline among them, are refused because each reason is stored as one line; an
    // embedded newline would split it into two reasons.
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F)
      return true;
  }
  return false;
}

// The call log and failure marker of a pause or resume call, then its
// arguments; false (error set) when the call is refused.
bool ReasonCallAccepted(const char *function, int type, const char *szReason) {
  if (korr::platform::StandInCall(
          function, {std::to_string(type), szReason != nullptr ? szReason : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return false;
  }
  // The type must be positive, and the reason non-empty.
  if (type <= 0 || BadReason(szReason)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return false;
  }
  return true;
}

}  // namespace

extern "C" int KLIBNetService(unsigned int mask, int action, void *pResult) {
  if (korr::platform::StandInCall("KLIBNetService", {Hex(mask), std::to_string(action)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (action != KLIB_NET_SERVICE_ACTION_STOP && action != KLIB_NET_SERVICE_ACTION_START) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The stopped services form a hex bitmask; an absent or unparsable file gives 0.
  unsigned int stopped = static_cast<unsigned int>(
      strtoul(ReadState(KORR_NET_SERVICE_STATE_FILE).c_str(), nullptr, 16));
  // Example: with stopped 0x5, STOP with mask 0x2 gives 0x7, and START with mask 0x4 gives 0x1.
  stopped = action == KLIB_NET_SERVICE_ACTION_STOP ? (stopped | mask) : (stopped & ~mask);
  if (!WriteState("/run/platform/net_service", KORR_NET_SERVICE_STATE_FILE, Hex(stopped) + "\n")) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // Exactly 16 bytes are written into pResult: the mask, the action and two zero words, so the
  // caller must supply that much room.
  if (pResult != nullptr) {
    uint32_t words[4] = {mask, static_cast<uint32_t>(action), 0, 0};
    memcpy(pResult, words, sizeof(words));
  }
  return 0;
}

extern "C" int KLIBServiceTypePauseByReason(int type, const char *szReason) {
  if (!ReasonCallAccepted("KLIBServiceTypePauseByReason", type, szReason))
    return -1;
  std::vector<std::string> reasons = Lines(ReadState(TypePath(type)));
  // A reason already recorded makes the pause succeed with no write, so each reason appears at
  // most once.
  for (const auto &reason : reasons) {
    if (reason == szReason)
      return 0;
  }
  std::string content;
  for (const auto &reason : reasons)
    content += reason + "\n";
  content += std::string(szReason) + "\n";
  if (!WriteState(KORR_SERVICE_TYPE_STATE_DIR, TypePath(type), content)) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

extern "C" int KLIBServiceTypeResumeByReason(int type, const char *szReason) {
  if (!ReasonCallAccepted("KLIBServiceTypeResumeByReason", type, szReason))
    return -1;
  std::string content;
  // Every line equal to the reason is dropped. An unknown reason still rewrites the file
  // unchanged, and removing the last reason leaves an empty file.
  for (const auto &reason : Lines(ReadState(TypePath(type)))) {
    if (reason != szReason)
      content += reason + "\n";
  }
  if (!WriteState(KORR_SERVICE_TYPE_STATE_DIR, TypePath(type), content)) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}
