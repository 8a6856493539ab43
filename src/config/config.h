#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/service_settings.h"
#include "config/credential_store.h"

namespace tovira {

// A copy of the process environment (or a test's stand-in for it): variable name to value.
using Environment = std::map<std::string, std::string>;

// One gateway profile's connection settings.
struct Profile {
  std::string api_key;
  std::string base_url;
  std::string transcription_model;
  std::string refine_model;

  bool operator==(const Profile&) const = default;
};

// Process-wide settings. Every getter is thread-safe and returns a copy; the profile operations
// are meant for the UI thread (they may block briefly on the credential store).
class Config {
 public:
  static constexpr int SAMPLE_RATE = 16000;
  static constexpr int CHANNELS = 1;
  static constexpr const char* DEFAULT_BASE_URL = "https://api.openai.com/v1";
  static constexpr const char* PERSONAL = "personal";
  static constexpr const char* WORK = "work";

  // Language code -> display name, in the order the menu offers them.
  static const std::vector<std::pair<std::string, std::string>>& SUPPORTED_LANGUAGES();
  static const std::string& REFINE_SYSTEM_PROMPT();
  // True in the packaged application.
  static bool is_frozen();

  // The settings of an empty environment (development run). Nothing is read until a load.
  Config();

  bool ENABLE_GATEWAY_MENU() const;
  std::string OPENAI_API_KEY() const;
  std::string OPENAI_BASE_URL() const;
  std::string ACTIVE_PROFILE() const;
  std::string TRANSCRIPTION_MODEL() const;
  std::string TRANSCRIPTION_LANGUAGE() const;
  std::string REFINE_MODEL() const;
  std::vector<std::string> HOTKEY_MODIFIERS() const;
  std::string HOTKEY_KEY() const;
  // "hold" (record while held) or "toggle" (one press starts, the next one stops).
  std::string HOTKEY_MODE() const;
  // The input device's name; empty: the system's default.
  std::string MICROPHONE() const;
  // How many recordings are kept on disk after a successful dictation (KEEP_RECORDINGS); 0 keeps
  // none. Recordings of failed dictations are kept until retried, whatever this says.
  int KEEP_RECORDINGS() const;
  static constexpr int DEFAULT_KEEP_RECORDINGS = 50;
  // Which engine transcribes (TRANSCRIPTION_ENGINE): "local", the built-in one, or "service".
  // Unset, a configured API key means the service and no key the built-in engine.
  std::string TRANSCRIPTION_ENGINE() const;
  // The built-in engine's model (LOCAL_MODEL): a model hub id, or a folder holding a checkpoint.
  std::string LOCAL_MODEL() const;
  static constexpr const char* DEFAULT_LOCAL_MODEL = "openai/whisper-base";
  // Minutes without a dictation after which the built-in engine's model is unloaded
  // (LOCAL_MODEL_UNLOAD_MINUTES); 0 keeps it loaded.
  int LOCAL_MODEL_UNLOAD_MINUTES() const;
  // Whether the hotkey is read from the kernel's keyboard devices (HOTKEY_INPUT_DEVICES), for
  // Wayland desktops that offer no other way; it needs membership of the `input` group.
  bool HOTKEY_INPUT_DEVICES() const;
  // Whether the words are typed into the application as they become stable (LIVE_TYPING).
  bool LIVE_TYPING() const;
  // How recordings are uploaded (UPLOAD_FORMAT): "wav", "opus", or "auto" (the default, and what
  // any other value means), Ogg Opus to distant services only. A service that refuses Opus gets
  // the WAV whatever this says.
  std::string UPLOAD_FORMAT() const;
  // How the service gets a dictation (TRANSCRIPTION_MODE): "upload", the recording at the
  // release (the default, and what any other value means), or "realtime", a session that takes
  // the audio while the user speaks.
  std::string TRANSCRIPTION_MODE() const;
  // The realtime session's address (REALTIME_URL); empty: derived from the base URL.
  std::string REALTIME_URL() const;
  // The realtime session's model (REALTIME_MODEL); empty: the transcription model.
  std::string REALTIME_MODEL() const;

  // One consistent snapshot of the four active settings (never a mix of two profiles).
  ServiceSettings service_settings() const;

  // (valid, message): whether an API key is present.
  std::pair<bool, std::string> validate() const;

  // ---- Start-up ----
  struct StartupOptions {
    std::optional<std::filesystem::path> env_file;       // default: env_path()
    std::optional<bool> frozen;                          // default: is_frozen()
    std::optional<std::filesystem::path> user_env_file;  // default: user_env_path()
  };
  // The per-user `.env` ($XDG_CONFIG_HOME/Tovira/.env): read after the program's own, whose values
  // it replaces; the settings window writes it.
  static std::filesystem::path user_env_path();
  // Start-up, first half, before any thread exists (the process environment is changed here, and
  // getenv on another thread would race it): loads the `.env` files into the environment
  // (packaged: their values replace the environment's; development: the environment wins), takes
  // the settings from it, and removes every API key from it.
  void read_environment(const StartupOptions& options = {});
  // Second half: installs `store` and loads the user settings. The store's backend may need a
  // QCoreApplication (see config/keychain/keychain_store.h).
  void finish_start_up(std::shared_ptr<CredentialStore> store);
  // Both halves, for callers that start no thread in between.
  void start_up(std::shared_ptr<CredentialStore> store, const StartupOptions& options = {});

  // Computes every setting and both profiles from `env` (start-up step 4). `frozen` selects the
  // packaged rules (gateway menu always off). Tests call this to set values.
  void load_from_environment(const Environment& env, bool frozen = is_frozen());

  // Where the profiles' keys live; without a store, keys are neither read nor persisted.
  void set_credential_store(std::shared_ptr<CredentialStore> store);
  // Redirects the settings file (tests); an empty path restores the default location.
  void set_settings_path(const std::filesystem::path& path);
  std::filesystem::path _settings_path() const;

  // ---- Gateway profiles ----
  // A copy of the profile's record; an empty record for a name other than "personal" / "work".
  Profile get_profile(const std::string& name) const;
  // Sets one field ("api_key", "base_url", "transcription_model", "refine_model") of one
  // profile, re-applies it when active, and saves. Unknown names and keys are ignored.
  void set_profile_value(const std::string& name, const std::string& key, const std::string& value);
  // Makes the profile active, applies it and saves. Unknown names are ignored.
  void set_active_profile(const std::string& name);
  // Reads the settings file and the credential store into the profiles and applies the active
  // one. Never fails towards the caller.
  void load_user_settings();
  // Persists both profiles (keys to the credential store only) and the active profile's name.
  // Never fails towards the caller.
  void save_user_settings();
  // ---- The user's choices, kept in the settings file after the profiles ----
  // The toggles by name: "refine", "low_latency", "overlay", "sounds",
  // "keep_dictation_on_clipboard" and "overlay_idle" (the overlay stays shown while idle). Nothing
  // when the user never chose.
  std::optional<bool> toggle(const std::string& name) const;
  // Sets and saves one toggle; unknown names are ignored.
  void set_toggle(const std::string& name, bool on);
  // Sets the transcription language and saves it.
  void set_language(const std::string& code);
  // Where the user last dropped the overlay panel (its top-left corner, in desktop coordinates);
  // nothing when never moved.
  std::optional<std::pair<int, int>> overlay_position() const;
  void set_overlay_position(int x, int y);
  // Sets the active profile's key, kept only in the credential store, and applies it. Returns the
  // store's failure, empty on success.
  std::string set_api_key(const std::string& key);
  // Settings that live in the environment / `.env` (HOTKEY_*, TRANSCRIPTION_MODEL, ...), changed
  // for this run; the settings window also writes them to the per-user `.env`.
  void set_environment_value(const std::string& name, const std::string& value);

  // Derives the four active settings from the named profile.
  void _apply_profile(const std::string& name);

  // Truth value of an environment variable: "1", "true", "yes", "on" (trimmed, any case).
  static bool _env_flag(const std::string& name, bool default_value = false);
  static bool _env_flag(const Environment& env, const std::string& name,
                        bool default_value = false);

 private:
  // A copy of one setting taken under the lock, for the getters.
  template <typename T>
  T locked_copy(const T& field) const {
    const std::lock_guard lock(mutex_);
    return field;
  }
  Profile* profile_locked(const std::string& name);
  void apply_profile_locked(const std::string& name);
  void save(bool with_keys);

  mutable std::mutex mutex_;
  // A save in progress writes again while edits arrive during it (from a nested event loop on
  // the same thread, or another thread), so saves never interleave and the last edit wins.
  bool saving_ = false;
  bool save_pending_ = false;
  bool save_keys_pending_ = false;
  std::optional<std::string> language_choice_;
  std::map<std::string, bool> toggles_;  // only the ones the user chose
  std::optional<std::pair<int, int>> overlay_position_;

  bool enable_gateway_menu_ = false;
  std::string openai_api_key_;
  std::string openai_base_url_;
  std::string active_profile_;
  std::string transcription_model_;
  std::string transcription_language_;
  std::string refine_model_;
  std::vector<std::string> hotkey_modifiers_;
  std::string hotkey_key_;
  std::string hotkey_mode_ = "hold";
  std::string microphone_;
  std::string transcription_engine_;  // "local", "service" or empty: chosen by the key
  std::string local_model_ = DEFAULT_LOCAL_MODEL;
  int local_model_unload_minutes_ = 0;
  int keep_recordings_ = DEFAULT_KEEP_RECORDINGS;
  bool hotkey_input_devices_ = false;
  bool live_typing_ = false;
  std::string upload_format_ = "auto";
  std::string transcription_mode_ = "upload";
  std::string realtime_url_;
  std::string realtime_model_;
  Profile personal_;
  Profile work_;

  std::shared_ptr<CredentialStore> store_;
  std::filesystem::path settings_path_override_;
};

// The single instance.
extern Config config;

}  // namespace tovira
