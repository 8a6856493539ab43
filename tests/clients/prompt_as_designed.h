#pragma once

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace tovira::testing {

// The refinement system prompt as designed, kept byte for byte in a data file of its own (no line
// feed after the last line): the prompt sent must be exactly this text, not whatever the
// implementation's constant happens to hold.
inline std::string prompt_as_designed() {
  std::ifstream in(REFINE_PROMPT_FILE, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + REFINE_PROMPT_FILE);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tovira::testing
