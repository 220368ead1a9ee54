// Checks the platform stand-ins make before they write a text into one of
// their line-based files.
#ifndef KORR_PLATFORM_TEXT_CHECK_H
#define KORR_PLATFORM_TEXT_CHECK_H

namespace korr::platform {

// True when the text stays one quoted value of a key="value" line: no byte
// below 0x20 nor 0x7F, no '"' and no '\'.
bool QuotedTextValid(const char *text);

}  // namespace korr::platform

#endif  // KORR_PLATFORM_TEXT_CHECK_H
