#pragma once

#include <filesystem>

namespace tovira {

// The program's own directory, where `.env` lives: the project's root folder in a development
// build, the executable's folder in the packaged application.
std::filesystem::path program_dir();
std::filesystem::path env_path();

// The per-user folder for files the program writes (the statistics file): the program's own
// directory in a development build; installed_user_data_dir() in the packaged application, whose
// own folder is not writable.
std::filesystem::path user_data_dir();

// $HOME, else the account's home directory, else the temporary directory.
std::filesystem::path home_dir();

// The platform family's folder rules (src/platform/<family>_paths.cpp, chosen by the build).

// The folder holding the running executable (the current directory when it cannot be found).
std::filesystem::path executable_dir();
// The packaged application's per-user data folder: $XDG_DATA_HOME/Tovira
// (~/.local/share/Tovira); macOS: ~/Library/Application Support/Tovira.
std::filesystem::path installed_user_data_dir();
// The dictation history: history.sqlite3 in installed_user_data_dir(), in every build.
std::filesystem::path history_file();
// $XDG_CONFIG_HOME/Tovira/settings.json (~/.config/Tovira/settings.json);
// macOS: ~/Library/Application Support/Tovira/settings.json.
std::filesystem::path default_settings_path();
// Where recordings are kept: $XDG_STATE_HOME/Tovira/recordings (~/.local/state/Tovira/recordings);
// macOS: ~/Library/Application Support/Tovira/recordings.
std::filesystem::path recordings_dir();
// Where downloaded speech models live, one folder per hub id: $XDG_DATA_HOME/Tovira/models
// (~/.local/share/Tovira/models); macOS: ~/Library/Application Support/Tovira/models.
std::filesystem::path models_dir();

}  // namespace tovira
