/*
 * Starts an external player for a named sound without waiting for it. A play request copies the
 * installed command builder under a mutex, asks it for candidate argument vectors and starts them
 * in order until one start succeeds. Failure ends in a log line.
 */
#include "app/sound/sound.h"

#include <map>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "common/process.h"

namespace tovira {
namespace {

std::mutex commands_mutex;
#if defined(__APPLE__)
SoundCommands installed_commands = macos_sound_commands;  // NOLINT
#else
SoundCommands installed_commands = linux_sound_commands;  // NOLINT
#endif

const std::map<std::string, std::string>& freedesktop_names() {
  static const std::map<std::string, std::string> names = {
      {"Ping", "message-new-instant"}, {"Pop", "complete"}, {"Basso", "dialog-error"}};
  return names;
}

}  // namespace

std::vector<std::vector<std::string>> macos_sound_commands(const std::string& sound_name) {
  return {{"afplay", "/System/Library/Sounds/" + sound_name + ".aiff"}};
}

std::vector<std::vector<std::string>> linux_sound_commands(const std::string& sound_name) {
  // A name outside the table serves as the theme name itself: "Pop" gives complete.oga, "bell"
  // gives bell.oga.
  const auto known = freedesktop_names().find(sound_name);
  const std::string theme_name = known != freedesktop_names().end() ? known->second : sound_name;
  const std::string path = "/usr/share/sounds/freedesktop/stereo/" + theme_name + ".oga";
  return {{"paplay", path}, {"pw-play", path}};
}

void set_sound_commands(SoundCommands commands) {
  const std::lock_guard lock(commands_mutex);
  installed_commands = std::move(commands);
}

void play_system_sound(const std::string& sound_name) {
  SoundCommands commands;
  {
    // Only the copy is made under the lock, so a builder that calls set_sound_commands cannot
    // deadlock.
    const std::lock_guard lock(commands_mutex);
    commands = installed_commands;
  }
  // This reason survives when there is no builder or its list is empty; otherwise the last
  // candidate's failure replaces it.
  std::optional<std::string> failure = "no sound player available";
  try {
    const auto candidates =
        commands ? commands(sound_name) : std::vector<std::vector<std::string>>{};
    for (const auto& argv : candidates) {
      failure = process::start_detached(argv);
      if (!failure) return;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log_line("[Sound] Failed to play " + sound_name + ": " + *failure);
}

}  // namespace tovira
