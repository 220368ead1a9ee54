// Configuration update engine.
//
// Stored settings are converted by small update routines kept in two tables:
// the configuration update table (rows tagged with the build that needs them)
// and the migration table (rows that run on every pass of their boot phase).
// ConfigUpdateTableRun walks a table in its own order and calls every row of
// the requested boot phase whose build is 0 or not below the build the unit
// had before the upgrade. A failing routine is logged and the walk goes on;
// nothing is undone. The caller learns only that at least one row failed.
//
// ConfigUpdateOriginGet reads that previous build from a version file and maps
// a boot-phase name to its event code. It refuses an unknown name, a missing
// build number and a build number of 0, so that a bad call runs nothing.
#ifndef UPDATER_CONFIG_UPDATE_H
#define UPDATER_CONFIG_UPDATE_H

#include <cstdint>

// Boot phases (events) a row belongs to.
enum : uint32_t {
  CONFIG_EVENT_BEFORE_NETWORK_START = 1,
  CONFIG_EVENT_BEFORE_SPACE_ASSEMBLE = 2,
  CONFIG_EVENT_BEFORE_KCEMD_START = 3,
  CONFIG_EVENT_BEFORE_SERVICE_START = 4,
  CONFIG_EVENT_ROOT_FS_READY = 5,
  CONFIG_EVENT_ALL = 6,  // every phase at once: the upgrade itself
};

// One row. A NULL routine ends a table (stored as build 0, event "all").
struct CONFIG_UPDATE_ITEM {
  uint32_t build;        // 0: runs on every pass of its event
  int (*routine)(void);  // a negative result is a failure
  uint32_t event;        // CONFIG_EVENT_*, 1 to 5
};

// The version the unit had before the upgrade, and the requested phase.
struct CONFIG_UPDATE_ORIGIN {
  int buildnumber;
  int smallfixnumber;  // -1 when the version file has none; only logged
  int event;
};

// The built-in tables, each ended by its NULL row.
extern const CONFIG_UPDATE_ITEM gConfigUpdateTable[];
extern const CONFIG_UPDATE_ITEM gMigrationTable[];

// 0, or -1 (nothing usable in *pOrigin).
int ConfigUpdateOriginGet(const char *szVersionFile, const char *szEvent,
                          CONFIG_UPDATE_ORIGIN *pOrigin);

// 0 when every routine that ran succeeded, -1 when at least one failed.
int ConfigUpdateTableRun(unsigned int previousBuild, int event, const CONFIG_UPDATE_ITEM *table);

// Removes the copies that rewrites cut off before their rename (a power cut
// during a boot phase) left beside the files the boot phases rewrite: only
// entries that the SDK's temporary-copy naming marks as such
// (korr::io::IsTemporaryCopy), each beside its file. A boot phase calls it
// when it starts and when it ends (a copy of a file that did not exist yet
// goes once the run has made the file).
void ConfigUpdateRemoveCutOffCopies(void);

#endif  // UPDATER_CONFIG_UPDATE_H
