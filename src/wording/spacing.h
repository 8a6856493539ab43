#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovira::wording {

// Two dictations this close together into one application are read as one text.
inline constexpr double SPACING_WINDOW_SECONDS = 60.0;

// The last text pasted: where, when, and whether it ended a sentence.
struct LastPaste {
  std::string application;
  double at = 0.0;  // seconds since the epoch
  bool ended_sentence = false;
};

// What pasting `text` now leaves as the last paste.
LastPaste paste_record(std::string_view application, std::string_view text, double now);

// Whether `text`, about to be pasted into `application` at `now`, needs a space first: the last
// paste went into the same application less than a minute ago and ended a sentence, and the new
// text starts with a letter. A terminal never gets one (a space there is part of a command).
bool needs_leading_space(const std::optional<LastPaste>& last, std::string_view application,
                         std::string_view text, double now);

// What goes around a dictated text as it is pasted: a mode's text before and after it, or the space
// between two dictations. Decided once for a dictation, at its first paste, so that the text that
// later replaces a quick draft has the same around it.
struct Framing {
  std::string lead;
  std::string tail;
  [[nodiscard]] std::string around(std::string_view text) const {
    return lead + std::string(text) + tail;
  }
};

}  // namespace tovira::wording
