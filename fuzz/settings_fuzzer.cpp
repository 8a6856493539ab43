// The settings file may be damaged or hand-edited: loading any content must leave a usable
// configuration (valid UTF-8 settings, a known active profile) and never crash.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "common/text.h"
#include "config/config.h"

namespace {

const std::filesystem::path& settings_file() {
  static const std::filesystem::path path = [] {
    const auto dir = std::filesystem::temp_directory_path() / "tovira-fuzz-settings";
    std::filesystem::create_directories(dir);
    return dir / "settings.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tovira::config;
  config.load_from_environment({{"TOVIRA_ENABLE_GATEWAY_MENU", "1"}}, false);
  config.set_settings_path(settings_file());
  {
    std::ofstream out(settings_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  config.load_user_settings();
  const std::string profile = config.ACTIVE_PROFILE();
  if (profile != "personal" && profile != "work") __builtin_trap();
  const auto settings = config.service_settings();
  (void)tovira::text::length(settings.base_url);
  return 0;
}
