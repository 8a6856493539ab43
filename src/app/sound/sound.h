#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tovira {

// Plays a system sound ("Ping", "Pop", "Basso") and returns at once; the player runs on its own.
void play_system_sound(const std::string& sound_name);

// The players to try for a sound, each an argument vector, in order of preference.
using SoundCommands = std::function<std::vector<std::vector<std::string>>(const std::string&)>;
void set_sound_commands(SoundCommands commands);

// macOS: afplay of /System/Library/Sounds/{name}.aiff.
std::vector<std::vector<std::string>> macos_sound_commands(const std::string& sound_name);
// Linux: paplay, else pw-play, of the freedesktop sound theme's counterpart of the name.
std::vector<std::vector<std::string>> linux_sound_commands(const std::string& sound_name);

}  // namespace tovira
