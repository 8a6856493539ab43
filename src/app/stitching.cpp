// Stitching overlapping preview transcripts into one running text.
#include "app/stitching.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"

namespace tovira::stitching {

namespace {

bool is_word_char(char32_t c) {
  // The underscore counts as part of a word, so stripping the edges of "_id," leaves "_id".
  return c == U'_' || text::is_alnum(c);
}

std::string join(const std::vector<std::string>& words, std::size_t begin, std::size_t end) {
  std::string joined;
  for (std::size_t i = begin; i < end; ++i) {
    if (!joined.empty()) {
      joined += ' ';
    }
    joined += words[i];
  }
  return joined;
}

std::string join(const std::vector<std::string>& words) {
  return join(words, 0, words.size());
}

// The normalised form, or the lower-cased word when nothing of it is a word character.
std::vector<std::string> overlap_forms(const std::vector<std::string>& words) {
  std::vector<std::string> forms;
  forms.reserve(words.size());
  for (const auto& word : words) {
    std::string form = normalize_preview_token(word);
    // Without the fallback, "-" and "..." would both have an empty form and pass for the same word
    // when overlaps are sought.
    forms.push_back(form.empty() ? text::to_lower(word) : std::move(form));
  }
  return forms;
}

}  // namespace

std::string normalize_preview_token(std::string_view token) {
  std::u32string code_points = text::decode(token);
  std::size_t begin = 0;
  std::size_t end = code_points.size();
  // Only the edges are stripped, so "Don't!" becomes "don't" with its apostrophe kept. Working on
  // decoded code points keeps a multi-byte character from being cut in two.
  while (begin < end && !is_word_char(code_points[begin])) {
    ++begin;
  }
  while (end > begin && !is_word_char(code_points[end - 1])) {
    --end;
  }
  return text::to_lower(text::encode(std::u32string_view(code_points).substr(begin, end - begin)));
}

std::string dedupe_tail_repetition(std::string_view text) {
  const std::vector<std::string> words = text::split_words(text);
  const std::size_t n = words.size();
  // The shortest tail looked for is three words, and two copies of it need six.
  if (n < 6) {
    return text::trim(text);
  }
  const auto half = static_cast<std::ptrdiff_t>(n / 2);
  // Words are compared exactly here, case and punctuation included. The halves get their own test
  // because a repeat may be longer than the ten words the loop below reaches: 30 words can be 15
  // said twice.
  if (n % 2 == 0 && std::equal(words.begin(), words.begin() + half, words.begin() + half)) {
    return join(words, 0, n / 2);
  }
  // Capping k at n / 2 keeps words.end() - 2 * k inside the vector. For "a b c d e f d e f", k
  // starts at 4 and fails, then k = 3 matches "d e f" and the first six words are returned.
  for (std::size_t k = std::min<std::size_t>(10, n / 2); k >= 3; --k) {
    const auto tail = static_cast<std::ptrdiff_t>(k);
    if (std::equal(words.end() - 2 * tail, words.end() - tail, words.end() - tail)) {
      return join(words, 0, n - k);
    }
  }
  return text::trim(text);
}

std::string sanitize_preview_text(std::string_view text) {
  const std::string trimmed = text::trim(text);
  if (trimmed.empty()) {
    return "";
  }
  std::vector<std::string> kept;
  std::string previous;
  int repeats = 0;
  for (auto& word : text::split_words(trimmed)) {
    std::string form = normalize_preview_token(word);
    // A word of pure punctuation has an empty form: it is never dropped as a repeat, and it ends
    // the run before it.
    if (!form.empty() && form == previous) {
      // The first repeat is still kept, since people do say "very very"; "no no no no" comes out
      // as "no no".
      if (++repeats >= 2) {
        continue;
      }
    } else {
      previous = std::move(form);
      repeats = 0;
    }
    kept.push_back(std::move(word));
  }
  std::string result = text::trim(join(kept));
  // One pass removes one copy, which can expose another: "x a b c a b c a b c" becomes "x a b c a
  // b c", then "x a b c".
  return dedupe_tail_repetition(dedupe_tail_repetition(result));
}

std::string merge_partial(std::string_view existing_text, std::string_view new_text) {
  std::string existing = text::trim(existing_text);
  std::string fresh = text::trim(new_text);
  if (fresh.empty()) {
    return existing;
  }
  if (existing.empty()) {
    return fresh;
  }
  if (existing.find(fresh) != std::string::npos) {
    return existing;
  }
  const std::size_t existing_length = text::length(existing);
  const std::size_t fresh_length = text::length(fresh);
  // A longer chunk that contains the whole old text, in whatever case, replaces it instead of
  // being appended.
  if (fresh_length > existing_length &&
      text::to_lower(fresh).find(text::to_lower(existing)) != std::string::npos) {
    return sanitize_preview_text(fresh);
  }

  const std::vector<std::string> old_words = text::split_words(existing);
  const std::vector<std::string> new_words = text::split_words(fresh);
  const std::vector<std::string> old_forms = overlap_forms(old_words);
  const std::vector<std::string> new_forms = overlap_forms(new_words);

  // The longest run at the end of the old text that opens the new one.
  for (std::size_t k = std::min(old_forms.size(), new_forms.size()); k >= 1; --k) {
    if (std::equal(old_forms.end() - static_cast<std::ptrdiff_t>(k), old_forms.end(),
                   new_forms.begin())) {
      std::vector<std::string> merged = old_words;
      merged.insert(merged.end(), new_words.begin() + static_cast<std::ptrdiff_t>(k),
                    new_words.end());
      return sanitize_preview_text(join(merged));
    }
  }

  // No exact overlap, yet the edges share many words: the new window heard the same speech again.
  if (old_words.size() >= 6 && new_words.size() >= 6) {
    const std::size_t old_edge = std::min<std::size_t>(8, old_forms.size());
    const std::set<std::string> old_tail(old_forms.end() - static_cast<std::ptrdiff_t>(old_edge),
                                         old_forms.end());
    const std::set<std::string> new_head(
        new_forms.begin(), new_forms.begin() + static_cast<std::ptrdiff_t>(
                                                   std::min<std::size_t>(8, new_forms.size())));
    // Both edges are sets, so this counts distinct shared words; a word said three times adds one.
    std::size_t shared = 0;
    for (const auto& form : old_tail) {
      shared += new_head.count(form);
    }
    // The fresh text may be at most 16 characters shorter, so a short chunk can't wipe out a long
    // preview: 100 characters need at least 84. Adding to the left side avoids an unsigned
    // subtraction that could wrap.
    if (shared >= 4 && fresh_length + 16 >= existing_length) {
      return sanitize_preview_text(fresh);
    }
  }
  return sanitize_preview_text(existing + " " + fresh);
}

std::string bound_preview_text(std::string_view text) {
  if (text::length(text) <= PREVIEW_MAX_CHARS) {
    return std::string(text);
  }
  std::u32string tail = text::decode(text::suffix(text, PREVIEW_MAX_CHARS));
  const auto space = std::find(tail.begin(), tail.end(), U' ');
  // The cut may land inside a word, so the leading fragment is dropped up to the first space. With
  // no space in the first 120 characters the fragment stays, as dropping it would cost too much
  // text.
  if (space != tail.end() && space - tail.begin() < 120) {
    tail.erase(tail.begin(), space + 1);
  }
  const auto first =
      std::find_if(tail.begin(), tail.end(), [](char32_t c) { return !text::is_space(c); });
  tail.erase(tail.begin(), first);
  return text::encode(tail);
}

std::string quick_insert_draft(std::string_view partial_text) {
  const std::string partial = text::trim(partial_text);
  if (partial.empty()) {
    return "";
  }
  // Either measure is enough: "a b c d e f" passes on its six words, "internationalization maybe"
  // on its 26 characters.
  if (text::count_words(partial) < 6 && text::length(partial) < 24) {
    return "";
  }
  return sanitize_preview_text(partial);
}

std::string normalized_text(std::string_view text) {
  return text::to_lower(join(text::split_words(text)));
}

bool is_textually_different(std::string_view a, std::string_view b) {
  // Punctuation still counts: "Hi  there" equals "hi there", but "hi there." differs.
  return normalized_text(a) != normalized_text(b);
}

}  // namespace tovira::stitching
