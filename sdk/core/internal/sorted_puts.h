/*
 * Bulk loading of a key/value database in key order.
 *
 * A B-tree takes records cheapest in key order: each page is filled once and
 * split at its end. Records that arrive in another order (the lines of an
 * account file) land on pages all over the file, and past the handle's
 * small page cache every insert reads and writes pages again, so a build
 * grows much faster than its input.
 *
 * Between BeginSortedPuts and EndSortedPuts, the plain puts of a handle
 * (KLIBCBdbSet, or put without flags on the handle's DB) are held in memory
 * and written in the tree's key order (bytes compared unsigned, a shorter
 * key before a longer one that it begins) when any other call reaches the
 * database (get, delete, a cursor step, sync, close) or at the end. Records
 * of one key keep their order, so the database ends holding exactly what
 * the same puts made one by one: the last value of a key, or every value in
 * order where duplicates are allowed. A put that fails while they are
 * written fails that later call (with the put's errno), and EndSortedPuts.
 */
#ifndef KORR_SDK_CORE_INTERNAL_SORTED_PUTS_H
#define KORR_SDK_CORE_INTERNAL_SORTED_PUTS_H

#include "korr/bdb.h"

namespace korr::bdb {

// False (0x0200 out of memory, 0x0D00 already begun); the handle then
// works as before.
bool BeginSortedPuts(KLIBCBDB *handle);
// Writes the held records and gives the handle back its own database;
// false (the code of a failed put, logged) when a put failed. Does nothing
// for a handle without sorted puts.
bool EndSortedPuts(KLIBCBDB *handle);

}  // namespace korr::bdb

#endif  // KORR_SDK_CORE_INTERNAL_SORTED_PUTS_H
