/*
 * Turns a token's printable spelling back into raw bytes. A table built on first use maps code
 * points to bytes, and the conversion walks the UTF-8 text through it, giving up at the first
 * character it cannot map.
 */
#include "whisper/tokenizer/byte_level.h"

#include <unistr.h>

#include <array>

namespace tovira::whisper::byte_level {

namespace {

constexpr bool shown_as_itself(unsigned byte) {
  return (byte >= '!' && byte <= '~') || (byte >= 0xA1 && byte <= 0xAC) ||
         (byte >= 0xAE && byte <= 0xFF);
}

// The byte each code point of the alphabet stands for (-1: none).
struct Alphabet {
  std::array<int, 512> byte_of{};  // every code point of the alphabet is below U+0200
  Alphabet() {
    byte_of.fill(-1);
    unsigned next = 256;
    for (unsigned byte = 0; byte < 256; ++byte) {
      // The 68 other bytes take U+0100 to U+0143 in byte order: byte 0 becomes U+0100 and the
      // space, 0x20, becomes U+0120.
      byte_of[shown_as_itself(byte) ? byte : next++] = static_cast<int>(byte);
    }
  }
};

const Alphabet& alphabet() {
  static const Alphabet table;
  return table;
}

}  // namespace

std::optional<std::string> to_bytes(std::string_view token_text) {
  const auto& table = alphabet();
  const auto* text = reinterpret_cast<const std::uint8_t*>(token_text.data());
  std::string bytes;
  std::size_t pos = 0;
  while (pos < token_text.size()) {
    ucs4_t code_point = 0;
    const int length = u8_mbtoucr(&code_point, text + pos, token_text.size() - pos);
    // The size test must precede the lookup, as code points can exceed 511.
    if (length <= 0 || code_point >= table.byte_of.size() || table.byte_of[code_point] < 0) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(table.byte_of[code_point]));
    pos += static_cast<std::size_t>(length);
  }
  return bytes;
}

}  // namespace tovira::whisper::byte_level
