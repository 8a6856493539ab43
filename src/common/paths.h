#pragma once

#include <filesystem>

namespace tovira {

// The program's own directory, where `.env` lives: the project's root folder in a development
// build, the executable's folder in the packaged application.
std::filesystem::path program_dir();
std::filesystem::path env_path();

// The per-user folder for files the program writes (the statistics file): the program's own
// directory in a development build; $XDG_DATA_HOME/Tovira (~/.local/share/Tovira) in the packaged
// application, whose own folder is not writable. macOS: ~/Library/Application Support/Tovira.
std::filesystem::path user_data_dir();

// $XDG_CONFIG_HOME/Tovira/settings.json (~/.config/Tovira/settings.json);
// macOS: ~/Library/Application Support/Tovira/settings.json.
std::filesystem::path default_settings_path();

}  // namespace tovira
