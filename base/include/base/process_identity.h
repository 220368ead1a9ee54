// Telling a recorded process from a later one that took its pid.
//
// A pid alone names a process only while it runs: once it has ended the
// kernel hands the number to the next process that starts, and with a small
// pid_max that happens soon. A record of a process therefore keeps its start
// time too (clock ticks after boot, field 22 of /proc/PID/stat, fixed for
// the process's life), read right after the process was started; the pair
// names exactly one process. A process that has ended runs nothing, also
// while its parent has not reaped it (a zombie still answers kill(pid, 0)).
#ifndef KORR_BASE_PROCESS_IDENTITY_H
#define KORR_BASE_PROCESS_IDENTITY_H

#include <sys/types.h>

#include <ctime>
#include <string>

namespace korr::io {

// The start of process `pid` as decimal text (also of a zombie); "" when
// there is no such process.
std::string ProcessStart(pid_t pid);

// True while `pid` runs: it exists and has not ended (no zombie).
bool ProcessRuns(pid_t pid);

// True while the process recorded as `pid` and `start` runs: `pid` runs and
// has that start. An empty `start` (the process had gone when it was to be
// recorded) matches no process.
bool IsRecordedProcess(pid_t pid, const std::string &start);

// The wall-clock second process `pid` started (its start after boot plus
// the boot time); -1 when either cannot be read.
time_t ProcessStartedAt(pid_t pid);

// For a record that names its process by pid alone (one written before
// starts were kept): true while `pid` runs and may be the process the record
// names. The process is started before its record is written, so one that
// started after the record at `record_path` was last written took the number
// later (a pid used again, or a boot since); a second of slack covers the
// boot time's rounding. When either time cannot be read, a running process
// counts.
bool MayBeRecordedProcess(pid_t pid, const std::string &record_path);

}  // namespace korr::io

#endif  // KORR_BASE_PROCESS_IDENTITY_H
