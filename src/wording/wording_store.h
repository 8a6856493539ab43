#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wording/modes.h"
#include "wording/replacements.h"
#include "wording/spacing.h"
#include "wording/vocabulary.h"

namespace tovira::wording {

inline constexpr const char* VOCABULARY_FILE = "vocabulary.txt";
inline constexpr const char* REPLACEMENTS_FILE = "replacements.txt";
inline constexpr const char* MODES_FILE = "modes.json";

// What the wording files make of one dictation into one application. Made at the press, used by
// every request and text of that dictation. The default is a dictation without any of it.
struct DictationWording {
  std::string mode;         // the mode that applied; empty: none
  std::string prompt;       // the vocabulary as the recogniser's prompt; empty: none
  std::string refine_note;  // lines for the refinement's user message; empty: none
  std::optional<bool> refine;
  std::optional<std::string> language;
  std::optional<std::string> engine;
  bool spoken_punctuation = false;
  std::vector<Replacement> replacements;
  std::string before;
  std::string after;
  bool spacing = true;

  // A dictated text with its spoken punctuation (in `language`'s table, when on) and then the
  // replacements carried out. Replacements come last, so that what they put in stays as written.
  [[nodiscard]] std::string rewrite(std::string_view text, std::string_view language) const;

  // What goes around `text` pasted into `application` at `now`: the mode's before and after, and
  // the space between dictations unless the mode puts its own text first or turns it off.
  [[nodiscard]] Framing framing(const std::optional<LastPaste>& last, std::string_view application,
                                std::string_view text, double now) const;
};

// The wording files of one folder ($XDG_CONFIG_HOME/Tovira). Each is read again when its time
// stamp or size changes, so a hand edit or the settings window's save applies at the next
// dictation. A file's problems go to the log once per version of it. Safe from any thread.
class WordingStore {
 public:
  explicit WordingStore(std::filesystem::path folder);

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  // The wording of a dictation into `application`, the files read again where they changed.
  DictationWording for_application(std::string_view application);
  // The problems of the files as last read, one message each (file and line, or mode).
  std::vector<std::string> problems();
  // Those of one file (VOCABULARY_FILE, REPLACEMENTS_FILE or MODES_FILE).
  std::vector<std::string> problems(std::string_view file);

 private:
  struct Stamp {
    std::filesystem::file_time_type time{};
    std::uintmax_t size = 0;
    bool present = false;
    bool operator==(const Stamp&) const = default;
  };
  struct Tracked {
    std::optional<Stamp> stamp;  // nothing: never read
    std::vector<std::string> problems;
  };

  void refresh();
  // Whether the file changed since it was last read; `tracked` then has its new stamp.
  static bool changed(const std::filesystem::path& file, Tracked& tracked);
  // Logs the problems of a file's new version and keeps them for problems().
  static void report(Tracked& tracked, std::vector<std::string> problems);

  std::filesystem::path folder_;
  std::mutex mutex_;
  Tracked vocabulary_file_, replacements_file_, modes_file_;  // under mutex_
  std::vector<std::string> terms_;                            // under mutex_
  std::vector<Replacement> replacements_;                     // under mutex_
  ModeFile modes_;                                            // under mutex_
};

}  // namespace tovira::wording
