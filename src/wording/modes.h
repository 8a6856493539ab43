#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovira::wording {

// One mode of modes.json: what changes for the applications it names. A member left out leaves
// that part as it is without a mode.
struct Mode {
  std::string name;
  std::vector<std::string> apps;  // front-application names, matched whole, case-insensitively
  std::optional<bool> refine;
  std::string style;  // appended to the refinement's user message; empty: none
  std::optional<std::string> language;
  std::optional<std::string> engine;  // "service" or "local"
  std::optional<bool> spoken_punctuation;
  std::string before;           // put before the dictated text
  std::string after;            // put after it
  std::optional<bool> spacing;  // the space between dictations; false turns it off
};

// modes.json as a whole: the modes and the defaults outside any mode.
struct ModeFile {
  std::vector<Mode> modes;
  bool spoken_punctuation = false;  // without a mode; off unless the file turns it on
  bool spacing = true;
};

// What parsing modes.json gave: nothing when the file does not parse as a whole (the modes in
// force stay), else the modes, with a message for each mode that was skipped.
struct ModesParse {
  std::optional<ModeFile> file;
  std::string error;                  // why the file did not parse
  std::vector<std::string> problems;  // "mode 2 (\"Chat\"): ..."
};

ModesParse parse_modes(const std::string& json_text);

// The first mode naming the application; nothing when none does (or there is no name).
const Mode* match_mode(const std::vector<Mode>& modes, std::string_view application);

}  // namespace tovira::wording
