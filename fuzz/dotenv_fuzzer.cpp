// A .env file is user-edited text: no content may crash the reader or produce a variable name
// that could not have been written as NAME=value — one with a blank, a control byte, '=' or a
// leading '#', or one that the line NAME=value does not read back as itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/dotenv.h"

namespace {

void require(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

bool writable_name(std::string_view name) {
  if (name.empty() || name.front() == '#') {
    return false;
  }
  return std::ranges::none_of(name, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || c == '=';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : tovira::parse_dotenv(text)) {
    require(writable_name(name));
    const auto again = tovira::parse_dotenv(name + "=v");
    require(again.size() == 1 && again.front().first == name && again.front().second == "v");
  }
  return 0;
}
