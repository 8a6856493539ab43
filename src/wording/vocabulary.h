#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "wording/wording_file.h"

namespace tovira::wording {

// The most characters (code points) of a vocabulary prompt: the service reads no more than a few
// hundred tokens of a prompt, and the vocabulary must leave room for what the preview adds.
inline constexpr std::size_t VOCABULARY_PROMPT_MAX_CHARS = 600;
// A vocabulary line longer than this is not a word or a phrase.
inline constexpr std::size_t MAX_TERM_CHARS = 80;
// The refinement takes a longer list than the recogniser.
inline constexpr std::size_t REFINE_SPELLINGS_MAX_CHARS = 2000;

struct Vocabulary {
  std::vector<std::string> terms;  // in the file's order: the last line was added last
  std::vector<LineProblem> problems;
};

// vocabulary.txt: one word or phrase a line; blank lines and lines starting with '#' are skipped.
// A term said twice counts once, at its last place.
Vocabulary parse_vocabulary(const std::string& text);

// The terms as a comma-separated list of spelling hints within `max_chars`. When they do not all
// fit, the most recently added come first and the oldest are left out.
std::string vocabulary_prompt(const std::vector<std::string>& terms,
                              std::size_t max_chars = VOCABULARY_PROMPT_MAX_CHARS);

// The line the refinement's user message gains: empty without terms.
std::string preferred_spellings_line(const std::vector<std::string>& terms);

}  // namespace tovira::wording
