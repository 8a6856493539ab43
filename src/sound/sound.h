#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tovira {

// The players to try for a sound, each an argument vector, in order of preference.
using SoundCommands = std::function<std::vector<std::vector<std::string>>(const std::string&)>;

// Plays system sounds ("Ping", "Pop", "Basso") with the platform's players.
class SoundPlayer {
 public:
  explicit SoundPlayer(SoundCommands commands) : commands_(std::move(commands)) {}
  // Returns at once; the player runs on its own.
  void play(const std::string& sound_name) const;

 private:
  SoundCommands commands_;
};

// macOS: afplay of /System/Library/Sounds/{name}.aiff.
std::vector<std::vector<std::string>> macos_sound_commands(const std::string& sound_name);
// Linux: paplay, else pw-play, of the freedesktop sound theme's counterpart of the name.
std::vector<std::vector<std::string>> linux_sound_commands(const std::string& sound_name);

}  // namespace tovira
