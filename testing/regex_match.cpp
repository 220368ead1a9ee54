/*
 * Tells whether all of a text, not just part of it, matches an ECMAScript regular expression
 * pattern.
 */
#include "korr/testing/regex_match.h"

#include <regex>

namespace korr::testing {

bool RegexMatch(const std::string &text, const std::string &pattern) {
  // The pattern is compiled on every call, and a malformed pattern throws std::regex_error.
  return std::regex_match(text, std::regex(pattern));
}

}  // namespace korr::testing
