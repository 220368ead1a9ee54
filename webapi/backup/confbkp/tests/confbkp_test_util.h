// Helpers of the configuration backup's tests: running a real program for
// its output, opened store handles, version-1 settings files built byte by
// byte, and archives whose headers a test writes as it likes.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_TESTS_CONFBKP_TEST_UTIL_H
#define KORR_WEBAPI_BACKUP_CONFBKP_TESTS_CONFBKP_TEST_UTIL_H

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "confbkp/confbkp.h"
#include "korr/szlist.h"
#include "korr/testing/run_output.h"

namespace confbkp_test {

using korr::testing::RunOutput;

// A member of an archive that a test writes: any name, type, link text,
// hard link target or time, as a hand-made (or hostile) archive may hold.
struct ArchiveMember {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;
  std::string symlink;   // a symbolic link's text
  std::string hardlink;  // a hard link's target
  int64_t mtime = 1700000000;

  static ArchiveMember File(std::string name, std::string data = "") {
    ArchiveMember member;
    member.name = std::move(name);
    member.data = std::move(data);
    return member;
  }
  static ArchiveMember Folder(std::string name) { return Of(std::move(name), AE_IFDIR); }
  static ArchiveMember Link(std::string name, std::string text) {
    ArchiveMember member = Of(std::move(name), AE_IFLNK);
    member.symlink = std::move(text);
    return member;
  }
  static ArchiveMember HardLink(std::string name, std::string target) {
    ArchiveMember member = File(std::move(name));
    member.hardlink = std::move(target);
    return member;
  }
  // A member of another type (AE_IFCHR, AE_IFIFO, ...), without data.
  static ArchiveMember Of(std::string name, mode_t type) {
    ArchiveMember member = File(std::move(name));
    member.type = type;
    return member;
  }
};

// Writes `members` as a gzip pax archive (ustar headers where they hold the
// member, pax records where not) at `path`.
inline void WriteArchive(const std::string &path, const std::vector<ArchiveMember> &members) {
  archive *out = archive_write_new();
  ASSERT_EQ(archive_write_set_format_pax_restricted(out), ARCHIVE_OK);
  ASSERT_EQ(archive_write_add_filter_gzip(out), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
  for (const ArchiveMember &member : members) {
    archive_entry *entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.name.c_str());
    archive_entry_set_filetype(entry, member.type);
    archive_entry_set_perm(entry, member.type == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_mtime(entry, member.mtime, 0);
    archive_entry_set_size(entry, static_cast<la_int64_t>(member.data.size()));
    if (!member.symlink.empty())
      archive_entry_set_symlink(entry, member.symlink.c_str());
    if (!member.hardlink.empty())
      archive_entry_set_hardlink(entry, member.hardlink.c_str());
    EXPECT_EQ(archive_write_header(out, entry), ARCHIVE_OK) << member.name;
    if (!member.data.empty())
      archive_write_data(out, member.data.data(), member.data.size());
    archive_entry_free(entry);
  }
  EXPECT_EQ(archive_write_close(out), ARCHIVE_OK);
  archive_write_free(out);
}

// A handle closed and freed at the end of the scope.
struct HandleCloser {
  void operator()(_tag_korr_confbkp *handle) const {
    KORRConfbkpClose(handle);
    free(handle);
  }
};
using Handle = std::unique_ptr<_tag_korr_confbkp, HandleCloser>;

struct ListFree {
  void operator()(KLIBSZLIST *list) const { KLIBCSzListFree(list); }
};
using List = std::unique_ptr<KLIBSZLIST, ListFree>;

inline List MakeList(const std::vector<std::string> &items) {
  KLIBSZLIST *list = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  for (const auto &item : items) {
    KLIBCSzListPush(&list, item.c_str());
  }
  return List(list);
}

// The lines of a text.
inline std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

inline std::vector<std::string> Items(const KLIBSZLIST *list) {
  std::vector<std::string> items;
  for (int i = 0; list != nullptr && i < list->count; ++i) {
    items.emplace_back(KLIBCSzListGet(list, i));
  }
  return items;
}

// The account tables of a store.
constexpr char kAccountSchema[] =
    "CREATE TABLE confbkp_user_tb (name TEXT, uid INTEGER, gid INTEGER, description TEXT, mail "
    "TEXT, passwd TEXT, LMPW TEXT, NTPW TEXT, disallowChPasswd INTEGER, expire INTEGER, authType "
    "INTEGER);"
    "CREATE TABLE confbkp_group_tb (name TEXT, gid INTEGER, description TEXT);"
    "CREATE TABLE confbkp_group_member_list_tb (group_name TEXT, member_name TEXT);";

// Bytes of a version-1 settings file: big-endian words, items and sections.
class V1Bytes {
 public:
  V1Bytes &Word(uint32_t value) {
    uint32_t be = htonl(value);
    bytes_.append(reinterpret_cast<const char *>(&be), 4);
    return *this;
  }
  V1Bytes &Raw(const std::string &text) {
    bytes_ += text;
    return *this;
  }
  // "KORR", category, option.
  V1Bytes &Header(uint32_t category = 1) { return Raw("KORR").Word(category).Word(0); }
  V1Bytes &Long(uint32_t value) { return Word(2).Word(4).Word(value); }
  // A string item of the bytes as given (add the zero byte to the text).
  V1Bytes &String(const std::string &text) {
    return Word(1).Word(static_cast<uint32_t>(text.size())).Raw(text);
  }
  // A section {command, version, length} around a body.
  V1Bytes &Section(uint32_t command, uint32_t version, const std::string &body) {
    return Word(command).Word(version).Word(static_cast<uint32_t>(body.size())).Raw(body);
  }
  const std::string &str() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace confbkp_test

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_TESTS_CONFBKP_TEST_UTIL_H
