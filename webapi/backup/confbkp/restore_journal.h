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
// An entry names its object so that no other can take its place: the key
// the restore finds it by (a uid, a gid, an upper-cased share name) and
// what that object is called or where it lies (the user's or group's name,
// the share's folder). An object of that key that is now another one (an
// account made since with the same uid, a share of that name in another
// folder) is not finished: the restore treats it as any object that was on
// the unit, and logs it.
//
// An object is entered before the write that makes it, and each entry is
// on disk (written to a temporary, synced, renamed) before the call
// returns, so no object a cut-off run made is missing from the journal. An
// entry whose object was never made does no harm: the next run makes the
// object as it would anyway.
//
// The journal is root's, mode 0600. A file in its place that is anything
// else, or a journal of an older layout (whose entries do not name their
// objects), is not trusted: it is logged and replaced by an empty journal.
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

  // An object: its key (a uid, a gid or an upper-cased share name) and
  // what tells it from another object of that key (the user's or group's
  // name, the share's folder).
  struct Object {
    std::string key;
    std::string identity;
  };

  // True when the unit's object of this key, which now has this identity,
  // is the one a run of this backup made. An entry of the key whose
  // identity differs is logged and answers false.
  static bool Has(Kind kind, const std::string &key, const std::string &identity);
  // Enters objects about to be made; false (logged) when the journal cannot
  // be written, and then the objects must not be made.
  static bool Add(Kind kind, const std::vector<Object> &objects);
};

// Removes the temporary copies ("<file>.XXXXXX" beside a file) that the
// rewrites of a cut-off restore left in the folders a restore writes
// ("/etc", "/usr/korr/etc", "/run/korrservice" and a few more). Called when a restore
// starts and when it ends (a copy of a file that did not exist yet goes once
// the run has made the file).
void RemoveCutOffTemporaries();

}  // namespace KORR::Backup

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_RESTORE_JOURNAL_H
