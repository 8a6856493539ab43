#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"

namespace tovira {

// NAME=value pairs of a `.env` text, in file order. Blank lines and `#` comments are skipped, an
// `export ` prefix is allowed, and a value may be wrapped in single or double quotes. Nothing is
// expanded or executed; a line that is not NAME=value is skipped.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// Adds the file's variables to the process environment. With `override_existing`, file values
// replace variables already present; otherwise present variables keep their values. A missing
// or unreadable file loads nothing. Returns the number of NAME=value entries read.
int load_dotenv_file(const std::filesystem::path& path, bool override_existing);

// Sets NAME=value in the `.env` file at `path`, replacing the name's line or adding one, and
// keeping every other line. A new file is created readable by its owner only (0600), its folder
// too when missing. Names holding a key ("API_KEY") are refused: keys live in the credential
// store. Returns the failure's description, or nothing on success.
std::optional<std::string> write_dotenv_value(const std::filesystem::path& path,
                                              const std::string& name, const std::string& value);

// Adds NAME=value pairs to the process environment in one pass (setenv() would take a pass per
// name); later pairs of a name win when `override_existing`, else the first value present stays.
// Values holding a NUL byte are skipped. Returns the number of pairs taken. Start-up only: the
// environment must not be read by another thread meanwhile.
int set_environment(const std::vector<std::pair<std::string, std::string>>& variables,
                    bool override_existing);

// A copy of the process environment.
Environment current_environment();

// Removes every variable whose name contains "API_KEY" from the process environment, so that no
// child a library starts inherits a key. Returns how many were removed.
int remove_api_keys_from_environment();

}  // namespace tovira
