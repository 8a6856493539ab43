/*
 * Converts between UTF-8 and code points, and builds trimming, cutting, word splitting and control
 * filtering on that conversion. next_code_point reads one code point and append_utf8 writes one;
 * decode and encode loop over them. The functions that cut or filter decode first, work on code
 * point indices and encode the result, so a cut cannot land inside a multi-byte sequence.
 * Malformed bytes turn into U+FFFD on the way in, except where a function finds nothing to do and
 * hands back the input's own bytes. No state is kept between calls.
 */
#include "common/text.h"

// Character classes and case come from libunistring's own Unicode tables: the C library's would
// need a UTF-8 locale, which a system may not have installed.
#include <unicase.h>
#include <unictype.h>

#include <algorithm>
#include <cstdio>

namespace tovira::text {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at `pos`, advancing it; malformed input yields U+FFFD for one byte.
char32_t next_code_point(std::string_view s, std::size_t& pos, bool& valid) {
  // Needs pos < s.size(). `valid` is only ever cleared in here, so a caller sets it to true once
  // and can then run over a whole text. Without the cast, a byte such as 0xC3 would be negative
  // where char is signed and pass the ASCII test.
  const auto lead = static_cast<unsigned char>(s[pos]);
  int extra = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  if ((lead & 0xE0U) == 0xC0U) {
    extra = 1;
    cp = lead & 0x1FU;
  } else if ((lead & 0xF0U) == 0xE0U) {
    extra = 2;
    cp = lead & 0x0FU;
  } else if ((lead & 0xF8U) == 0xF0U) {
    extra = 3;
    cp = lead & 0x07U;
  } else {
    // A stray continuation byte (0x80 to 0xBF) or a lead of 0xF8 and above, which starts no
    // sequence.
    ++pos;
    valid = false;
    return REPLACEMENT;
  }
  // The last byte needed is s[pos + extra], so this keeps the loop below inside the text when a
  // sequence is cut off at the end.
  if (pos + static_cast<std::size_t>(extra) >= s.size()) {
    ++pos;
    valid = false;
    return REPLACEMENT;
  }
  for (int i = 1; i <= extra; ++i) {
    const auto byte = static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]);
    if ((byte & 0xC0U) != 0x80U) {
      // Only the lead byte is skipped, so the bytes after it are looked at again: E2 82 41 gives
      // U+FFFD for E2, U+FFFD for the now stray 82, and then a intact "A".
      ++pos;
      valid = false;
      return REPLACEMENT;
    }
    // Each continuation byte adds six bits. For C3 A9 the lead leaves 3, and (3 << 6) | 0x29 is
    // 0xE9, "é".
    cp = (cp << 6U) | (byte & 0x3FU);
  }
  // Indexed by the number of continuation bytes: the smallest code point that needs that many. C0
  // 80 decodes to 0, below 0x80, and is rejected as overlong; surrogates and values above 0x10FFFF
  // are rejected as well.
  static constexpr char32_t SHORTEST_FORM[] = {0, 0x80, 0x800, 0x10000};
  if (cp < SHORTEST_FORM[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    valid = false;
    return REPLACEMENT;
  }
  pos += static_cast<std::size_t>(extra) + 1;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values beyond Unicode have no UTF-8 form; replacing them keeps the output valid
  // for any char32_t a caller passes to encode.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = REPLACEMENT;
  }
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0U | (cp >> 6U)));
    out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
  } else if (cp < 0x10000) {
    // U+20AC, for example, splits into 2, 2 and 0x2C and is written as E2 82 AC.
    out.push_back(static_cast<char>(0xE0U | (cp >> 12U)));
    out.push_back(static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
  } else {
    out.push_back(static_cast<char>(0xF0U | (cp >> 18U)));
    out.push_back(static_cast<char>(0x80U | ((cp >> 12U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
  }
}

}  // namespace

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound and the loop does
  // not reallocate.
  out.reserve(utf8.size());
  bool valid = true;
  for (std::size_t pos = 0; pos < utf8.size();) {
    out.push_back(next_code_point(utf8, pos, valid));
  }
  return out;
}

std::string encode(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (const char32_t cp : code_points) {
    append_utf8(out, cp);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  bool valid = true;
  // Goes by the flag, not by the returned code point, because a correctly encoded U+FFFD in the
  // input is valid. Stops at the first malformed byte; an empty text is valid.
  for (std::size_t pos = 0; pos < bytes.size() && valid;) {
    next_code_point(bytes, pos, valid);
  }
  return valid;
}

bool is_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The run of typographic spaces from U+2000 to U+200A. The zero-width space U+200B lies just
      // outside it and counts as text.
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alnum(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return uc_is_alnum(c);
}

char32_t to_lower(char32_t c) {
  if (c < 0x80) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  }
  // A one-to-one mapping, so lowering a text keeps its number of code points.
  return uc_tolower(c);
}

char32_t to_upper(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
  }
  return uc_toupper(c);
}

std::string to_lower(std::string_view utf8) {
  std::u32string cps = decode(utf8);
  for (char32_t& c : cps) {
    c = to_lower(c);
  }
  return encode(cps);
}

std::string trim(std::string_view utf8) {
  const std::u32string cps = decode(utf8);
  std::size_t begin = 0;
  std::size_t end = cps.size();
  while (begin < end && is_space(cps[begin])) {
    ++begin;
  }
  while (end > begin && is_space(cps[end - 1])) {
    --end;
  }
  // Nothing to remove and nothing malformed: the bytes can be copied as they are. A malformed text
  // goes on to encode even when untrimmed, so the result is valid UTF-8 either way.
  if (begin == 0 && end == cps.size() && is_valid_utf8(utf8)) {
    return std::string(utf8);
  }
  return encode(std::u32string_view(cps).substr(begin, end - begin));
}

std::size_t length(std::string_view utf8) {
  std::size_t count = 0;
  bool valid = true;
  for (std::size_t pos = 0; pos < utf8.size(); ++count) {
    next_code_point(utf8, pos, valid);
  }
  return count;
}

std::string prefix(std::string_view utf8, std::size_t count) {
  const std::u32string cps = decode(utf8);
  // substr clamps `count` to the text's length, so a larger count gives the whole text.
  return encode(std::u32string_view(cps).substr(0, count));
}

std::string shortened(std::string_view utf8, std::size_t count) {
  const std::u32string cps = decode(utf8);
  if (cps.size() <= count) {
    return std::string(utf8);
  }
  if (count == 0) {
    return {};
  }
  std::size_t keep = count - 1;  // room for the ellipsis
  // cps[keep] exists because the text is longer than `count`. If it is white space, the cut
  // already falls at the end of a word and no search is needed.
  if (!is_space(cps[keep])) {
    std::size_t space = keep;
    while (space > 0 && !is_space(cps[space - 1])) {
      --space;
    }
    // With "hello brave world" and count 10, keep is 9, inside "brave". The search stops at space
    // 6, just after the blank at index 5; 5 is at least 9 / 2 = 4, so keep becomes 5 and the
    // result is "hello…".
    if (space > 0 && space - 1 >= keep / 2) {
      keep = space - 1;
    }
  }
  // Nor does it end on the colon or comma that led into what was cut.
  while (keep > 0 && (is_space(cps[keep - 1]) || cps[keep - 1] == U':' || cps[keep - 1] == U',')) {
    --keep;
  }
  return encode(std::u32string_view(cps).substr(0, keep)) + "\u2026";
}

std::string suffix(std::string_view utf8, std::size_t count) {
  const std::u32string cps = decode(utf8);
  // The sizes are unsigned, so subtracting a larger `count` would wrap round to a huge start and
  // make substr throw.
  const std::size_t start = cps.size() > count ? cps.size() - count : 0;
  return encode(std::u32string_view(cps).substr(start));
}

std::vector<std::string> split_words(std::string_view utf8) {
  std::vector<std::string> words;
  std::u32string current;
  for (const char32_t c : decode(utf8)) {
    if (is_space(c)) {
      // Empty when white space follows white space or opens the text; without the test such runs
      // would add empty words.
      if (!current.empty()) {
        words.push_back(encode(current));
      }
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last word has no white space after it to push it out in the loop.
  if (!current.empty()) {
    words.push_back(encode(current));
  }
  return words;
}

std::size_t count_words(std::string_view utf8) {
  return split_words(utf8).size();
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string for_pasting(std::string_view utf8, bool into_terminal) {
  std::u32string kept;
  kept.reserve(utf8.size());
  for (const char32_t c : decode(utf8)) {
    // A carriage return is not in this list and is dropped as a control, so "\r\n" leaves one line
    // feed, or one space for a terminal.
    const bool line_break = c == U'\n' || c == 0x2028 || c == 0x2029;
    if (line_break && into_terminal) {
      kept.push_back(U' ');
    } else if (line_break || c == U'\t' || !is_control(c)) {
      kept.push_back(c);
    }
  }
  return encode(kept);
}

std::string escape_controls(std::string_view utf8) {
  // Works on bytes, so anything outside printable ASCII, an accented letter included, takes the
  // slower path below, where only the controls are rewritten.
  const bool plain = std::none_of(utf8.begin(), utf8.end(), [](char byte) {
    const auto b = static_cast<unsigned char>(byte);
    return b < 0x20 || b >= 0x7F;
  });
  if (plain) {
    return std::string(utf8);
  }
  std::string out;
  out.reserve(utf8.size());
  char hex[16];
  for (const char32_t c : decode(utf8)) {
    if (!is_control(c)) {
      append_utf8(out, c);
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\r') {
      out += "\\r";
    } else {
      if (c < 0x80) {
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c));
      } else {
        std::snprintf(hex, sizeof hex, "\\u{%04x}", static_cast<unsigned>(c));
      }
      out += hex;
    }
  }
  return out;
}

}  // namespace tovira::text
