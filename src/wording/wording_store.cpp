/*
 * Keeps the parsed content of three wording files in memory and builds from it the settings for
 * one dictation. Each public query takes the mutex, lets refresh() reload the files whose stamp
 * differs from the remembered one, and then answers with copies. The wording handed out therefore
 * shares nothing with the store, and a later reload cannot alter a dictation under way.
 */
#include "wording/wording_store.h"

#include <system_error>
#include <utility>

#include "common/log.h"
#include "wording/spoken_punctuation.h"
#include "wording/wording_file.h"

namespace tovira::wording {

std::string DictationWording::rewrite(std::string_view text, std::string_view language) const {
  std::string out(text);
  if (spoken_punctuation) {
    out = apply_spoken_punctuation(out, language);
  }
  return apply_replacements(out, replacements);
}

// A non-empty `before` or a disabled `spacing` settles the matter before needs_leading_space is
// asked. The result starts with either the single space or the mode's own text, never both.
Framing DictationWording::framing(const std::optional<LastPaste>& last,
                                  std::string_view application, std::string_view text,
                                  double now) const {
  const bool space = before.empty() && spacing && needs_leading_space(last, application, text, now);
  if (space) {
    log_line("[Spacing] A space goes first: the last paste here ended a sentence");
  }
  return Framing{space ? std::string(1, ' ') : before, after};
}

WordingStore::WordingStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

// The first call for a file returns true, since no stamp is held yet. An absent file leaves time
// and size at their defaults, so it counts as a change once when it disappears and then compares
// equal until it returns.
bool WordingStore::changed(const std::filesystem::path& file, Tracked& tracked) {
  Stamp stamp;
  std::error_code ec;
  stamp.present = std::filesystem::exists(file, ec);
  if (stamp.present) {
    stamp.time = std::filesystem::last_write_time(file, ec);
    stamp.size = std::filesystem::file_size(file, ec);
  }
  if (tracked.stamp && *tracked.stamp == stamp) {
    return false;
  }
  // Stored before the caller has read the file, so a refused version is not read and logged again
  // at each query; it is retried when its time, size or presence changes.
  tracked.stamp = stamp;
  return true;
}

void WordingStore::report(Tracked& tracked, std::vector<std::string> problems) {
  for (const std::string& problem : problems) {
    log_line("[Wording] " + problem);
  }
  tracked.problems = std::move(problems);
}

// Expects mutex_ to be held by the caller. The three files are handled independently, so a refusal
// in one does not stop the others from loading.
void WordingStore::refresh() {
  const std::filesystem::path vocabulary_path = folder_ / VOCABULARY_FILE;
  if (changed(vocabulary_path, vocabulary_file_)) {
    const FileText file = read_wording_file(vocabulary_path);
    std::vector<std::string> problems;
    // Emptied before the outcome is known: a refused or deleted vocabulary leaves no terms. The
    // replacements follow the same rule, while the modes below keep their earlier content on a
    // refusal.
    terms_.clear();
    if (file.refusal) {
      problems.push_back(*file.refusal);
    } else {
      Vocabulary vocabulary = parse_vocabulary(file.text);
      terms_ = std::move(vocabulary.terms);
      for (const LineProblem& problem : vocabulary.problems) {
        problems.push_back(describe(vocabulary_path, problem) + "; skipped");
      }
    }
    report(vocabulary_file_, std::move(problems));
  }

  const std::filesystem::path replacements_path = folder_ / REPLACEMENTS_FILE;
  if (changed(replacements_path, replacements_file_)) {
    const FileText file = read_wording_file(replacements_path);
    std::vector<std::string> problems;
    replacements_.clear();
    if (file.refusal) {
      problems.push_back(*file.refusal);
    } else {
      Replacements replacements = parse_replacements(file.text);
      replacements_ = std::move(replacements.rules);
      for (const LineProblem& problem : replacements.problems) {
        problems.push_back(describe(replacements_path, problem) + "; skipped");
      }
    }
    report(replacements_file_, std::move(problems));
  }

  const std::filesystem::path modes_path = folder_ / MODES_FILE;
  if (changed(modes_path, modes_file_)) {
    const FileText file = read_wording_file(modes_path);
    std::vector<std::string> problems;
    // Deleting the file drops the modes and restores the default switches. This is kept apart from
    // a refusal or a parse failure, where modes_ is left untouched so that a half-finished edit
    // does not disable modes that worked.
    if (!file.present) {
      modes_ = {};
    } else if (file.refusal) {
      problems.push_back(*file.refusal + "; the modes before it stay in force");
    } else {
      ModesParse parsed = parse_modes(file.text);
      if (!parsed.file) {
        problems.push_back(modes_path.string() + ": " + parsed.error +
                           "; the modes before it stay in force");
      } else {
        modes_ = std::move(*parsed.file);
        // Problems inside a file that parsed are reported, but the file still replaces the modes
        // held before.
        for (const std::string& problem : parsed.problems) {
          problems.push_back(modes_path.string() + ": " + problem);
        }
      }
    }
    report(modes_file_, std::move(problems));
  }
}

// One lock spans the reload and the copying, so terms, replacements and modes come from the same
// refresh. The file-wide switches are set first because a matching mode may override them.
DictationWording WordingStore::for_application(std::string_view application) {
  const std::lock_guard lock(mutex_);
  refresh();
  DictationWording wording;
  wording.prompt = vocabulary_prompt(terms_);
  wording.refine_note = preferred_spellings_line(terms_);
  wording.replacements = replacements_;
  wording.spoken_punctuation = modes_.spoken_punctuation;
  wording.spacing = modes_.spacing;
  if (const Mode* mode = match_mode(modes_.modes, application)) {
    wording.mode = mode->name;
    wording.refine = mode->refine;
    wording.language = mode->language;
    wording.engine = mode->engine;
    // A mode that says nothing inherits the file's value: with the file at true, an absent member
    // gives true and an explicit false gives false. `spacing` below works the same way.
    wording.spoken_punctuation = mode->spoken_punctuation.value_or(wording.spoken_punctuation);
    wording.before = mode->before;
    wording.after = mode->after;
    wording.spacing = mode->spacing.value_or(wording.spacing);
    if (!mode->style.empty()) {
      // The line break is added only after existing spellings, so a style on its own does not
      // start with an empty line.
      if (!wording.refine_note.empty()) {
        wording.refine_note += '\n';
      }
      wording.refine_note += "Style: " + mode->style;
    }
  }
  return wording;
}

// Refreshes first, so asking can itself reread files and write to the log. The order is fixed:
// vocabulary, replacements, modes.
std::vector<std::string> WordingStore::problems() {
  const std::lock_guard lock(mutex_);
  refresh();
  std::vector<std::string> all = vocabulary_file_.problems;
  all.insert(all.end(), replacements_file_.problems.begin(), replacements_file_.problems.end());
  all.insert(all.end(), modes_file_.problems.begin(), modes_file_.problems.end());
  return all;
}

std::vector<std::string> WordingStore::problems(std::string_view file) {
  const std::lock_guard lock(mutex_);
  refresh();
  if (file == VOCABULARY_FILE) {
    return vocabulary_file_.problems;
  }
  if (file == REPLACEMENTS_FILE) {
    return replacements_file_.problems;
  }
  // A name that is none of the three gives an empty list, the same answer as a file without
  // problems.
  return file == MODES_FILE ? modes_file_.problems : std::vector<std::string>{};
}

}  // namespace tovira::wording
