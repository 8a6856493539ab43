#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wording/wording_file.h"

namespace tovira::wording {

struct Replacement {
  std::string spoken;   // matched as whole words, case-insensitively
  std::string written;  // put in as written, "\n" and "\t" already turned into their characters
};

struct Replacements {
  std::vector<Replacement> rules;
  std::vector<LineProblem> problems;
};

// replacements.txt: lines "spoken => written"; blank lines and lines starting with '#' skipped.
Replacements parse_replacements(const std::string& text);

// The text with every replacement applied, left to right. A match starts and ends at a word's
// edge (never inside another word), white space inside the spoken side matches any run of white
// space, the longest spoken side wins, and what was put in is not matched again.
std::string apply_replacements(std::string_view text, const std::vector<Replacement>& rules);

}  // namespace tovira::wording
