/*
 * Resolves the program's folders and files, with TOVIRA_IS_FROZEN fixing at build time whether
 * they hang off the executable or the source tree. history_file() bypasses that switch, so both
 * kinds of build use the same history.
 */
#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tovira {

std::filesystem::path home_dir() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return std::filesystem::temp_directory_path();
}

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
#if TOVIRA_IS_FROZEN
  return installed_user_data_dir();
#else
  return program_dir();
#endif
}

std::filesystem::path history_file() {
  return installed_user_data_dir() / "history.sqlite3";
}

}  // namespace tovira
