/*
 * Cuts text into pieces in two passes. The first decodes the UTF-8 into characters with a class
 * and a byte offset; the second walks those characters, tries a contraction, then a run of one
 * class, then white space, and turns character positions back into byte ranges. The pieces are
 * views into the caller's text, which must outlive them.
 */
#include "whisper/tokenizer/pretokenizer.h"

#include <unictype.h>
#include <unistr.h>

#include <cstdint>

namespace tovira::whisper {

namespace {

enum class CharClass { Space, Letter, Number, Other };

struct Char {
  ucs4_t code_point;
  CharClass kind;
  std::size_t offset;  // in bytes
};

// White space is tested first. Characters in none of the three groups, such as punctuation and
// combining marks, fall to Other.
CharClass classify(ucs4_t c) {
  if (uc_is_property_white_space(c)) {
    return CharClass::Space;
  }
  if (uc_is_general_category(c, UC_CATEGORY_L)) {
    return CharClass::Letter;
  }
  if (uc_is_general_category(c, UC_CATEGORY_N)) {
    return CharClass::Number;
  }
  return CharClass::Other;
}

std::vector<Char> decode(std::string_view text) {
  std::vector<Char> chars;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t pos = 0;
  while (pos < text.size()) {
    ucs4_t c = 0;
    // Malformed input gives U+FFFD (an other character) for its invalid bytes.
    const int length = u8_mbtouc(&c, bytes + pos, text.size() - pos);
    chars.push_back({c, classify(c), pos});
    pos += static_cast<std::size_t>(length);
  }
  return chars;
}

// The length (in characters) of the contraction at `i`, or 0.
std::size_t contraction_at(const std::vector<Char>& chars, std::size_t i) {
  if (chars[i].code_point != '\'') {
    return 0;
  }
  const auto at = [&](std::size_t k) -> ucs4_t {
    // 0 stands for past the end, which matches none of the letters below.
    return i + k < chars.size() ? chars[i + k].code_point : 0;
  };
  const ucs4_t first = at(1);
  // Lower case only, and what follows is not checked: "'special" splits into "'s" and "pecial".
  if (first == 's' || first == 't' || first == 'm' || first == 'd') {
    return 2;
  }
  const ucs4_t second = at(2);
  if ((first == 'r' && second == 'e') || (first == 'v' && second == 'e') ||
      (first == 'l' && second == 'l')) {
    return 3;
  }
  return 0;
}

}  // namespace

std::vector<std::string_view> split_for_bpe(std::string_view text) {
  const auto chars = decode(text);
  const std::size_t n = chars.size();
  std::vector<std::string_view> pieces;
  const auto emit = [&](std::size_t begin, std::size_t end) {
    const std::size_t from = chars[begin].offset;
    const std::size_t to = end < n ? chars[end].offset : text.size();
    pieces.push_back(text.substr(from, to - from));
  };
  std::size_t i = 0;
  // Each branch emits from i and then sets i to the end of its piece, so pieces neither overlap
  // nor leave gaps.
  while (i < n) {
    if (const std::size_t length = contraction_at(chars, i); length > 0) {
      emit(i, i + length);
      i += length;
      continue;
    }
    // One plain space may lead a run of letters, numbers or other characters.
    std::size_t run = i;
    if (chars[i].code_point == ' ' && i + 1 < n && chars[i + 1].kind != CharClass::Space) {
      ++run;
    }
    if (chars[run].kind != CharClass::Space) {
      const CharClass kind = chars[run].kind;
      std::size_t end = run;
      // An apostrophe inside a run of other characters stays in it: "!'s" gives "!'" and "s".
      while (end < n && chars[end].kind == kind) {
        ++end;
      }
      emit(i, end);
      i = end;
      continue;
    }
    std::size_t end = i;
    while (end < n && chars[end].kind == CharClass::Space) {
      ++end;
    }
    // Before a word, the run's last space goes with the word (or stands alone).
    if (end < n && end - i >= 2) {
      // With three spaces before "b", two are emitted here and the next round yields " b". If the
      // last one is a tab, it becomes a piece of its own, as a plain space alone may lead a word.
      --end;
    }
    emit(i, end);
    i = end;
  }
  return pieces;
}

}  // namespace tovira::whisper
