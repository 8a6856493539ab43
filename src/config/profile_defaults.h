#pragma once

// What the settings' parts share about the gateway profiles: their names and the models a
// profile falls back to.

#include <string>

#include "config/config.h"

namespace tovira::profile_defaults {

inline constexpr const char* DEFAULT_TRANSCRIPTION_MODEL = "whisper-1";
inline constexpr const char* DEFAULT_REFINE_MODEL = "gpt-4o-mini";

inline bool is_profile_name(const std::string& name) {
  return name == Config::PERSONAL || name == Config::WORK;
}

}  // namespace tovira::profile_defaults
