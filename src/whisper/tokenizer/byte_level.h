#pragma once

#include <optional>
#include <string>
#include <string_view>

// The byte-level alphabet of the vocabulary files: each of the 256 byte values is written as one
// printable code point (printable Latin-1 bytes as themselves, the rest from U+0100 on), so that
// a token's bytes can be stored as JSON text.
namespace tovira::whisper::byte_level {

// The bytes a token text of the files stands for; nothing when a code point is not of the
// alphabet or the text is not UTF-8.
std::optional<std::string> to_bytes(std::string_view token_text);

}  // namespace tovira::whisper::byte_level
