// The Linux family's folders: the XDG base directories. Built into the common module, which every
// module that reads or writes a file links.
#include <cstdlib>
#include <system_error>

#include "common/paths.h"

namespace tovira {

namespace {

// An XDG base directory: the variable when it holds an absolute path, else the fallback.
std::filesystem::path xdg_dir(const char* variable, const char* fallback_under_home) {
  if (const char* value = std::getenv(variable); value != nullptr && *value == '/') {
    return value;
  }
  return home_dir() / fallback_under_home;
}

}  // namespace

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    return path.parent_path();
  }
  return std::filesystem::current_path(ec);
}

std::filesystem::path installed_user_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share") / "Tovira";
}

std::filesystem::path default_settings_path() {
  return xdg_dir("XDG_CONFIG_HOME", ".config") / "Tovira" / "settings.json";
}

std::filesystem::path recordings_dir() {
  return xdg_dir("XDG_STATE_HOME", ".local/state") / "Tovira" / "recordings";
}

std::filesystem::path models_dir() {
  return installed_user_data_dir() / "models";
}

}  // namespace tovira
