#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wording/modes.h"

namespace tovira::wording {

// What the settings window edits of the wording files, and the files it writes back. The files
// stay the user's: a comment, a blank line or a line that was skipped keeps its place, and a
// mode's members the editor does not know stay in the JSON.

// The terms of vocabulary.txt, one a line in the file's order (a term said twice shows twice).
std::vector<std::string> vocabulary_lines(const std::string& text);

// One line of replacements.txt as the editor shows it: the written side as the file writes it
// ("\n" for a line break).
struct ReplacementLine {
  std::string spoken;
  std::string written;
  bool operator==(const ReplacementLine&) const = default;
};
std::vector<ReplacementLine> replacement_lines(const std::string& text);

// What the editor's rows make of the file: its text, or the first row that cannot be written,
// named by its 1-based row ("row 3: ...").
struct EditedFile {
  std::optional<std::string> text;
  std::string refusal;
};
EditedFile edited_vocabulary(const std::string& original, const std::vector<std::string>& terms);
EditedFile edited_replacements(const std::string& original,
                               const std::vector<ReplacementLine>& rows);

// A mode as the editor's fields show it. Absent members are empty or nothing.
struct ModeForm {
  std::string name;
  std::vector<std::string> apps;
  std::optional<bool> refine;
  std::string style;
  std::string language;  // empty: the general setting
  std::string engine;    // empty, "service" or "local"
  std::optional<bool> spoken_punctuation;
  std::string before;
  std::string after;
  std::optional<bool> spacing;
  bool operator==(const ModeForm&) const = default;
};

// modes.json opened for editing: its modes as forms, with what they were when opened, so that a
// member no field changed is written back exactly as it was.
struct ModesDraft {
  struct Entry {
    std::string original;  // the mode's JSON as it was ("{}" for a new one)
    ModeForm opened;
    ModeForm form;
  };
  std::string root;  // the file's JSON without its modes, as it was
  std::vector<Entry> modes;
  bool spoken_punctuation = false;
  bool spacing = true;
};

// modes.json for editing: nothing (and why) when it does not parse as a whole; an empty text
// gives no modes.
std::optional<ModesDraft> open_modes(const std::string& text, std::string& error);
// The JSON text of the draft, or the first mode that cannot be written ("mode 2: ...").
EditedFile edited_modes(const ModesDraft& draft);

// A text with "\n", "\t" and "\\" for its line breaks, tabs and backslashes, for a field of one
// line; and back.
std::string escaped_field(const std::string& text);
std::string unescaped_field(const std::string& field);

}  // namespace tovira::wording
