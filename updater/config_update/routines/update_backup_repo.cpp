// Conversion of the legacy backup task files into repositories and tasks.
//
// A legacy file is read section by section into three hashes per task (its
// repository, the task, its last result); equal repositories are merged. The
// new sections are then staged as text and appended to the two new files by
// copy and rename, the legacy file is moved away, and only after that do the
// scheduler tasks get the new command. Any failure before the move puts both
// new files back as they were, so a file converts all or nothing.
#include "update_backup_repo.h"

#include <errno.h>
#include <fcntl.h>
#include <korr/conffile.h>
#include <korr/error.h>
#include <korr/exec.h>
#include <korr/korrschedsetter.h>
#include <korr/network.h>
#include <korr/schedtask.h>
#include <korr/strutil.h>
#include <korr/szlist.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "file_rewrite.h"
#include "update_backup_util.h"

namespace {

using korr::updater::Hash;
using korr::updater::List;

constexpr char kMergeNotify[] = "/usr/korr/bin/korrkxmnotify";
constexpr char kMergeNotice[] =
    "Please check if each backup task maps to the right backup destination or not. If there is any "
    "question, please contact Korrinth Technical Support.";
constexpr char kEmptyQuoted[] = "\"\"";
constexpr char kMovedNetConf[] = BKP_LEGACY_DIR "korrnetbkp.conf";

// Set when this process converted the legacy files, so that the merge check
// of the same run has nothing to do. Kept in memory: both rows run in one
// process, and a fixed name in /tmp written as root is not needed for it.
bool gConvertedThisRun = false;

struct BkpBuffer {
  char *text = nullptr;
  int size = 0;
  ~BkpBuffer() { free(text); }
};

const char *Value(const KLIBSZHASH *hash, const char *key) {
  return KLIBCSzHashGetValue(hash, key);
}

bool Present(const KLIBSZHASH *hash, const char *key) {
  return Value(hash, key) != nullptr;
}

bool Is(const KLIBSZHASH *hash, const char *key, const char *text) {
  const char *value = Value(hash, key);
  return value != nullptr && strcmp(value, text) == 0;
}

// "false" when the flag is absent or exactly "0", else "true".
const char *SetFlag(const KLIBSZHASH *hash, const char *key) {
  const char *value = Value(hash, key);
  return value == nullptr || strcmp(value, "0") == 0 ? "false" : "true";
}

// "false" only when the flag is exactly "0".
const char *OnUnlessZero(const KLIBSZHASH *hash, const char *key) {
  return Is(hash, key, "0") ? "false" : "true";
}

bool Set(KLIBSZHASH **hash, const char *key, const char *value) {
  return KLIBCSzHashSetValue(hash, key, value) >= 0;
}

// Sets key to the quoted value.
bool SetQuoted(KLIBSZHASH **hash, const char *key, const char *value, BkpBuffer &buffer) {
  return BkpQuotedSet(value, &buffer.text, &buffer.size) == 0 && Set(hash, key, buffer.text);
}

// Sets key to the quoted, escaped value.
bool SetQuotedEscaped(KLIBSZHASH **hash, const char *key, const char *value, BkpBuffer &buffer) {
  std::vector<char> escaped(strlen(value) * 2 + 1);
  return BkpQuoteEscape(value, escaped.data(), static_cast<int>(escaped.size())) == 0 &&
         SetQuoted(hash, key, escaped.data(), buffer);
}

// Task keys every type shares, in the order of the task table up to
// "enable_meta". -1 on a failed conversion.
int FillCommonTask(const char *section, const KLIBSZHASH *old, KLIBSZHASH **task,
                   const char *defaultDir, const char *targetDir, BkpBuffer &buffer) {
  char link[81];
  snprintf(link, sizeof(link), "%s_0", defaultDir);
  const char *folders = Value(old, "bkp_folders");
  const char *apps = Value(old, "bkp_apps");
  const char *sched = Value(old, "schedule_id");
  const char *maxVersion = Value(old, "maxConfVersion");
  BkpBuffer list;
  const char *dir = Present(old, "dest_directory") ? Value(old, "dest_directory") : targetDir;
  bool ok =
      SetQuoted(task, "target_dir", dir, buffer) &&
      Set(task, "enable_thumb", OnUnlessZero(old, "korreabkp")) &&
      SetQuoted(task, "linkkey", Present(old, "task_id") ? Value(old, "task_id") : link, buffer) &&
      Set(task, "enable_delete", strcmp(SetFlag(old, "incrbkp"), "false") == 0 ? "true" : "false");
  if (!ok)
    return -1;
  if (BkpFoldersToList(folders != nullptr ? folders : "", &list.text, &list.size) != 0 ||
      !Set(task, "backup_folders", list.text))
    return -1;
  if (BkpAppsToList(apps != nullptr ? apps : "", &list.text, &list.size) != 0 ||
      !Set(task, "backup_apps", list.text))
    return -1;
  ok = Set(task, "sched_id", sched != nullptr && sched[0] != '\0' ? sched : "-1") &&
       Set(task, "max_bvs_version", maxVersion != nullptr ? maxVersion : "1") &&
       SetQuoted(task, "name", section, buffer) &&
       Set(task, "enable_meta", OnUnlessZero(old, "metadatabkp"));
  return ok ? 0 : -1;
}

// Sets "start_time" and "result" of a task's last run, when it has one.
bool FillLast(const char *status, const char *time, const char *result, KLIBSZHASH **last) {
  if (status == nullptr || status[0] == '\0' || time == nullptr || time[0] == '\0')
    return true;
  char epoch[32];
  if (BkpTimeToEpoch(time, epoch) != 0)
    return true;  // a time that does not parse leaves no last run
  return Set(last, "start_time", epoch) && Set(last, "result", result);
}

const char *LocalResult(const char *status) {
  if (status == nullptr)
    return "failed";
  const unsigned long word = strtoul(status, nullptr, 16);
  if (word & 0x40000000UL)
    return "cancel";
  return (word & 0x80000000UL) == 0 ? "done" : "failed";
}

const char *RemoteResult(const char *status) {
  if (status != nullptr && strcmp(status, "0") == 0)
    return "done";
  if (status != nullptr && strcmp(status, "4") == 0)
    return "cancel";
  return "failed";
}

// The default folder name. Without it (no network card yet) the section
// cannot convert now: that fails the whole file, which the next run tries
// again, rather than dropping the task.
bool DefaultDir(const char *section, const char *type, char *out) {
  if (BkpDefaultDirGet(out) == 0)
    return true;
  UPDATE_LOG("Failed to [%s] Section of %s", section, type);
  return false;
}

// 1 converted, 0 skipped, -1 failure.
int LocalSectionConvert(const char *section, const KLIBSZHASH *old, KLIBSZHASH **repo,
                        KLIBSZHASH **task, KLIBSZHASH **last) {
  BkpBuffer buffer;
  char defaultDir[96];
  if (!Present(old, "dest_share")) {
    UPDATE_LOG("Failed to [%s] Section of Local", section);
    return 0;
  }
  if (!DefaultDir(section, "Local", defaultDir))
    return -1;
  if (!SetQuoted(repo, "trans_type", "local", buffer) ||
      !SetQuoted(repo, "remote_share", Value(old, "dest_share"), buffer) ||
      !SetQuoted(repo, "target_type", "share", buffer) ||
      FillCommonTask(section, old, task, defaultDir, "LocalBackup", buffer) != 0)
    return -1;
  for (const char *key : {"dest_id", "dest_type", "bkp_again_policy"}) {
    if (!Present(old, key))
      continue;
    std::string newKey = std::string("kxm4_") + key;
    if (!SetQuoted(task, newKey.c_str(), Value(old, key), buffer))
      return -1;
  }
  const char *status = Value(old, "last_bkp_result");
  return FillLast(status, Value(old, "last_bkp_time"), LocalResult(status), last) ? 1 : -1;
}

int S3SectionConvert(const char *section, const KLIBSZHASH *old, KLIBSZHASH **repo,
                     KLIBSZHASH **task, KLIBSZHASH **last) {
  BkpBuffer buffer;
  char defaultDir[96];
  if (!Present(old, "accesskey") || !Present(old, "secretkey") || !Present(old, "bucket_name")) {
    UPDATE_LOG("Failed to [%s] Section of Amazon S3", section);
    return 0;
  }
  if (!DefaultDir(section, "Amazon S3", defaultDir))
    return -1;
  if (!SetQuoted(repo, "trans_type", "aws_s3", buffer) ||
      !SetQuoted(repo, "remote_key", Value(old, "accesskey"), buffer) ||
      !SetQuoted(repo, "remote_secret", Value(old, "secretkey"), buffer) ||
      !SetQuoted(repo, "remote_bucket", Value(old, "bucket_name"), buffer) ||
      !SetQuoted(repo, "target_type", "cloud", buffer) ||
      FillCommonTask(section, old, task, defaultDir, defaultDir, buffer) != 0)
    return -1;
  if (Present(old, "bkp_again_policy") &&
      !SetQuoted(task, "kxm4_bkp_again_policy", Value(old, "bkp_again_policy"), buffer))
    return -1;
  if (!Set(task, "trans_encrypt", SetFlag(old, "ssh")) ||
      !Set(task, "trans_is_rrs", SetFlag(old, "RRS")))
    return -1;
  if (Present(old, "multipart_size")) {
    const unsigned long long bytes = strtoull(Value(old, "multipart_size"), nullptr, 10);
    char mebibytes[32];
    snprintf(mebibytes, sizeof(mebibytes), "%llu", bytes / 1048576ULL);
    if (!Set(task, "trans_part_size", mebibytes))
      return -1;
  }
  const char *status = Value(old, "last_bkp_status");
  return FillLast(status, Value(old, "last_bkp_time"), RemoteResult(status), last) ? 1 : -1;
}

bool Equal(const char *key, const KLIBSZHASH *a, const KLIBSZHASH *b) {
  return BkpHashValueCompare(key, a, b) == 0;
}

bool AllEqual(std::initializer_list<const char *> keys, const KLIBSZHASH *a, const KLIBSZHASH *b) {
  for (const char *key : keys) {
    if (!Equal(key, a, b))
      return false;
  }
  return true;
}

// Takes the new address texts wherever they are longer.
bool TakeLongerAddresses(KLIBSZHASH **held, const KLIBSZHASH *incoming) {
  for (const char *key : {"remote_ip", "remote_addr"}) {
    const char *mine = Value(*held, key);
    const char *theirs = Value(incoming, key);
    if (mine == nullptr || theirs == nullptr || strlen(theirs) <= strlen(mine))
      continue;
    std::string copy(theirs);
    if (!Set(held, key, copy.c_str()))
      return false;
  }
  return true;
}

bool NetAddressMatches(const KLIBSZHASH *held, const KLIBSZHASH *incoming, bool newRule) {
  if (!Equal("trans_type", held, incoming))
    return false;
  const bool ipMatch =
      Equal("remote_ip", held, incoming) && (!newRule || !Is(held, "remote_ip", kEmptyQuoted));
  if (!ipMatch && !Equal("remote_addr", held, incoming))
    return false;
  return AllEqual({"remote_user", "remote_pass", "kxm4_server_pass", "remote_share", "target_type"},
                  held, incoming);
}

bool RepositoryMatches(const char *type, const KLIBSZHASH *held, const KLIBSZHASH *incoming) {
  if (strcmp(type, "Local") == 0)
    return AllEqual({"trans_type", "remote_share", "target_type"}, held, incoming);
  if (strcmp(type, "Amazon S3") == 0)
    return AllEqual({"trans_type", "remote_key", "remote_secret", "remote_bucket", "target_type"},
                    held, incoming);
  return NetAddressMatches(held, incoming, true);
}

// The section text KLIBCFileAddSection would append for the pairs.
bool SectionText(const char *name, KLIBSZHASH *pairs, std::string *text) {
  char *bytes = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&bytes, &size);
  if (stream == nullptr)
    return false;
  const bool written = KLIBCSzHash2File(stream, name, pairs, "%s=%s\n") == 0;
  const bool closed = fclose(stream) == 0;
  if (written && closed)
    text->append(bytes, size);
  free(bytes);
  return written && closed;
}

bool ReadWhole(const char *path, std::string *text) {
  korr::io::FilePtr file = korr::core::OpenForReading(path);
  if (!file)
    return false;
  char block[4096];
  size_t got;
  while ((got = fread(block, 1, sizeof(block), file.get())) > 0)
    text->append(block, got);
  return ferror(file.get()) == 0;
}

// The old text with the sections appended, as KLIBCFileAddSection writes
// them (a newline first unless the text ends a line).
std::string Appended(const std::string &old, const std::string &sections) {
  if (sections.empty())
    return old;
  return old + (old.empty() || old.back() != '\n' ? "\n" : "") + sections;
}

// The highest n of the "<prefix>n" sections of a file; 0 for none, -1 when
// the file cannot be read.
int HighestSection(const char *path, const char *prefix) {
  List names;
  if (!names || KLIBCFileEnumSection(path, names.addr()) < 0)
    return -1;
  int highest = 0;
  const size_t length = strlen(prefix);
  for (int i = 0; KLIBCSzListGet(names.get(), i) != nullptr; ++i) {
    const char *name = KLIBCSzListGet(names.get(), i);
    if (strncmp(name, prefix, length) == 0)
      highest = std::max(highest, atoi(name + length));
  }
  return highest;
}

struct Converted {
  std::vector<Hash> repos;
  std::vector<Hash> tasks;
  std::vector<Hash> lasts;
  bool sectionless = false;  // the legacy file has no section at all
};

// Fills the three hashes from one legacy section by type: 1 converted, 0
// skipped, -1 failure.
int SectionConvert(const char *type, const char *name, Hash &old, Hash &repo, Hash &task,
                   Hash &last) {
  if (strcmp(type, "Local") == 0)
    return LocalSectionConvert(name, old.get(), repo.addr(), task.addr(), last.addr());
  if (strcmp(type, "Amazon S3") == 0)
    return S3SectionConvert(name, old.get(), repo.addr(), task.addr(), last.addr());
  if (strcmp(type, "Network") == 0)
    return NetBkpSectionConvert(name, old.get(), repo.addr(), task.addr(), last.addr());
  return -1;
}

// Reads and converts every section of a legacy file. -1 on a failure that
// stops the file.
int ReadLegacy(const char *type, const char *legacy, int repoBase, Converted *out) {
  List sections;
  if (!sections) {
    UPDATE_LOG("Failed to KLIBCSzListAlloc, errno=0X%X", KLIBC_ERR_OUT_OF_MEMORY);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  const int count = KLIBCFileEnumSection(legacy, sections.addr());
  if (count < 0) {
    UPDATE_LOG("Failed to Enum [%s] Backup Section", type);
    return -1;
  }
  out->sectionless = count == 0;
  for (int i = 0; i < count; ++i) {
    const char *name = KLIBCSzListGet(sections.get(), i);
    Hash old, repo, task, last;
    if (!old || !repo || !task || !last) {
      UPDATE_LOG("Failed to KLIBCSzHashAlloc, errno=0X%X", KLIBC_ERR_OUT_OF_MEMORY);
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    if (KLIBCFileGetSection(legacy, name, old.addr()) <= 0) {
      UPDATE_LOG("Failed to [%s] Section of [%s]", name, type);
      continue;
    }
    const int converted = SectionConvert(type, name, old, repo, task, last);
    if (converted < 0)
      return -1;
    if (converted == 0)
      continue;
    size_t match = 0;
    while (match < out->repos.size() &&
           !RepositoryMatches(type, out->repos[match].get(), repo.get()))
      ++match;
    if (match < out->repos.size() && strcmp(type, "Network") == 0 &&
        !TakeLongerAddresses(out->repos[match].addr(), repo.get()))
      return -1;
    const std::string number = std::to_string(repoBase + static_cast<int>(match) + 1);
    if (!Set(task.addr(), "repo_id", number.c_str()))
      return -1;
    if (match == out->repos.size()) {
      const std::string repoName = std::string(type) + " Storage " + number;
      BkpBuffer buffer;
      if (!SetQuoted(repo.addr(), "name", repoName.c_str(), buffer))
        return -1;
      out->repos.push_back(std::move(repo));
    }
    out->tasks.push_back(std::move(task));
    out->lasts.push_back(std::move(last));
  }
  return 0;
}

// Appends the staged sections to both files; both are put back when either
// write or the move of the legacy file fails.
bool CommitConversion(const char *type, const char *legacy, const char *conf, const char *last,
                      const std::string &confSections, const std::string &lastSections) {
  std::string oldConf, oldLast;
  if (!ReadWhole(conf, &oldConf) || !ReadWhole(last, &oldLast)) {
    UPDATE_LOG("Failed to Update [%s] Backup Config", type);
    return false;
  }
  if (!korr::updater::WriteWholeFile(last, Appended(oldLast, lastSections), 0644)) {
    UPDATE_LOG("Failed to Update [%s] Backup Config", type);
    return false;
  }
  if (!korr::updater::WriteWholeFile(conf, Appended(oldConf, confSections), 0600)) {
    UPDATE_LOG("Failed to Update [%s] Backup Config", type);
    korr::updater::WriteWholeFile(last, oldLast, 0644);
    return false;
  }
  bool moved = false;
  if (!KLIBCFileCheckDir(BKP_LEGACY_DIR) && !korr::updater::MakeFolders(BKP_LEGACY_DIR)) {
    UPDATE_LOG("Failed to mkdir [%s]", BKP_LEGACY_DIR);
  } else if (KLIBCExec("/bin/mv", legacy, BKP_LEGACY_DIR, nullptr, nullptr) != 0) {
    UPDATE_LOG("Failed to move [%s] Backup Config", type);
  } else {
    moved = true;
  }
  if (!moved) {
    korr::updater::WriteWholeFile(conf, oldConf, 0600);
    korr::updater::WriteWholeFile(last, oldLast, 0644);
  }
  return moved;
}

// Copies the text into the caller's growable buffer: 0, or -1 when it
// cannot grow.
int StoreText(const std::string &text, char **buffer, int *size) {
  if (*buffer == nullptr || static_cast<size_t>(*size) < text.size() + 1) {
    free(*buffer);
    *buffer = static_cast<char *>(calloc(text.size() + 1, 1));
    *size = *buffer != nullptr ? static_cast<int>(text.size() + 1) : 0;
    if (*buffer == nullptr) {
      UPDATE_LOG("Out of memory.");
      return -1;
    }
  }
  memcpy(*buffer, text.c_str(), text.size() + 1);
  return 0;
}

// An application name as the text of a JSON string: '"', '\\' and control
// characters escaped, every other byte as it is.
std::string JsonStringText(std::string_view name) {
  std::string text;
  for (char c : name) {
    if (c == '"' || c == '\\') {
      text.push_back('\\');
      text.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
      text.append(escaped);
    } else {
      text.push_back(c);
    }
  }
  return text;
}

}  // namespace

extern "C" {

int BkpQuotedSet(const char *szText, char **pszBuf, int *pcbBuf) {
  if (szText == nullptr || pszBuf == nullptr || pcbBuf == nullptr)
    return -1;
  const size_t needed = strlen(szText) + 3;
  if (*pszBuf == nullptr || static_cast<size_t>(*pcbBuf) < needed) {
    free(*pszBuf);
    *pszBuf = static_cast<char *>(calloc(needed, 1));
    *pcbBuf = *pszBuf != nullptr ? static_cast<int>(needed) : 0;
    if (*pszBuf == nullptr) {
      UPDATE_LOG("Failed to malloc");
      return -1;
    }
  }
  snprintf(*pszBuf, static_cast<size_t>(*pcbBuf), "\"%s\"", szText);
  return 0;
}

int BkpQuoteEscape(const char *szText, char *szOut, int cbOut) {
  if (szText == nullptr || szOut == nullptr || szText == szOut || cbOut <= 0)
    return -1;
  int used = 0;
  for (const char *c = szText; *c != '\0'; ++c) {
    const bool escape = *c == '"' || *c == '\\';
    if (used + (escape ? 2 : 1) >= cbOut)
      return -1;
    if (escape)
      szOut[used++] = '\\';
    szOut[used++] = *c;
  }
  szOut[used] = '\0';
  return 0;
}

int BkpFoldersToList(const char *szFolders, char **pszBuf, int *pcbBuf) {
  if (szFolders == nullptr || pszBuf == nullptr || pcbBuf == nullptr)
    return -1;
  std::string list = "[";
  bool first = true;
  List pieces;
  if (!pieces || KLIBCStrSep(szFolders, ":", pieces.addr()) < 0) {
    UPDATE_LOG("Out of memory.");
    return -1;
  }
  std::vector<char> decoded(4095), escaped(8190);
  BkpBuffer quoted;
  for (int i = 0; KLIBCSzListGet(pieces.get(), i) != nullptr; ++i) {
    const char *piece = KLIBCSzListGet(pieces.get(), i);
    if (piece[0] == '\0')
      continue;
    if (KLIBCStrDecodeColon(piece, decoded.data(), static_cast<int>(decoded.size())) < 0) {
      UPDATE_LOG("KLIBCStrDecodeColon failed. [%s]", piece);
      continue;
    }
    if (BkpQuoteEscape(decoded.data(), escaped.data(), static_cast<int>(escaped.size())) != 0) {
      UPDATE_LOG("Not enough memory.");
      return -1;
    }
    if (BkpQuotedSet(escaped.data(), &quoted.text, &quoted.size) != 0)
      return -1;
    list.append(first ? "" : ",").append(quoted.text);
    first = false;
  }
  list.append("]");
  return StoreText(list, pszBuf, pcbBuf);
}

int BkpAppsToList(const char *szApps, char **pszBuf, int *pcbBuf) {
  if (szApps == nullptr || pszBuf == nullptr || pcbBuf == nullptr)
    return -1;
  List pieces;
  if (!pieces || KLIBCStrSep(szApps, ",", pieces.addr()) < 0) {
    UPDATE_LOG("Out of memory.");
    return -1;
  }
  std::string list = "[";
  bool first = true;
  for (int i = 0; KLIBCSzListGet(pieces.get(), i) != nullptr; ++i) {
    std::string name = KLIBCSzListGet(pieces.get(), i);
    if (name.empty())
      continue;
    if (name == "lumivane")
      name = "photo";
    else if (name == "blog")
      name = "photo_blog";
    list.append(first ? "\"" : ",\"").append(JsonStringText(name)).append("\"");
    first = false;
  }
  list.append("]");
  return StoreText(list, pszBuf, pcbBuf);
}

int BkpTimeToEpoch(const char *szTime, char *szOut) {
  if (szTime == nullptr || szOut == nullptr)
    return -1;
  struct tm broken {};
  const char *rest = strptime(szTime, "%Y/%m/%d %R", &broken);
  if (rest == nullptr || *rest != '\0')
    return -1;
  // The daylight-saving flag is not in the text: let mktime decide it, so a
  // summer time converts to the hour it names.
  broken.tm_isdst = -1;
  const time_t seconds = mktime(&broken);
  if (seconds == static_cast<time_t>(-1))
    return -1;
  snprintf(szOut, 32, "%llu", static_cast<unsigned long long>(seconds));
  return 0;
}

int BkpDefaultDirGet(char *szOut) {
  if (szOut == nullptr)
    return -1;
  char host[64] = {};
  if (KORRLnxGetHostname(host) < 0) {
    UPDATE_LOG("KORRLnxGetHostname() failed!! korrerr=[0x%04X]", KLIBCErrGet());
    return -1;
  }
  KORR_NET_INFO card{};
  if (KORRNetGetCard1(0, nullptr, &card) != 1) {
    UPDATE_LOG("KORRNetGetCard1() failed!! korrerr=[0x%04X]", KLIBCErrGet());
    return -1;
  }
  snprintf(szOut, 79, "%s_%02X%02X%02X%02X%02X%02X", host, card.mac[0], card.mac[1], card.mac[2],
           card.mac[3], card.mac[4], card.mac[5]);
  return 0;
}

int BkpHashValueCompare(const char *szKey, const KLIBSZHASH *pA, const KLIBSZHASH *pB) {
  if (szKey == nullptr || pA == nullptr || pB == nullptr)
    return -1;
  const char *a = KLIBCSzHashGetValue(pA, szKey);
  const char *b = KLIBCSzHashGetValue(pB, szKey);
  if (a == nullptr || b == nullptr)
    return -1;
  return strcmp(a, b);
}

int BkpSchedCommandMove(long id, int task) {
  KORR_SCHED_TASK *record = KORRSchedTaskAlloc();
  if (record == nullptr) {
    UPDATE_LOG("Out of memory.");
    return -1;
  }
  std::unique_ptr<KORR_SCHED_TASK, int (*)(KORR_SCHED_TASK *)> owner(record, KORRSchedTaskFree);
  if (KORRSchedTaskLoad(static_cast<int>(id), record) != 0) {
    UPDATE_LOG("Not a valid schedule id. [%ld]", id);
    return -1;
  }
  char command[4096];
  snprintf(command, sizeof(command), "/usr/korr/bin/korrbackup --backup %d", task);
  if (KORRSchedCTaskSetCommand(record, command) != 0) {
    UPDATE_LOG("Failed to set new command. [%s] schedule[%ld], task[%d]", command, id, task);
    return -1;
  }
  if (KORRSchedTaskSave(record) != 0) {
    UPDATE_LOG("Failed to save schedule info. schedule[%ld], task[%d]", id, task);
    return -1;
  }
  return 0;
}

int NetBkpSectionConvert(const char *szSection, KLIBSZHASH *pSection, KLIBSZHASH **ppRepo,
                         KLIBSZHASH **ppTask, KLIBSZHASH **ppLast) {
  if (szSection == nullptr || pSection == nullptr || ppRepo == nullptr || ppTask == nullptr ||
      ppLast == nullptr)
    return -1;
  const KLIBSZHASH *old = pSection;
  const char *ip = Value(old, "bkp_ip");
  const char *server = Value(old, "bkp_server");
  const bool hasIp = ip != nullptr && ip[0] != '\0';
  const bool hasServer = server != nullptr && server[0] != '\0';
  char defaultDir[96];
  if ((!hasIp && !hasServer) || !Present(old, "bkp_module")) {
    UPDATE_LOG("Failed to [%s] Section of Network", szSection);
    return 0;
  }
  if (!DefaultDir(szSection, "Network", defaultDir))
    return -1;
  BkpBuffer buffer;
  const bool bvServer = Is(old, "server_type", "0");
  const char *user = Value(old, "bkp_auth_user");
  const char *pass = Value(old, "server_pass2");
  KLIBSZHASH **repo = ppRepo, **task = ppTask;
  if (!SetQuoted(repo, "trans_type", bvServer ? "rsync_bv" : "rsync", buffer) ||
      !Set(repo, "remote_rsync_compatible", bvServer ? "false" : "true") ||
      !SetQuoted(repo, "remote_ip", ip != nullptr ? ip : "", buffer) ||
      !SetQuoted(repo, "remote_addr", hasServer ? server : (ip != nullptr ? ip : ""), buffer) ||
      !SetQuotedEscaped(repo, "remote_user", user != nullptr ? user : "", buffer) ||
      !SetQuoted(repo, "remote_pass", pass != nullptr ? pass : "", buffer) ||
      !SetQuoted(repo, "remote_share", Value(old, "bkp_module"), buffer) ||
      !SetQuoted(repo, "target_type", "share", buffer))
    return -1;
  if (FillCommonTask(szSection, old, task, defaultDir, defaultDir, buffer) != 0 ||
      !Set(task, "trans_compress", SetFlag(old, "compression")) ||
      !Set(task, "trans_encrypt", SetFlag(old, "ssh")) ||
      !Set(task, "trans_delta", SetFlag(old, "blockbkp")))
    return -1;
  const char *limit = Value(old, "bandwidthlimit");
  if (limit != nullptr && limit[0] != '\0' && strcmp(limit, "0") != 0 &&
      !Set(task, "trans_bwlimit", limit))
    return -1;
  if (Present(old, "server_pass") &&
      !SetQuoted(repo, "kxm4_server_pass", Value(old, "server_pass"), buffer))
    return -1;
  const char *version = Value(old, "data_version");
  if (!SetQuoted(task, "data_version", version != nullptr ? version : "kxm_3_0", buffer))
    return -1;
  if (Present(old, "bkp_again_policy") &&
      !SetQuoted(task, "kxm4_bkp_again_policy", Value(old, "bkp_again_policy"), buffer))
    return -1;
  if (Present(old, "last_bkp_user") &&
      !SetQuotedEscaped(task, "kxm4_last_bkp_user", Value(old, "last_bkp_user"), buffer))
    return -1;
  const char *status = Value(old, "last_bkp_status");
  return FillLast(status, Value(old, "last_bkp_time"), RemoteResult(status), ppLast) ? 1 : -1;
}

int BkpConfConvert(const char *szType, const char *szLegacy, const char *szConf, const char *szLast,
                   int *pRepoCount, int *pTaskCount) {
  if (szType == nullptr || szLegacy == nullptr || szConf == nullptr || szLast == nullptr ||
      pRepoCount == nullptr || pTaskCount == nullptr)
    return -1;
  if (!KLIBCFileExist(szLegacy))
    return -1;
  Converted converted;
  if (ReadLegacy(szType, szLegacy, *pRepoCount, &converted) != 0)
    return -1;
  if (converted.sectionless)
    return 0;
  std::string confSections, lastSections;
  for (size_t i = 0; i < converted.repos.size(); ++i) {
    const std::string name = "repo_" + std::to_string(*pRepoCount + static_cast<int>(i) + 1);
    if (!SectionText(name.c_str(), converted.repos[i].get(), &confSections)) {
      UPDATE_LOG("Failed to [%s] Section of [%s]", name.c_str(), szType);
      return -1;
    }
  }
  for (size_t i = 0; i < converted.tasks.size(); ++i) {
    const std::string name = "task_" + std::to_string(*pTaskCount + static_cast<int>(i) + 1);
    if (!SectionText(name.c_str(), converted.tasks[i].get(), &confSections) ||
        (KLIBCSzHashPairNum(converted.lasts[i].get()) > 0 &&
         !SectionText(name.c_str(), converted.lasts[i].get(), &lastSections))) {
      UPDATE_LOG("Failed to [%s] Section of [%s]", name.c_str(), szType);
      return -1;
    }
  }
  if (!CommitConversion(szType, szLegacy, szConf, szLast, confSections, lastSections))
    return -1;
  // The scheduler tasks follow only once the new tasks exist.
  for (size_t i = 0; i < converted.tasks.size(); ++i) {
    const int number = *pTaskCount + static_cast<int>(i) + 1;
    const char *sched = Value(converted.tasks[i].get(), "sched_id");
    if (sched == nullptr || strcmp(sched, "-1") == 0)
      continue;
    const long id = strtol(sched, nullptr, 10);
    if (BkpSchedCommandMove(id, number) != 0)
      UPDATE_LOG("Failed to transfer schedule cmd task [%d] in schedule id [%ld] ", number, id);
  }
  *pRepoCount += static_cast<int>(converted.repos.size());
  *pTaskCount += static_cast<int>(converted.tasks.size());
  return 0;
}

// Removes the SDK's copies "<path>.XXXXXX" of a file in its folder: regular
// files of this process's user, removed by name from the folder's
// descriptor. A copy of a file that was created and removed again in one
// run has no file beside it, so the general sweep of a phase leaves it.
static void RemoveCopiesOf(const char *path) {
  const std::string text = path;
  const std::string folderPath = text.substr(0, text.rfind('/'));
  const std::string file = text.substr(text.rfind('/') + 1);
  korr::io::UniqueFd folder =
      korr::io::MakeFd(open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok())
    return;
  for (const std::string &name : korr::io::SortedEntries(folderPath.c_str(), file + ".")) {
    struct stat status {};
    if (korr::io::IsTemporaryCopyName(name, file) &&
        fstatat(*folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) && status.st_uid == geteuid())
      unlinkat(*folder, name.c_str(), 0);
  }
}

// Empty new files that no conversion ever filled and no legacy file was
// moved for are what a run cut short between their creation and its first
// conversion leaves: they go, so that this run creates them (or not) as a
// run from the start would.
static void RemoveEmptyLeftovers(const char *local, const char *network, const char *s3) {
  // Either file missing or empty: the run that created them was cut before
  // its first conversion, or while it removed them again.
  auto missingOrEmpty = [](const char *path) {
    struct stat status {};
    return stat(path, &status) != 0 || (S_ISREG(status.st_mode) && status.st_size == 0);
  };
  if (!missingOrEmpty(BKP_REPO_CONF) || !missingOrEmpty(BKP_LAST_CONF))
    return;
  for (const char *legacy : {local, network, s3}) {
    const std::string moved = std::string(BKP_LEGACY_DIR) + (strrchr(legacy, '/') + 1);
    if (KLIBCFileExist(moved.c_str()))
      return;
  }
  unlink(BKP_LAST_CONF);
  unlink(BKP_REPO_CONF);
}

int UpdateBkpRepositoryConf(void) {
  gConvertedThisRun = true;
  struct Legacy {
    const char *type;
    const char *path;
  };
  constexpr Legacy kLegacy[] = {{"Local", "/etc/korrlocalbkp.conf"},
                                {"Network", "/etc/korrnetbkp.conf"},
                                {"Amazon S3", "/etc/korrnetbkps3.conf"}};
  bool anyLeft = false;
  for (const Legacy &legacy : kLegacy)
    anyLeft = anyLeft || KLIBCFileExist(legacy.path);
  // Copies of the two files that a run cut off while it created them left
  // (the files themselves may be gone again).
  RemoveCopiesOf(BKP_REPO_CONF);
  RemoveCopiesOf(BKP_LAST_CONF);
  RemoveEmptyLeftovers(kLegacy[0].path, kLegacy[1].path, kLegacy[2].path);
  // An existing new file is the converted state, unless a legacy file that
  // failed before is still waiting.
  const bool existed = KLIBCFileExist(BKP_REPO_CONF);
  if (existed && !anyLeft)
    return 0;
  bool createdConf = false, createdLast = false;
  // The settings file holds remote passwords and keys: owner only.
  if (!existed) {
    if (!korr::core::CreateNewFile(BKP_REPO_CONF, "", 0600, true, true)) {
      UPDATE_LOG("Failed to stat file [%s], errno=[%d/%m]", BKP_REPO_CONF, errno);
      return -1;
    }
    createdConf = true;
  }
  if (!KLIBCFileExist(BKP_LAST_CONF)) {
    if (!korr::core::CreateNewFile(BKP_LAST_CONF, "", 0644, true, true)) {
      UPDATE_LOG("Failed to stat file [%s], errno=[%d/%m]", BKP_LAST_CONF, errno);
      if (createdConf)
        unlink(BKP_REPO_CONF);
      return -1;
    }
    createdLast = true;
  }
  int repos = HighestSection(BKP_REPO_CONF, "repo_");
  int tasks = HighestSection(BKP_REPO_CONF, "task_");
  int result = repos < 0 || tasks < 0 ? -1 : 0;
  bool anyConverted = false;
  for (const Legacy &legacy : kLegacy) {
    if (result < 0 && (repos < 0 || tasks < 0))
      break;
    if (!KLIBCFileExist(legacy.path))
      continue;
    if (BkpConfConvert(legacy.type, legacy.path, BKP_REPO_CONF, BKP_LAST_CONF, &repos, &tasks) != 0)
      result = -1;
    else
      anyConverted = true;
  }
  if (!anyConverted) {
    // The results file first: a settings file left behind still shows
    // that a removal was under way.
    if (createdLast)
      unlink(BKP_LAST_CONF);
    if (createdConf)
      unlink(BKP_REPO_CONF);
  }
  return result;
}

int UpdateNetBkpRepoMerge(void) {
  if (gConvertedThisRun) {
    gConvertedThisRun = false;
    return 0;
  }
  if (!KLIBCFileExist(kMovedNetConf))
    return 0;
  bool failed = false, wrongMerge = false;
  List sections;
  if (!sections || KLIBCFileEnumSection(kMovedNetConf, sections.addr()) < 0) {
    UPDATE_LOG("Failed to Enum Network Backup Section");
    failed = true;
  }
  std::vector<Hash> held;
  for (int i = 0; !failed && KLIBCSzListGet(sections.get(), i) != nullptr; ++i) {
    const char *name = KLIBCSzListGet(sections.get(), i);
    Hash old, repo, task, last;
    if (!old || !repo || !task || !last) {
      UPDATE_LOG("Failed to KLIBCSzHashAlloc, errno=0X%X", KLIBC_ERR_OUT_OF_MEMORY);
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      failed = true;
      break;
    }
    if (KLIBCFileGetSection(kMovedNetConf, name, old.addr()) <= 0) {
      UPDATE_LOG("Failed to [%s] Section of [Network]", name);
      continue;
    }
    const int converted = SectionConvert("Network", name, old, repo, task, last);
    if (converted < 0) {
      failed = true;
      break;
    }
    if (converted == 0)
      continue;
    size_t match = 0;
    while (match < held.size() && !NetAddressMatches(held[match].get(), repo.get(), false))
      ++match;
    if (match == held.size()) {
      held.push_back(std::move(repo));
      continue;
    }
    if (Is(held[match].get(), "remote_ip", kEmptyQuoted) &&
        Is(repo.get(), "remote_ip", kEmptyQuoted) &&
        !Equal("remote_addr", held[match].get(), repo.get())) {
      UPDATE_LOG("Fail to merge backup destination [%s] and [%s] of Network Backup correctly",
                 Value(held[match].get(), "remote_addr"), Value(repo.get(), "remote_addr"));
      wrongMerge = true;
    }
    if (!TakeLongerAddresses(held[match].addr(), repo.get())) {
      failed = true;
      break;
    }
  }
  if (wrongMerge && KLIBCExec(kMergeNotify, "@administrators", "kxmnotify:system_event",
                              kMergeNotice, nullptr) < 0)
    UPDATE_LOG("Fail to exec /usr/korr/bin/korrkxmnotify");
  if (failed) {
    UPDATE_LOG("Fail to CheckNetBackupRepoMerge()");
    return -1;
  }
  if (!wrongMerge)
    UPDATE_LOG("Success to check merged backup destination of network backup");
  return 0;
}

}  // extern "C"
