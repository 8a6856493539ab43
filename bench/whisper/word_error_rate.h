#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

// Word error rate with the simple normalisation of the benchmark: lowercase (ASCII), punctuation
// removed (ASCII; other bytes, such as accented letters, kept), split at white space.
namespace tovira::whisper::bench {

inline std::vector<std::string> normalised_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80 && (std::isspace(c) != 0 || std::ispunct(c) != 0)) {
      // An apostrophe or hyphen joins ("don't", "e-mail"), other punctuation separates.
      if (c == '\'' || c == '-') {
        continue;
      }
      if (!word.empty()) {
        words.push_back(word);
      }
      word.clear();
    } else {
      word.push_back(static_cast<char>(c < 0x80 ? std::tolower(c) : c));
    }
  }
  if (!word.empty()) {
    words.push_back(word);
  }
  return words;
}

// The word-level edit distance of `hypothesis` from `reference`.
inline int word_errors(const std::vector<std::string>& reference,
                       const std::vector<std::string>& hypothesis) {
  std::vector<int> row(hypothesis.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j) {
    row[j] = static_cast<int>(j);
  }
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
      const int substitution = diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1);
      diagonal = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, substitution});
    }
  }
  return row.back();
}

}  // namespace tovira::whisper::bench
