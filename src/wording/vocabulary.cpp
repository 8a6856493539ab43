/*
 * Turns the vocabulary text into a list of terms, and that list into prompt text of bounded
 * length. A line that fails a check becomes a numbered problem and the rest are still read. The
 * order of the terms matters later: the end of the list counts as the newest, and the front is
 * dropped first.
 */
#include "wording/vocabulary.h"

#include <algorithm>

#include "common/text.h"

namespace tovira::wording {

namespace {

bool has_control(const std::string& line) {
  const std::u32string points = text::decode(line);
  return std::ranges::any_of(points, [](char32_t c) { return text::is_control(c); });
}

std::string joined(const std::vector<std::string>& terms) {
  std::string list;
  for (const std::string& term : terms) {
    if (!list.empty()) {
      list += ", ";
    }
    list += term;
  }
  return list;
}

}  // namespace

Vocabulary parse_vocabulary(const std::string& text) {
  Vocabulary vocabulary;
  const std::vector<std::string> lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string term = text::trim(lines[i]);
    if (term.empty() || term.front() == '#') {
      continue;
    }
    std::string problem;
    if (term.find(',') != std::string::npos) {
      problem = "a comma separates terms in the prompt; put each term on a line of its own";
    } else if (has_control(term)) {
      problem = "contains a control character";
    } else if (text::length(term) > MAX_TERM_CHARS) {
      problem = "longer than " + std::to_string(MAX_TERM_CHARS) + " characters";
    }
    if (!problem.empty()) {
      vocabulary.problems.push_back({i + 1, problem});
      continue;
    }
    const std::string folded = text::to_lower(term);
    // Comparing lower-cased forms lets a later spelling replace an earlier one: lines "foo",
    // "Bar", "Foo" give "Bar", "Foo".
    std::erase_if(vocabulary.terms,
                  [&](const std::string& known) { return text::to_lower(known) == folded; });
    vocabulary.terms.push_back(term);
  }
  return vocabulary;
}

std::string vocabulary_prompt(const std::vector<std::string>& terms, std::size_t max_chars) {
  std::string all = joined(terms);
  if (text::length(all) <= max_chars) {
    return all;
  }
  std::vector<std::string> newest;
  std::size_t used = 0;
  // Stops at the first term that does not fit, even if an older one is shorter. With a limit of
  // 10, "alpha", "beta", "gamma" gives only "gamma", since "beta" would make it 5 + 4 + 2 = 11.
  for (std::size_t i = terms.size(); i-- > 0;) {
    const std::string& term = terms[i];
    // The 2 is the ", " that joined puts between terms.
    const std::size_t cost = text::length(term) + (newest.empty() ? 0 : 2);
    if (used + cost > max_chars) {
      break;
    }
    used += cost;
    newest.push_back(term);
  }
  return joined(newest);
}

std::string preferred_spellings_line(const std::vector<std::string>& terms) {
  if (terms.empty()) {
    return "";
  }
  return "Preferred spellings: " + vocabulary_prompt(terms, REFINE_SPELLINGS_MAX_CHARS);
}

}  // namespace tovira::wording
