/*
 * The SDK's byte scrambler: one keyed, byte-for-byte transform shared by the
 * database values (korr/bdb.h) and the settings secrets (korr/encoding.h).
 *
 * Its state is built once per process from two fixed constants: the key text
 * is the first 12 characters of crypt() of the phrase with the salt, a seed
 * is computed from the key, and the seed drives three 256-entry tables: a
 * permutation, its inverse, and a table that pairs the byte values two by
 * two. Each byte goes through the permutation, the pairing table and the
 * inverse, with two rolling offsets around the lookups: the byte's position
 * modulo 256, and the number of times that position has wrapped. Since the
 * middle table pairs values, applying the transform twice gives the input
 * back. None of the constants may ever change: files written by one build
 * are read by every other.
 */
#ifndef KORR_SDK_CORE_INTERNAL_SCRAMBLER_H
#define KORR_SDK_CORE_INTERNAL_SCRAMBLER_H

#include <cstddef>

namespace korr::scrambler {

// Builds the state (done on first use anyway).
void Init();
// Scrambles (or unscrambles) size bytes of in into out; in == out is allowed.
void Transform(const void *in, size_t size, void *out);
// The key text the state was built from (for tests).
const char *KeyText();

}  // namespace korr::scrambler

#endif  // KORR_SDK_CORE_INTERNAL_SCRAMBLER_H
