#include "wording/spoken_punctuation.h"

#include <array>
#include <optional>
#include <vector>

#include "common/text.h"

namespace tovira::wording {

namespace {

// In each table longer commands come first, so that "new paragraph" is never read as "new" and
// more, nor "punto y coma" as a full stop.
constexpr std::array<SpokenCommand, 9> ENGLISH = {{
    {"new paragraph", "\n\n", SpokenKind::LineBreak},
    {"new line", "\n", SpokenKind::LineBreak},
    {"question mark", "?", SpokenKind::Mark},
    {"full stop", ".", SpokenKind::Mark},
    {"open quote", "\"", SpokenKind::OpenQuote},
    {"close quote", "\"", SpokenKind::CloseQuote},
    {"scratch that", "", SpokenKind::Scratch},
    {"period", ".", SpokenKind::Mark},
    {"comma", ",", SpokenKind::Mark},
}};

constexpr std::array<SpokenCommand, 12> GERMAN = {{
    {"neuer absatz", "\n\n", SpokenKind::LineBreak},
    {"neue zeile", "\n", SpokenKind::LineBreak},
    {"anführungszeichen auf", "\u201E", SpokenKind::OpenQuote},
    {"anführungszeichen zu", "\u201C", SpokenKind::CloseQuote},
    {"streich das", "", SpokenKind::Scratch},
    {"fragezeichen", "?", SpokenKind::Mark},
    {"ausrufezeichen", "!", SpokenKind::Mark},
    {"doppelpunkt", ":", SpokenKind::Mark},
    {"semikolon", ";", SpokenKind::Mark},
    {"punkt", ".", SpokenKind::Mark},
    {"komma", ",", SpokenKind::Mark},
    {"strichpunkt", ";", SpokenKind::Mark},
}};

constexpr std::array<SpokenCommand, 14> FRENCH = {{
    {"point d'interrogation", "?", SpokenKind::Mark},
    {"point d'exclamation", "!", SpokenKind::Mark},
    {"ouvrez les guillemets", "\u00AB", SpokenKind::OpenQuote},
    {"fermez les guillemets", "\u00BB", SpokenKind::CloseQuote},
    {"nouveau paragraphe", "\n\n", SpokenKind::LineBreak},
    {"nouvelle ligne", "\n", SpokenKind::LineBreak},
    {"à la ligne", "\n", SpokenKind::LineBreak},
    {"point virgule", ";", SpokenKind::Mark},
    {"deux points", ":", SpokenKind::Mark},
    {"efface ça", "", SpokenKind::Scratch},
    {"point-virgule", ";", SpokenKind::Mark},
    {"deux-points", ":", SpokenKind::Mark},
    {"virgule", ",", SpokenKind::Mark},
    {"point", ".", SpokenKind::Mark},
}};

constexpr std::array<SpokenCommand, 11> SPANISH = {{
    {"signo de interrogación", "?", SpokenKind::Mark},
    {"signo de exclamación", "!", SpokenKind::Mark},
    {"punto y coma", ";", SpokenKind::Mark},
    {"nuevo párrafo", "\n\n", SpokenKind::LineBreak},
    {"nueva línea", "\n", SpokenKind::LineBreak},
    {"abrir comillas", "\"", SpokenKind::OpenQuote},
    {"cerrar comillas", "\"", SpokenKind::CloseQuote},
    {"dos puntos", ":", SpokenKind::Mark},
    {"borra eso", "", SpokenKind::Scratch},
    {"coma", ",", SpokenKind::Mark},
    {"punto", ".", SpokenKind::Mark},
}};

struct LanguageTable {
  std::string_view code;
  std::span<const SpokenCommand> commands;
};

constexpr std::array<LanguageTable, 4> TABLES = {{
    {"en", ENGLISH},
    {"de", GERMAN},
    {"fr", FRENCH},
    {"es", SPANISH},
}};

// The marks a model puts at a word's end, which a spoken mark takes the place of.
bool is_model_mark(char32_t c) {
  return c == U',' || c == U'.' || c == U'?' || c == U'!' || c == U';' || c == U':';
}

bool ends_sentence(char32_t c) {
  return c == U'.' || c == U'?' || c == U'!';
}

// The word without the punctuation at its edges, lower-cased.
std::u32string core_of(const std::u32string& word) {
  std::size_t first = 0;
  std::size_t last = word.size();
  while (first < last && !text::is_alnum(word[first])) {
    ++first;
  }
  while (last > first && !text::is_alnum(word[last - 1])) {
    --last;
  }
  std::u32string core;
  for (std::size_t i = first; i < last; ++i) {
    // A typographic apostrophe is the same word as a straight one ("d’interrogation").
    core += word[i] == U'\u2019' ? U'\'' : text::to_lower(word[i]);
  }
  return core;
}

// The command said at words[at...], with how many words it took.
std::optional<std::pair<const SpokenCommand*, std::size_t>> command_at(
    const std::vector<std::u32string>& cores, std::size_t at,
    std::span<const SpokenCommand> table) {
  for (const SpokenCommand& command : table) {
    const std::vector<std::string> parts = text::split_words(command.spoken);
    // An entry with no words would match everywhere and take nothing.
    if (parts.empty() || at + parts.size() > cores.size()) {
      continue;
    }
    bool same = true;
    for (std::size_t k = 0; k < parts.size() && same; ++k) {
      same = cores[at + k] == text::decode(parts[k]);
    }
    if (same) {
      return std::pair{&command, parts.size()};
    }
  }
  return std::nullopt;
}

void drop_trailing_spaces(std::u32string& out) {
  while (!out.empty() && out.back() == U' ') {
    out.pop_back();
  }
}

void drop_trailing_marks(std::u32string& out) {
  drop_trailing_spaces(out);
  while (!out.empty() && is_model_mark(out.back())) {
    out.pop_back();
  }
}

// Takes back the last sentence: what follows the last sentence end or line break before the end
// (a sentence end at the very end belongs to the sentence that goes).
void scratch_last_sentence(std::u32string& out) {
  drop_trailing_marks(out);
  std::size_t keep = out.size();
  while (keep > 0 && !ends_sentence(out[keep - 1]) && out[keep - 1] != U'\n') {
    --keep;
  }
  out.resize(keep);
}

}  // namespace

std::span<const SpokenCommand> spoken_commands(std::string_view language) {
  std::string code = text::to_lower(text::trim(language));
  // "de-AT" and "pt_BR" take their language's table.
  code = code.substr(0, code.find_first_of("-_"));
  if (code.empty() || code == "auto") {
    code = "en";
  }
  for (const LanguageTable& table : TABLES) {
    if (table.code == code) {
      return table.commands;
    }
  }
  return {};
}

std::vector<std::string_view> spoken_punctuation_languages() {
  std::vector<std::string_view> codes;
  codes.reserve(TABLES.size());
  for (const LanguageTable& table : TABLES) {
    codes.push_back(table.code);
  }
  return codes;
}

std::string apply_spoken_punctuation(std::string_view text, std::string_view language) {
  const std::span<const SpokenCommand> table = spoken_commands(language);
  if (table.empty()) {
    return std::string(text);
  }
  // Each word with the white space before it: where nothing is said, the text stays as it was.
  std::vector<std::u32string> words;
  std::vector<std::u32string> spaces;
  std::vector<std::u32string> cores;
  const std::u32string points = text::decode(text);
  for (std::size_t i = 0; i < points.size();) {
    const std::size_t space_start = i;
    while (i < points.size() && text::is_space(points[i])) {
      ++i;
    }
    if (i == points.size()) {
      break;
    }
    const std::size_t word_start = i;
    while (i < points.size() && !text::is_space(points[i])) {
      ++i;
    }
    spaces.push_back(points.substr(space_start, word_start - space_start));
    words.push_back(points.substr(word_start, i - word_start));
    cores.push_back(core_of(words.back()));
  }

  std::u32string out;
  bool glue_next = false;      // after an opening quote or a line break: no space
  bool capital_next = false;   // after a spoken sentence end
  bool after_command = false;  // the space before the next word is a plain one
  for (std::size_t i = 0; i < words.size();) {
    if (const auto found = command_at(cores, i, table)) {
      const auto [command, taken] = *found;
      const std::u32string written = text::decode(command->written);
      switch (command->kind) {
        case SpokenKind::Mark:
          drop_trailing_marks(out);
          out += written;
          capital_next = ends_sentence(written.front());
          glue_next = false;
          break;
        case SpokenKind::CloseQuote:
          drop_trailing_spaces(out);
          out += written;
          glue_next = false;
          break;
        case SpokenKind::OpenQuote:
          if (!out.empty() && !glue_next) {
            out += U' ';
          }
          out += written;
          glue_next = true;
          break;
        case SpokenKind::LineBreak:
          drop_trailing_spaces(out);
          out += written;
          glue_next = true;
          break;
        case SpokenKind::Scratch:
          scratch_last_sentence(out);
          glue_next = out.empty() || out.back() == U'\n';
          capital_next = !out.empty() && ends_sentence(out.back());
          break;
      }
      i += taken;
      after_command = true;
      continue;
    }
    std::u32string word = words[i];
    if (capital_next && !word.empty()) {
      word[0] = text::to_upper(word[0]);
    }
    if (!out.empty() && !glue_next) {
      out += after_command ? std::u32string(U" ") : spaces[i];
    }
    out += word;
    glue_next = false;
    after_command = false;
    capital_next = false;
    ++i;
  }
  return text::encode(out);
}

}  // namespace tovira::wording
