// Helpers shared by the Wi-Fi sources of libkorrusbmodem (not exported API).
#ifndef KORR_USBMODEM_WIRELESS_INTERNAL_H
#define KORR_USBMODEM_WIRELESS_INTERNAL_H

#include <string>
#include <string_view>
#include <vector>

#include "korr/wireless.h"

namespace korr::wireless {

inline constexpr char kWirelessSource[] = "wireless.c";
inline constexpr char kProfileFile[] = "/usr/korr/etc/wireless.conf";
inline constexpr char kSupplicantFile[] = "/usr/korr/etc/wpa_supplicant.conf";
inline constexpr char kApFile[] = "/usr/korr/etc/wireless_ap.conf";
inline constexpr char kInfoFile[] = "/tmp/wireless.info";
// The format of a key line in a section of the settings files.
inline constexpr char kLineFormat[] = "\t%s=%s\n";

// A value that would break a line of a settings file: CR or LF.
bool BreaksLine(std::string_view value);
// A value that a settings file line cannot give back: its reader trims
// blanks and tabs at the ends and one pair of enclosing double quotes.
bool LosesItsEnds(std::string_view value);

// Creates the file empty with mode 0600 when it is missing, never through a
// link: true when it exists as a regular file afterwards.
bool CreateKeyFile(const char *path);

// Copies a NUL-ended text into a field, cut to its size.
void CopyField(char *field, size_t size, const char *value);
template <size_t N>
void CopyField(char (&field)[N], const char *value) {
  CopyField(field, N, value);
}

// Writes the supplicant file for the profile: 0, or -1 after a log line.
int WriteSupplicantConf(const KORR_WIRELESS_CONF *conf);

// Runs argv[0] with the vector, standard input from /dev/null; with output,
// standard output (and error) collected there, else discarded. The exit
// status, 127 when the program could not be started, -1 when no child ran
// or it died by a signal.
int RunProgram(const std::vector<std::string> &argv, std::string *output);

// Creates a marker file only when it does not exist: false when it does
// (or cannot be made).
bool CreateMarker(const char *path);

}  // namespace korr::wireless

#endif  // KORR_USBMODEM_WIRELESS_INTERNAL_H
