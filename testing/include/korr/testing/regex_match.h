// Whole-text regular expression matches for test checks. std::regex is
// compiled once here, in the test library, instead of in every test file that
// checks a text against a pattern (it is one of the costliest headers to
// compile).
#pragma once

#include <string>

namespace korr::testing {

// Whether all of `text` matches `pattern` (ECMAScript syntax, as
// std::regex_match with a default std::regex). A bad pattern throws
// std::regex_error.
bool RegexMatch(const std::string &text, const std::string &pattern);

}  // namespace korr::testing
