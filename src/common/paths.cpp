#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace tovira {
namespace {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return std::filesystem::temp_directory_path();
}

// An XDG base directory: the variable when it holds an absolute path, else the fallback.
std::filesystem::path xdg_dir(const char* variable, const char* fallback_under_home) {
  if (const char* value = std::getenv(variable); value != nullptr && *value == '/') return value;
  return home_dir() / fallback_under_home;
}

[[maybe_unused]] std::filesystem::path executable_dir() {
  std::error_code ec;
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) == 0) {
    auto path = std::filesystem::canonical(buffer.data(), ec);
    if (!ec) return path.parent_path();
  }
#else
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return path.parent_path();
#endif
  return std::filesystem::current_path(ec);
}

#if defined(__APPLE__)
std::filesystem::path application_support_dir() {
  return home_dir() / "Library" / "Application Support" / "Tovira";
}
#endif

}  // namespace

std::filesystem::path program_dir() {
#if TOVIRA_IS_FROZEN
  return executable_dir();
#else
  return TOVIRA_SOURCE_DIR;
#endif
}

std::filesystem::path env_path() {
  return program_dir() / ".env";
}

std::filesystem::path user_data_dir() {
#if !TOVIRA_IS_FROZEN
  return program_dir();
#elif defined(__APPLE__)
  return application_support_dir();
#else
  return xdg_dir("XDG_DATA_HOME", ".local/share") / "Tovira";
#endif
}

std::filesystem::path default_settings_path() {
#if defined(__APPLE__)
  return application_support_dir() / "settings.json";
#else
  return xdg_dir("XDG_CONFIG_HOME", ".config") / "Tovira" / "settings.json";
#endif
}

}  // namespace tovira
