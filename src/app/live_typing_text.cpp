// Live typing's rules: which preview words are stable, and what remains for the release.
#include "app/live_typing_text.h"

#include <algorithm>

#include "app/stitching.h"

namespace tovira::live_typing {

bool same_word(const std::string& a, const std::string& b) {
  const std::string left = stitching::normalize_preview_token(a);
  // When only one side normalizes to nothing, the comparison below finds them different; when both
  // do, comparing the normalized forms would make any two punctuation marks equal.
  const std::string right = stitching::normalize_preview_token(b);
  // A word of punctuation alone ("-") is compared as it is.
  return left.empty() && right.empty() ? a == b : left == right;
}

// Counts up to the first mismatch, so "a b c" and "a x c" give 1, and the result never exceeds
// either length; the callers use it as an iterator offset.
std::size_t agreeing_words(const Words& a, const Words& b) {
  const std::size_t shorter = std::min(a.size(), b.size());
  std::size_t count = 0;
  while (count < shorter && same_word(a[count], b[count])) {
    ++count;
  }
  return count;
}

Words newly_stable(const Words& typed, const Words& previous, const Words& current) {
  if (agreeing_words(typed, current) < typed.size()) {
    return {};
  }
  const std::size_t stable = agreeing_words(previous, current);
  // Also keeps the range below from starting after its end.
  if (stable <= typed.size()) {
    return {};
  }
  return {current.begin() + static_cast<std::ptrdiff_t>(typed.size()),
          current.begin() + static_cast<std::ptrdiff_t>(stable)};
}

// A final text shorter than the typed words also counts as disagreement: three typed, two final
// and matching gives agreeing 2 and an empty rest.
Remainder remainder(const Words& typed, const Words& final_words) {
  Remainder left;
  left.agreeing = agreeing_words(typed, final_words);
  left.typed_agrees = left.agreeing == typed.size();
  left.rest.assign(final_words.begin() + static_cast<std::ptrdiff_t>(left.agreeing),
                   final_words.end());
  return left;
}

std::string joined(const Words& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) {
      text += ' ';
    }
    text += word;
  }
  return text;
}

}  // namespace tovira::live_typing
