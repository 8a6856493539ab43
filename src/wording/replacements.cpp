#include "wording/replacements.h"

#include <algorithm>
#include <optional>

#include "common/text.h"

namespace tovira::wording {

namespace {

constexpr std::string_view ARROW = "=>";

// "\n" a line break, "\t" a tab, "\\" a backslash; any other backslash stays as it is.
std::string unescaped(std::string_view written) {
  std::string out;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i] == '\\' && i + 1 < written.size()) {
      const char next = written[i + 1];
      if (next == 'n' || next == 't' || next == '\\') {
        out += next == 'n' ? '\n' : next == 't' ? '\t' : '\\';
        ++i;
        continue;
      }
    }
    out += written[i];
  }
  return out;
}

// The end of a match of `spoken` at `start` in `text` (both lower-cased), or nothing.
std::optional<std::size_t> match_at(const std::u32string& text, std::size_t start,
                                    const std::u32string& spoken) {
  std::size_t t = start;
  std::size_t s = 0;
  while (s < spoken.size()) {
    if (text::is_space(spoken[s])) {
      if (t >= text.size() || !text::is_space(text[t])) {
        return std::nullopt;
      }
      while (s < spoken.size() && text::is_space(spoken[s])) {
        ++s;
      }
      while (t < text.size() && text::is_space(text[t])) {
        ++t;
      }
      continue;
    }
    if (t >= text.size() || text[t] != spoken[s]) {
      return std::nullopt;
    }
    ++t;
    ++s;
  }
  return t;
}

bool word_edge_before(const std::u32string& text, std::size_t at) {
  return at == 0 || !text::is_alnum(text[at - 1]);
}

bool word_edge_after(const std::u32string& text, std::size_t end) {
  return end >= text.size() || !text::is_alnum(text[end]);
}

}  // namespace

Replacements parse_replacements(const std::string& text) {
  Replacements replacements;
  const std::vector<std::string> lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = text::trim(lines[i]);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    const std::size_t arrow = line.find(ARROW);
    if (arrow == std::string::npos) {
      replacements.problems.push_back({i + 1, "no \"=>\" between the spoken and the written text"});
      continue;
    }
    const std::string spoken = text::trim(std::string_view(line).substr(0, arrow));
    // Only the spaces around the arrow go: the written side may end in a space on purpose
    // ("\t" or "\n" written out), so only what trim takes from the line's end is lost.
    std::string_view written_text = std::string_view(line).substr(arrow + ARROW.size());
    if (!written_text.empty() && written_text.front() == ' ') {
      written_text.remove_prefix(1);
    }
    if (spoken.empty()) {
      replacements.problems.push_back({i + 1, "nothing to match before \"=>\""});
      continue;
    }
    replacements.rules.push_back({spoken, unescaped(written_text)});
  }
  // The longest spoken side is tried first, so "new york city" wins over "new york".
  std::ranges::stable_sort(replacements.rules, [](const Replacement& a, const Replacement& b) {
    return text::length(a.spoken) > text::length(b.spoken);
  });
  return replacements;
}

std::string apply_replacements(std::string_view text, const std::vector<Replacement>& rules) {
  if (rules.empty()) {
    return std::string(text);
  }
  const std::u32string original = text::decode(text);
  std::u32string lowered;
  lowered.reserve(original.size());
  for (const char32_t c : original) {
    lowered += text::to_lower(c);
  }
  std::vector<std::u32string> spoken;
  spoken.reserve(rules.size());
  for (const Replacement& rule : rules) {
    spoken.push_back(text::decode(text::to_lower(rule.spoken)));
  }

  std::string out;
  std::size_t copied = 0;  // original[copied, i) is still to be copied
  std::size_t i = 0;
  while (i < original.size()) {
    bool replaced = false;
    if (word_edge_before(lowered, i)) {
      for (std::size_t r = 0; r < rules.size(); ++r) {
        const auto end = match_at(lowered, i, spoken[r]);
        if (!end || !word_edge_after(lowered, *end)) {
          continue;
        }
        out += text::encode(std::u32string_view(original).substr(copied, i - copied));
        out += rules[r].written;
        i = *end;
        copied = i;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      ++i;
    }
  }
  out += text::encode(std::u32string_view(original).substr(copied));
  return out;
}

}  // namespace tovira::wording
