// A .env file is user-edited text: no content may crash the reader or produce a variable name
// that could not have been written as NAME=value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : tovira::parse_dotenv(text)) {
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\n') != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
