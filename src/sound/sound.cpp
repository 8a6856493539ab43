/*
 * Plays a named system sound by starting the first external player that will run, taking the
 * candidate command lines from the function given to SoundPlayer; the two builders here supply
 * them for macOS and Linux.
 */
#include "sound/sound.h"

#include <map>
#include <optional>

#include "common/log.h"
#include "common/process.h"

namespace tovira {
namespace {

const std::map<std::string, std::string>& freedesktop_names() {
  static const std::map<std::string, std::string> names = {{"Ping", "message-new-instant"},
                                                           {"Pop", "complete"},
                                                           {"Basso", "dialog-error"},
                                                           {"Funk", "bell"}};
  return names;
}

}  // namespace

std::vector<std::vector<std::string>> macos_sound_commands(const std::string& sound_name) {
  return {{"afplay", "/System/Library/Sounds/" + sound_name + ".aiff"}};
}

std::vector<std::vector<std::string>> linux_sound_commands(const std::string& sound_name) {
  const auto known = freedesktop_names().find(sound_name);
  // "Ping" becomes message-new-instant.oga; a name missing from the table is used unchanged as the
  // theme's file name.
  const std::string theme_name = known != freedesktop_names().end() ? known->second : sound_name;
  const std::string path = "/usr/share/sounds/freedesktop/stereo/" + theme_name + ".oga";
  return {{"paplay", path}, {"pw-play", path}};
}

void SoundPlayer::play(const std::string& sound_name) const {
  // This text is logged when there is no candidate to try. Otherwise each failed start replaces
  // it, so the log shows the last error; success returns at once, so `failure` holds a value at
  // the log line.
  std::optional<std::string> failure = "no sound player available";
  try {
    const auto candidates =
        commands_ ? commands_(sound_name) : std::vector<std::vector<std::string>>{};
    for (const auto& argv : candidates) {
      failure = process::start_detached(argv);
      if (!failure) {
        return;
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log_line("[Sound] Failed to play " + sound_name + ": " + *failure);
}

}  // namespace tovira
