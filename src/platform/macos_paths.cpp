// The macOS family's folders: Application Support. Built into the common module, which every
// module that reads or writes a file links.
#include <mach-o/dyld.h>

#include <cstdint>
#include <system_error>
#include <vector>

#include "common/paths.h"

namespace tovira {

namespace {

std::filesystem::path application_support_dir() {
  return home_dir() / "Library" / "Application Support" / "Tovira";
}

}  // namespace

std::filesystem::path executable_dir() {
  std::error_code ec;
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) == 0) {
    auto path = std::filesystem::canonical(buffer.data(), ec);
    if (!ec) {
      return path.parent_path();
    }
  }
  return std::filesystem::current_path(ec);
}

std::filesystem::path installed_user_data_dir() {
  return application_support_dir();
}

std::filesystem::path default_settings_path() {
  return application_support_dir() / "settings.json";
}

std::filesystem::path recordings_dir() {
  return application_support_dir() / "recordings";
}

std::filesystem::path models_dir() { return application_support_dir() / "models"; }

}  // namespace tovira
