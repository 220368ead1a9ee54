// smb.conf generation from the share database, and the reserved sections.
//
// The dump rewrites "/usr/korr/etc/smb.conf" through the SDK's one commit
// step: a temporary copy beside the file, synced, with the file's owner and
// mode, renamed over it. A failure anywhere leaves smb.conf as it was and no
// temporary behind. A record that cannot be written as the lines it means
// (a control character in a value, a name that breaks the header) fails
// the dump rather than reach the file.
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "file_rewrite.h"
#include "korr/bdb.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/share.h"
#include "korr/szhash.h"
#include "korr/szlist.h"
#include "share_internal.h"

namespace {

using korr::accounts::HashPtr;
using korr::accounts::ListPtr;
using korr::accounts::Refill;
using korr::accounts::SharePtr;
using korr::core::Guarded;

constexpr int kListSize = 1024;

const char *YesNo(bool on) {
  return on ? "yes" : "no";
}

// "nobody,<list>,nobody", or "nobody,nobody" for an empty list.
void AppendFramedList(std::string *out, const char *key, std::string_view list) {
  out->append("\t").append(key).append("=nobody,");
  if (!list.empty())
    out->append(list).append(",");
  out->append("nobody\n");
}

void AppendFlag(std::string *out, const char *key, bool on) {
  out->append("\t").append(key).append("=").append(YesNo(on)).append("\n");
}

// The section of one share, in the fixed line order.
void FormatShareSection(const KORRSHARE &share, std::string_view valid_users, std::string *out) {
  uint32_t status = share.status;
  out->append("[").append(share.szName).append("]\n");
  if (status & KORR_SHARE_FORBIDDEN) {
    AppendFramedList(out, "forbidden", share.szInvalidUsers);
    out->append("\tinvalid users=nobody,@users,nobody\n");
  } else {
    AppendFramedList(out, "invalid users", share.szInvalidUsers);
  }
  AppendFramedList(out, "valid users", valid_users);
  out->append("\tcomment=\"").append(share.szComment).append("\"\n");
  out->append("\tpath=").append(share.szPath).append("\n");
  out->append("\tguest ok=yes\n");
  bool browseable = share.blBrowseable != 0;
  if (!(status & KORR_SHARE_ENCRYPTION)) {
    AppendFlag(out, "browseable", browseable);
  } else {
    bool locked = status & KORR_SHARE_ENC_LOCKED;
    if (locked) {
      out->append("\tbrowseable=no\n");
      out->append("\tencryption=").append(browseable ? "show" : "no").append("\n");
    } else {
      AppendFlag(out, "browseable", browseable);
      out->append("\tencryption=").append(browseable ? "yes" : "hide").append("\n");
    }
    if (status & KORR_SHARE_AUTODECRYPT)
      out->append("\tautodecrypt=yes\n");
    out->append(share.keyLength == 16 ? "\tlenEncKey=16\n" : "\tlenEncKey=32\n");
  }
  AppendFlag(out, "fileindex", status & KORR_SHARE_FILEINDEX);
  AppendFlag(out, "mediaindex", status & KORR_SHARE_MEDIAINDEX);
  AppendFlag(out, "edit korracl", status & KORR_SHARE_ACL);
  AppendFlag(out, "win share", status & KORR_SHARE_WIN);
  AppendFlag(out, "skip smb perm", status & KORR_SHARE_SKIP_SMB_PERM);
  AppendFlag(out, "enable recycle bin", status & KORR_SHARE_RECYCLE);
  AppendFlag(out, "recycle bin admin only", status & KORR_SHARE_RECYCLE_ADMIN_ONLY);
  AppendFlag(out, "hide unreadable", status & KORR_SHARE_HIDE_UNREADABLE);
  AppendFlag(out, "ftp disable list", share.ftpFlags & KORR_SHARE_FTP_DISABLE_LIST);
  AppendFlag(out, "ftp disable modify", share.ftpFlags & KORR_SHARE_FTP_DISABLE_MODIFY);
  AppendFlag(out, "ftp disable download", share.ftpFlags & KORR_SHARE_FTP_DISABLE_DOWNLOAD);
  AppendFramedList(out, "read list", share.szReadList);
  AppendFramedList(out, "write list", share.szWriteList);
  out->append("\twriteable=yes\n");
}

// Splits on commas, drops empty items, deduplicates through hash keys and writes the result back
// in place. Order follows KLIBCSzHashEnumKey, not the input. The result is never longer than the
// input, so the memcpy fits: "a,,b,a" holds two keys, a and b.
int RemoveDuplicates(char *list) {
  if (list == nullptr) {
    syslog(LOG_ERR, "%s:%d szUserList is NULL!!\n", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // An empty list is left as it is and counts as success.
  if (list[0] == '\0')
    return 0;
  ListPtr items(KLIBCSzListAlloc(kListSize));
  HashPtr seen(KLIBCSzHashAlloc(kListSize));
  ListPtr keys(KLIBCSzListAlloc(kListSize));
  if (!items || !seen || !keys) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  if (Refill(items, [&](KLIBSZLIST **raw) { return KLIBCStrSep(list, ",", raw); }) < 0)
    return -1;
  for (int i = 0; i < items->count; ++i) {
    const char *item = items->items[i];
    if (item[0] == '\0')
      continue;
    if (Refill(seen, [&](KLIBSZHASH **raw) { return KLIBCSzHashSetValue(raw, item, ""); }) < 0)
      return -1;
  }
  if (Refill(keys, [&](KLIBSZLIST **raw) { return KLIBCSzHashEnumKey(seen.get(), raw); }) < 0)
    return -1;
  std::string joined;
  for (int i = 0; i < keys->count; ++i) {
    if (i > 0)
      joined += ',';
    joined += keys->items[i];
  }
  memcpy(list, joined.c_str(), joined.size() + 1);
  return 0;
}

// Copies the reserved sections of the current smb.conf into the new one.
bool DumpReservedSections(korr::core::FileRewrite *rewrite) {
  ListPtr sections(KLIBCSzListAlloc(kListSize));
  if (!sections) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return false;
  }
  int count =
      Refill(sections, [](KLIBSZLIST **raw) { return KLIBCFileEnumSection(KORR_SMB_CONF, raw); });
  // A file with no sections at all sets KLIBC_ERR_SECTION_NOT_FOUND and fails the dump.
  if (count <= 0) {
    if (count == 0)
      KLIBC_ERR(KLIBC_ERR_SECTION_NOT_FOUND);
    syslog(LOG_ERR, "%s:%d KLIBCFileEnumSection failed! [%s][0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, KORR_SMB_CONF, KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return false;
  }
  for (int i = 0; i < sections->count; ++i) {
    const char *name = sections->items[i];
    if (KORRShareSectionTypeGet(name) != 1)
      continue;
    HashPtr pairs(KLIBCSzHashAlloc(kListSize));
    if (!pairs) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return false;
    }
    if (Refill(pairs, [&](KLIBSZHASH **raw) {
          return KLIBCFileGetSection(KORR_SMB_CONF, name, raw);
        }) < 0) {
      syslog(LOG_ERR, "%s:%d Failed to get section on %s:[%s][0x%04X %s:%d]", KLIBC_SOURCE_FILE,
             __LINE__, KORR_SMB_CONF, name, KLIBCErrGet(), KLIBCErrorGetFile(),
             KLIBCErrorGetLine());
      return false;
    }
    std::string text = std::string("[") + name + "]\n";
    // Walks the raw slots; empty slots have a null key and are skipped.
    for (int slot = 0; slot < pairs->slots; ++slot) {
      const KLIBSZHASH_SLOT &pair = pairs->table[slot];
      if (pair.key != nullptr)
        text += korr::core::FormatPair("\t%s = %s\n", pair.key, pair.value);
    }
    if (!rewrite->Write(text)) {
      syslog(LOG_ERR, "%s:%d Failed to add section on %s:[%s][0x%04X %s:%d]", KLIBC_SOURCE_FILE,
             __LINE__, KORR_SMB_CONF, name, KLIBCErrGet(), KLIBCErrorGetFile(),
             KLIBCErrorGetLine());
      return false;
    }
  }
  return true;
}

// Writes the section of one database entry; false fails the dump.
bool DumpShareEntry(std::string_view key, const char *value, int value_size, std::string *buffer) {
  if (key.empty() || key[0] == '\0') {
    syslog(LOG_WARNING, "%s:%d KLIBCBdbCursorGet() get a NULL key!", KLIBC_SOURCE_FILE, __LINE__);
    return true;
  }
  if (key[0] == '#') {
    std::string rest(key.substr(1));
    rest = rest.c_str();  // the stored key ends with its NUL
    if (KORRShareSectionTypeGet(rest.c_str()) == 1)
      syslog(LOG_WARNING, "%s:%d Share DB has useless reserved section[%s]![0x%04X %s:%d]",
             KLIBC_SOURCE_FILE, __LINE__, rest.c_str(), KLIBCErrGet(), KLIBCErrorGetFile(),
             KLIBCErrorGetLine());
    return true;
  }
  KORRSHARE *raw = nullptr;
  if (value == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return false;
  }
  if (korr::accounts::UnpackShareValue(value, static_cast<size_t>(value_size), &raw) != 0) {
    syslog(LOG_ERR, "%s:%d KORRShareDBUnPack() failed!! korrerr=0x%04X", KLIBC_SOURCE_FILE,
           __LINE__, KLIBCErrGet());
    return false;
  }
  SharePtr share(raw);
  if (!korr::accounts::IsWritableShare(*share)) {
    syslog(LOG_ERR, "%s:%d share [%s] holds text that smb.conf cannot carry, refused",
           KLIBC_SOURCE_FILE, __LINE__,
           korr::accounts::IsPlainText(share->szName) ? share->szName : "(unprintable)");
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return false;
  }
  std::string_view read_list(share->szReadList), write_list(share->szWriteList);
  std::string users;
  users.reserve(read_list.size() + write_list.size() + 2);
  users.append(read_list);
  // The comma goes in only when both lists are non-empty: "a" and "" give "a", "a" and "b" give
  // "a,b".
  if (!read_list.empty() && !write_list.empty())
    users.append(",");
  users.append(write_list);
  // RemoveDuplicates rewrites the string's own buffer and may shorten it behind a NUL, so the size
  // is trimmed back to strlen next.
  if (RemoveDuplicates(users.data()) != 0) {
    syslog(LOG_ERR, "%s:%d RemoveSameUsers() failed! korrerr=0x%04X, szUserList=[%s]",
           KLIBC_SOURCE_FILE, __LINE__, KLIBCErrGet(), users.c_str());
    return false;
  }
  users.resize(strlen(users.c_str()));
  FormatShareSection(*share, users, buffer);
  return true;
}

// Writes one section per share record; true at the end of the records.
bool DumpShareSections(KORRSHAREDB *db, korr::core::FileRewrite *rewrite) {
  korr::accounts::DbBuffers buffers;
  std::string sections;
  for (int mode = KLIBC_BDB_CURSOR_FIRST;; mode = KLIBC_BDB_CURSOR_NEXT) {
    if (KLIBCBdbCursorSetType(db->pDb, mode) != 0) {
      syslog(LOG_ERR, "%s:%d KLIBCBdbCursorSetType() failed, korrerr=0x%04X", KLIBC_SOURCE_FILE,
             __LINE__, KLIBCErrGet());
      return false;
    }
    if (KLIBCBdbCursorGet(db->pDb, 0, &buffers.key, &buffers.key_size, &buffers.value,
                          &buffers.value_size) != 0)
      return KLIBCErrGet() == KLIBC_ERR_DB_END && rewrite->Write(sections);
    std::string_view key(buffers.key == nullptr ? "" : buffers.key,
                         buffers.key == nullptr ? 0 : static_cast<size_t>(buffers.key_size));
    if (!DumpShareEntry(key, buffers.value, buffers.value_size, &sections)) {
      // The logged name stops at the stored key's first NUL and is replaced when unprintable.
      std::string name(key.substr(0, key.find('\0')));
      syslog(LOG_ERR, "%s:%d GeneralSectionDump() failed!! key=%s, korrerr=0x%04X",
             KLIBC_SOURCE_FILE, __LINE__,
             korr::accounts::IsPlainText(name) ? name.c_str() : "(unprintable)", KLIBCErrGet());
      return false;
    }
    // Hand the stream large blocks.
    if (sections.size() >= 64 * 1024) {
      if (!rewrite->Write(sections))
        return false;
      sections.clear();
    }
  }
}

// Reserved sections are read from the current smb.conf and written before the share sections, so
// they carry over into the new file. Every failure returns before Commit.
int DumpSmbConf(KORRSHAREDB *db) {
  if (db == nullptr || db->pDb == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  korr::core::FilePtr source = korr::core::OpenForReading(KORR_SMB_CONF);
  if (!source) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  korr::core::FileRewrite rewrite(KORR_SMB_CONF);
  if (!rewrite.Begin(std::move(source)))
    return -1;
  if (!DumpReservedSections(&rewrite)) {
    syslog(LOG_ERR, "%s:%d Failed to ReservedSectionDump.[0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return -1;
  }
  if (!DumpShareSections(db, &rewrite))
    return -1;
  if (!rewrite.Commit()) {
    syslog(LOG_ERR, "%s:%d fflush failed!! errno=%d/%m", KLIBC_SOURCE_FILE, __LINE__, errno);
    return -1;
  }
  return 0;
}

// Null or non-reserved names are skipped with a warning; the first failed removal returns -1 and
// earlier removals stay done. The result is the sum of the per-name removal counts.
int RemoveReservedSections(const char **names, int count) {
  if (names == nullptr || count <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int removed = 0;
  for (int i = 0; i < count; ++i) {
    const char *name = names[i];
    if (name == nullptr || KORRShareSectionTypeGet(name) != 1) {
      syslog(LOG_WARNING, "%s:%d [%s] is not a reserved section", KLIBC_SOURCE_FILE, __LINE__,
             name == nullptr ? "(null)" : name);
      continue;
    }
    int result = KLIBCFileRemoveSection(KORR_SMB_CONF, name);
    if (result < 0) {
      syslog(LOG_ERR, "%s:%d Failed to KLIBCFileRemoveSection.[%s][%s][0x%04X %s:%d]",
             KLIBC_SOURCE_FILE, __LINE__, KORR_SMB_CONF, name, KLIBCErrGet(), KLIBCErrorGetFile(),
             KLIBCErrorGetLine());
      return -1;
    }
    removed += result;
  }
  return removed;
}

}  // namespace

extern "C" {

int KORRShareDBDump(KORRSHAREDB *pDb) {
  return Guarded(-1, [&] { return DumpSmbConf(pDb); });
}

int RemoveSameUsers(char *szUserList) {
  return Guarded(-1, [&] { return RemoveDuplicates(szUserList); });
}

int KORRShareRSectionRemove(const char **rgszNames, int count) {
  return Guarded(-1, [&] { return RemoveReservedSections(rgszNames, count); });
}

}  // extern "C"
