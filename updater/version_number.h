// Numbers of version files, read the same way by the upgrade's checks and
// the configuration update engine.
#ifndef UPDATER_VERSION_NUMBER_H
#define UPDATER_VERSION_NUMBER_H

// The decimal number `text`, the value of `key` in the version file `path`,
// into *value when it lies within [minimum, maximum]. Blanks before it and
// text after its digits are ignored and a text without digits reads as 0, as
// version files have always been read; a number out of range is refused
// (logged) rather than wrapped.
bool UpdtVersionNumber(const char *path, const char *key, const char *text, long long minimum,
                       long long maximum, long long *value);

#endif  // UPDATER_VERSION_NUMBER_H
