// The settings from the environment: the `.env` files at start-up, the variables they hold, and
// the ones the settings window changes for this run.
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "config/config.h"
#include "config/dotenv.h"
#include "config/profile_defaults.h"

namespace tovira {

namespace {

using profile_defaults::DEFAULT_REFINE_MODEL;
using profile_defaults::DEFAULT_TRANSCRIPTION_MODEL;

constexpr const char* DEFAULT_HOTKEY_MODIFIERS = "cmd,shift";

std::optional<std::string> lookup(const Environment& env, const std::string& name) {
  const auto it = env.find(name);
  if (it == env.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::string lookup_or(const Environment& env, const std::string& name,
                      const std::string& fallback) {
  return lookup(env, name).value_or(fallback);
}

// "wav", "opus" or "auto"; anything else (with a log line when not left empty) is "auto".
std::string parse_upload_format(const std::string& value) {
  const std::string format = text::to_lower(text::trim(value));
  if (format == "wav" || format == "opus" || format == "auto") {
    return format;
  }
  if (!format.empty()) {
    log_line("[Config] UPLOAD_FORMAT=" + text::trim(value) +
             " is not wav, opus or auto; using auto");
  }
  return "auto";
}

// "upload" or "realtime"; anything else (with a log line when not left empty) is "upload".
std::string parse_transcription_mode(const std::string& value) {
  const std::string mode = text::to_lower(text::trim(value));
  if (mode == "realtime") {
    return "realtime";
  }
  if (!mode.empty() && mode != "upload") {
    log_line("[Config] TRANSCRIPTION_MODE=" + text::trim(value) +
             " is neither upload nor realtime; using upload");
  }
  return "upload";
}

// A count of recordings to keep; anything but a whole number from 0 up (with a log line when it
// was not left empty) keeps the default, never deletes more than the user asked for.
int parse_recording_count(const std::string& value) {
  const std::string trimmed = text::trim(value);
  int count = 0;
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), count);
  if (trimmed.empty()) {
    return Config::DEFAULT_KEEP_RECORDINGS;
  }
  if (error != std::errc() || end != trimmed.data() + trimmed.size() || count < 0) {
    log_line("[Config] KEEP_RECORDINGS=" + trimmed + " is not a count; keeping " +
             std::to_string(Config::DEFAULT_KEEP_RECORDINGS));
    return Config::DEFAULT_KEEP_RECORDINGS;
  }
  return count;
}

// "local" or "service"; anything else (with a log line when it was not left empty) leaves the
// choice to the key.
std::string parse_engine(const std::string& value) {
  const std::string engine = text::to_lower(text::trim(value));
  if (engine.empty() || engine == "local" || engine == "service") {
    return engine;
  }
  log_line("[Config] TRANSCRIPTION_ENGINE=" + text::trim(value) +
           " is neither local nor service; the API key decides");
  return {};
}

std::string parse_local_model(const std::string& value) {
  const std::string model = text::trim(value);
  return model.empty() ? Config::DEFAULT_LOCAL_MODEL : model;
}

// Whole minutes up to a week; anything else keeps the model loaded.
int parse_minutes(const std::string& value) {
  constexpr int WEEK_MINUTES = 7 * 24 * 60;
  const std::string trimmed = text::trim(value);
  int minutes = 0;
  const auto [end, error] =
      std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), minutes);
  if (trimmed.empty()) {
    return 0;
  }
  if (error != std::errc() || end != trimmed.data() + trimmed.size() || minutes < 0 ||
      minutes > WEEK_MINUTES) {
    log_line("[Config] LOCAL_MODEL_UNLOAD_MINUTES=" + trimmed +
             " is not a number of minutes; the model stays loaded");
    return 0;
  }
  return minutes;
}

std::vector<std::string> parse_modifiers(const std::string& value) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string::npos) {
      comma = value.size();
    }
    std::string piece = text::trim(std::string_view(value).substr(start, comma - start));
    if (!piece.empty()) {
      names.push_back(std::move(piece));
    }
    start = comma + 1;
  }
  return names;
}

}  // namespace

void Config::read_environment(const StartupOptions& options) {
  const bool frozen = options.frozen.value_or(is_frozen());
  // The packaged application treats its own `.env` as authoritative; a development run lets
  // the shell's variables win so that one-off overrides work.
  // The per-user file wins over the program's own: packaged, both replace the environment, the
  // user's last; in development the shell's variables still win over both.
  const std::filesystem::path user_env = options.user_env_file.value_or(user_env_path());
  if (frozen) {
    load_dotenv_file(options.env_file.value_or(env_path()), /*override_existing=*/true);
    load_dotenv_file(user_env, /*override_existing=*/true);
  } else {
    load_dotenv_file(user_env, /*override_existing=*/false);
    load_dotenv_file(options.env_file.value_or(env_path()), /*override_existing=*/false);
  }
  load_from_environment(current_environment(), frozen);
  // The key now lives here only.
  remove_api_keys_from_environment();
}

void Config::load_from_environment(const Environment& env, bool frozen) {
  const bool gateway = frozen ? false : _env_flag(env, "TOVIRA_ENABLE_GATEWAY_MENU", false);
  const std::string api_key = lookup_or(env, "TOVIRA_OPENAI_API_KEY", "");
  const std::string base_url = lookup_or(env, "TOVIRA_OPENAI_BASE_URL", DEFAULT_BASE_URL);
  const std::string transcription_model =
      lookup_or(env, "TRANSCRIPTION_MODEL", DEFAULT_TRANSCRIPTION_MODEL);
  const std::string refine_model = lookup_or(env, "REFINE_MODEL", DEFAULT_REFINE_MODEL);

  const std::lock_guard lock(mutex_);
  enable_gateway_menu_ = gateway;
  openai_api_key_ = api_key;
  openai_base_url_ = base_url;
  active_profile_ = lookup_or(env, "TOVIRA_PROFILE", PERSONAL);
  transcription_model_ = transcription_model;
  transcription_language_ = lookup_or(env, "TRANSCRIPTION_LANGUAGE", "en");
  refine_model_ = refine_model;
  hotkey_modifiers_ = parse_modifiers(lookup_or(env, "HOTKEY_MODIFIERS", DEFAULT_HOTKEY_MODIFIERS));
  hotkey_key_ = lookup_or(env, "HOTKEY_KEY", "space");
  hotkey_mode_ = text::to_lower(text::trim(lookup_or(env, "HOTKEY_MODE", "hold"))) == "toggle"
                     ? "toggle"
                     : "hold";
  microphone_ = text::trim(lookup_or(env, "TOVIRA_MICROPHONE", ""));
  transcription_engine_ = parse_engine(lookup_or(env, "TRANSCRIPTION_ENGINE", ""));
  local_model_ = parse_local_model(lookup_or(env, "LOCAL_MODEL", ""));
  local_model_unload_minutes_ = parse_minutes(lookup_or(env, "LOCAL_MODEL_UNLOAD_MINUTES", ""));
  keep_recordings_ = parse_recording_count(lookup_or(env, "KEEP_RECORDINGS", ""));
  hotkey_input_devices_ = _env_flag(env, "HOTKEY_INPUT_DEVICES");
  live_typing_ = _env_flag(env, "LIVE_TYPING");
  upload_format_ = parse_upload_format(lookup_or(env, "UPLOAD_FORMAT", ""));
  transcription_mode_ = parse_transcription_mode(lookup_or(env, "TRANSCRIPTION_MODE", ""));
  realtime_url_ = text::trim(lookup_or(env, "REALTIME_URL", ""));
  realtime_model_ = text::trim(lookup_or(env, "REALTIME_MODEL", ""));
  personal_ = Profile{api_key, base_url, transcription_model, refine_model};
  work_ = Profile{"", base_url, "oxa_gpt4ominitranscribe", "gpt-5.1-chat"};
}

void Config::set_environment_value(const std::string& name, const std::string& value) {
  const std::lock_guard lock(mutex_);
  Profile& active = *profile_locked(active_profile_);
  if (name == "HOTKEY_MODIFIERS") {
    hotkey_modifiers_ = parse_modifiers(value);
  } else if (name == "HOTKEY_KEY") {
    hotkey_key_ = value;
  } else if (name == "HOTKEY_MODE") {
    hotkey_mode_ = value == "toggle" ? "toggle" : "hold";
  } else if (name == "TOVIRA_MICROPHONE") {
    microphone_ = value;
  } else if (name == "KEEP_RECORDINGS") {
    keep_recordings_ = parse_recording_count(value);
  } else if (name == "TRANSCRIPTION_ENGINE") {
    transcription_engine_ = parse_engine(value);
  } else if (name == "LOCAL_MODEL") {
    local_model_ = parse_local_model(value);
  } else if (name == "LOCAL_MODEL_UNLOAD_MINUTES") {
    local_model_unload_minutes_ = parse_minutes(value);
  } else if (name == "UPLOAD_FORMAT") {
    upload_format_ = parse_upload_format(value);
  } else if (name == "TRANSCRIPTION_MODE") {
    transcription_mode_ = parse_transcription_mode(value);
  } else if (name == "REALTIME_URL") {
    realtime_url_ = text::trim(value);
  } else if (name == "REALTIME_MODEL") {
    realtime_model_ = text::trim(value);
  } else if (name == "HOTKEY_INPUT_DEVICES") {
    hotkey_input_devices_ = _env_flag(Environment{{name, value}}, name);
  } else if (name == "LIVE_TYPING") {
    live_typing_ = _env_flag(Environment{{name, value}}, name);
  } else if (name == "TOVIRA_OPENAI_BASE_URL") {
    active.base_url = value;
  } else if (name == "TRANSCRIPTION_MODEL") {
    active.transcription_model = value;
  } else if (name == "REFINE_MODEL") {
    active.refine_model = value;
  } else {
    return;
  }
  apply_profile_locked(active_profile_);
}

bool Config::_env_flag(const std::string& name, bool default_value) {
  // The environment is written only at start-up, before any thread exists.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return default_value;
  }
  return _env_flag(Environment{{name, value}}, name, default_value);
}

bool Config::_env_flag(const Environment& env, const std::string& name, bool default_value) {
  const auto value = lookup(env, name);
  if (!value) {
    return default_value;
  }
  const std::string normalised = text::to_lower(text::trim(*value));
  return normalised == "1" || normalised == "true" || normalised == "yes" || normalised == "on";
}

}  // namespace tovira
