// The journal of a configuration restore: the accounts and shares that a
// restore of one backup made on this unit, kept on disk until a restore of
// that backup ends without a failure.
//
// A restore that was cut off (killed, the power lost) or that failed leaves
// its journal behind. The next restore of the same backup finishes what the
// journal names (passwords, members, quotas, limits, privileges, NFS rules,
// keys are written again) instead of skipping those objects as accounts and
// shares that were on the unit before; objects that were there before the
// first run are never in the journal and are treated as always. A restore
// of another backup starts a journal of its own in place of the old one.
//
// An object is entered before the write that makes it, and each entry is
// on disk (written to a temporary, synced, renamed) before the call
// returns, so no object a cut-off run made is missing from the journal. An
// entry whose object was never made does no harm: the next run makes the
// object as it would anyway.
//
// One journal is open per process, between Begin and End of a restore run;
// without one, Has answers false and Add does nothing, so the checks that
// run outside a restore behave as before.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_RESTORE_JOURNAL_H
#define KORR_WEBAPI_BACKUP_CONFBKP_RESTORE_JOURNAL_H

#include <string>
#include <vector>

namespace KORR::Backup {

class RestoreJournal {
 public:
  enum class Kind { kUser, kGroup, kShare };

  // Where the journal lives.
  static constexpr const char *kPath = "/usr/korr/etc/confbkp_restore.journal";

  // Opens the journal of a run restoring the backup of this folder (files
  // read as they were unpacked, before the run opens them): the entries
  // left by an earlier run of the same backup, or none. False (logged) when
  // the backup or the journal cannot be read; the run then goes on without.
  static bool Begin(const char *szBackupFolder);
  // Closes the journal. After a run without failure the entries of the
  // kinds it restored are dropped, and the file with the last of them.
  static void End(bool succeeded, const std::vector<Kind> &restored);

  // True when the object (a uid, a gid or an upper-cased share name) was
  // made by a run of this backup.
  static bool Has(Kind kind, const std::string &key);
  // Enters objects about to be made; false (logged) when the journal cannot
  // be written, and then the object must not be made.
  static bool Add(Kind kind, const std::vector<std::string> &keys);
};

// Removes the temporary copies ("<file>.XXXXXX" beside a file) that the
// rewrites of a cut-off restore left in the folders a restore writes
// ("/etc", "/usr/korr/etc", "/run/korrservice" and a few more). Called when a restore
// starts and when it ends (a copy of a file that did not exist yet goes once
// the run has made the file).
void RemoveCutOffTemporaries();

}  // namespace KORR::Backup

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_RESTORE_JOURNAL_H
