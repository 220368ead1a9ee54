// Stand-ins for the storage report profile calls of the platform's SDK: the
// profiles as members of one JSON file.
#include "platform/diskreport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "base/io.h"
#include "korr/error.h"
#include "platform/call_log.h"

namespace {

// Succeeds only when the text parses as JSON and the top value is an object, so a valid array or
// number still yields false and callers can treat the result as a map of members.
bool Parse(const std::string &text, Json::Value &json) {
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), &json, &errors) && json.isObject();
}

// The profiles; an empty object when there is no file yet.
bool ProfilesRead(Json::Value &profiles) {
  // A missing file is not an error: profiles becomes an empty object and the result is true only
  // when the failed open left errno at ENOENT, while any other open failure reports false.
  std::ifstream in(KORR_DISKREPORT_PROFILES);
  if (!in) {
    profiles = Json::Value(Json::objectValue);
    return errno == ENOENT;
  }
  // Reads the whole file into one string before parsing it.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Parse(text, profiles);
}

bool ProfilesWrite(const Json::Value &profiles) {
  mkdir("/usr/korr/etc/diskreport", 0755);
  // The template is passed writable so the name actually created ends up in temporary, which the
  // rename and unlink below depend on; being beside the profile file keeps the rename on one file
  // system.
  std::string temporary = std::string(KORR_DISKREPORT_PROFILES) + ".XXXXXX";
  int fd = korr::io::MakeTemporaryCopy(temporary.data(), 0);
  if (fd < 0) {
    return false;
  }
  Json::StreamWriterBuilder writer;
  // The mode is set to 0644 explicitly and the data is synced before the rename, so the renamed
  // file is readable and its contents are already on disk.
  bool written = korr::io::WriteAll(fd, Json::writeString(writer, profiles) + "\n") &&
                 fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  close(fd);
  // On any failure the temporary file is removed and the existing profile file is left untouched;
  // on success readers see either the old file or the new one whole.
  if (!written || rename(temporary.c_str(), KORR_DISKREPORT_PROFILES) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// A name must have 1 to 255 bytes, no slash and no byte below 0x20; DEL and bytes above 0x7F pass.
bool NameValid(const char *name) {
  size_t length = name != nullptr ? strlen(name) : 0;
  if (length == 0 || length > 255 || strchr(name, '/') != nullptr) {
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(name[i]) < 0x20) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

int KorrDarEnumProfile(KLIBSZLIST **ppList, int blWithDefault) {
  // StandInCall logs the call and returns true when a fail marker exists for this function, which
  // forces the error path before any argument is checked.
  if (korr::platform::StandInCall("KorrDarEnumProfile", {std::to_string(blWithDefault)})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  Json::Value profiles;
  // The list must already be allocated; names are pushed onto it, so earlier entries stay.
  if (ppList == nullptr || *ppList == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (!ProfilesRead(profiles)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  int count = 0;
  for (const std::string &name : profiles.getMemberNames()) {  // sorted
    // A push failure returns -1 and leaves the names already pushed in the list.
    if (KLIBCSzListPush(ppList, name.c_str()) < 0) {
      return -1;
    }
    ++count;
  }
  return count;
}

int KorrDarProfileToJson(const char *szProfile, char *szBuf, size_t cbBuf) {
  if (korr::platform::StandInCall("KorrDarProfileToJson",
                                  {szProfile != nullptr ? szProfile : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  Json::Value profiles;
  if (szProfile == nullptr || szBuf == nullptr || cbBuf == 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Read errors and unknown names both come back as KLIBC_ERR_NOT_FOUND; a missing file reads as
  // an empty object, so every name is unknown then.
  if (!ProfilesRead(profiles) || !profiles.isMember(szProfile)) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  Json::StreamWriterBuilder writer;
  // Empty indentation makes the profile come out on a single line.
  writer["indentation"] = "";
  std::string text = Json::writeString(writer, profiles[szProfile]);
  // The buffer must also hold the terminator: 10 bytes of JSON need cbBuf of at least 11.
  if (text.size() >= cbBuf) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  memcpy(szBuf, text.c_str(), text.size() + 1);
  return 0;
}

int KorrDarProfileSaveByJson(const char *szProfile, const char *szJson) {
  if (korr::platform::StandInCall(
          "KorrDarProfileSaveByJson",
          {szProfile != nullptr ? szProfile : "(null)", szJson != nullptr ? szJson : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  Json::Value profile;
  // The saved profile must itself be a JSON object.
  if (!NameValid(szProfile) || szJson == nullptr || !Parse(szJson, profile)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  Json::Value profiles;
  if (!ProfilesRead(profiles)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  // Replaces any profile of the same name whole, then writes back every profile read above.
  profiles[szProfile] = profile;
  if (!ProfilesWrite(profiles)) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

}  // extern "C"
