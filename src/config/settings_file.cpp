// The settings file: the gateway profiles (keys aside, which live in the credential store) and the
// user's choices, read at start-up and written after each change.
#include <algorithm>
#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "config/config.h"
#include "config/profile_defaults.h"

namespace tovira {

namespace {

using Json = nlohmann::ordered_json;
using profile_defaults::is_profile_name;

// The menu toggles kept in the settings file, in the order they are written.
constexpr std::array<const char*, 6> TOGGLE_NAMES = {
    "refine", "low_latency", "overlay", "sounds", "keep_dictation_on_clipboard", "overlay_idle"};

// Compares by content, since one side is a std::string. set_toggle() relies on this to keep
// unknown names out of the file.
bool is_toggle_name(const std::string& name) {
  return std::ranges::any_of(TOGGLE_NAMES, [&name](const char* known) { return name == known; });
}

// JSON values that count as "nothing": null, false, 0, "", [] and {}.
bool is_blank(const Json& value) {
  if (value.is_null()) {
    return true;
  }
  if (value.is_boolean()) {
    return !value.get<bool>();
  }
  if (value.is_number()) {
    // The comparison is numeric, so 0.0 counts as blank just like 0.
    return value == 0;
  }
  if (value.is_string()) {
    return value.get_ref<const std::string&>().empty();
  }
  if (value.is_array() || value.is_object()) {
    return value.empty();
  }
  return false;
}

// A settings member as text: strings as they stand, other values in their JSON form.
std::string as_text(const Json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  // A number 5 becomes "5" and true becomes "true". With the replace handler, invalid UTF-8 is
  // substituted instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The member when present and not blank.
const Json* filled_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || is_blank(*it)) {
    return nullptr;
  }
  // The pointer leads into `object`, so it holds only while that document lives and is not
  // changed.
  return &*it;
}

// The API key is left out on purpose: save() hands it to the credential store instead. The ordered
// JSON type keeps the members in the order set here.
Json profile_json(const Profile& profile) {
  Json object = Json::object();
  object["base_url"] = profile.base_url;
  object["transcription_model"] = profile.transcription_model;
  object["refine_model"] = profile.refine_model;
  return object;
}

}  // namespace

// Works in three steps: copy what is needed under the lock, read the credential store and the file
// without it, then put the results in place under one second lock. Slow reads thus do not hold up
// other users of the configuration, and they see the settings either before or after the load, not
// halfway.
void Config::load_user_settings() {
  const std::filesystem::path path = _settings_path();
  std::shared_ptr<CredentialStore> store;
  bool gateway = false;
  {
    const std::lock_guard lock(mutex_);
    // The shared pointer copy keeps the store alive through the reads below, which run without the
    // lock.
    store = store_;
    gateway = enable_gateway_menu_;
  }
  const char* names[2] = {PERSONAL, WORK};
  // Without the gateway menu only the personal profile's key comes from outside the environment.
  const int profile_count = gateway ? 2 : 1;
  // Slot i belongs to names[i]. Without the gateway menu slot 1 stays empty, so the work profile's
  // key is not touched below.
  std::optional<std::string> stored_keys[2];
  for (int i = 0; i < profile_count && store; ++i) {
    stored_keys[i] = store->read(names[i]).secret;
  }

  // Everything that can fail happens before the profiles are touched, so a bad file leaves the
  // start-up values whole.
  std::optional<std::string> candidate;
  std::optional<Profile> merged[2];
  std::optional<std::string> language;
  std::map<std::string, bool> toggles;
  std::optional<std::pair<int, int>> overlay_position;
  std::error_code ec;
  // An error while looking counts as a missing file, and the start-up profiles stay.
  if (std::filesystem::exists(path, ec)) {
    try {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        throw std::runtime_error("unreadable");
      }
      std::ostringstream buffer;
      buffer << in.rdbuf();
      if (in.bad()) {
        throw std::runtime_error("unreadable");
      }
      Json document = Json::parse(buffer.str());
      // A document such as null or [] is treated as settings with nothing chosen, not as a bad
      // file.
      if (is_blank(document)) {
        document = Json::object();
      }
      if (!document.is_object()) {
        throw std::runtime_error("not an object");
      }

      if (const Json* active = filled_member(document, "active_profile")) {
        candidate = as_text(*active);
      }
      const Json* profiles = filled_member(document, "profiles");
      if (gateway && profiles != nullptr && profiles->is_object()) {
        for (int i = 0; i < 2; ++i) {
          const auto it = profiles->find(names[i]);
          if (it == profiles->end() || !it->is_object()) {
            continue;
          }
          // Starts from the profile as it is now, so a member that is missing or blank in the file
          // keeps its start-up value.
          Profile profile = get_profile(names[i]);
          if (const Json* v = filled_member(*it, "base_url")) {
            profile.base_url = as_text(*v);
          }
          if (const Json* v = filled_member(*it, "transcription_model")) {
            profile.transcription_model = as_text(*v);
          }
          if (const Json* v = filled_member(*it, "refine_model")) {
            profile.refine_model = as_text(*v);
          }
          // A key found in the file is accepted, but save() does not write one, and a key from the
          // credential store replaces it further down.
          if (const Json* v = filled_member(*it, "api_key")) {
            profile.api_key = as_text(*v);
          }
          merged[i] = std::move(profile);
        }
      }
      if (const Json* v = filled_member(document, "language"); v != nullptr && v->is_string()) {
        language = v->get<std::string>();
      }
      for (const char* name : TOGGLE_NAMES) {
        const auto it = document.find(name);
        // filled_member() would not do here: it takes false for blank, and a toggle switched off
        // is a choice to remember.
        if (it != document.end() && it->is_boolean()) {
          toggles[name] = it->get<bool>();
        }
      }
      // A missing coordinate becomes null and fails the integer test, as does 10.5. Zero passes,
      // so {"x": 0, "y": 0} is a valid position.
      if (const auto it = document.find("overlay_position");
          it != document.end() && it->is_object() && it->value("x", Json()).is_number_integer() &&
          it->value("y", Json()).is_number_integer()) {
        overlay_position.emplace((*it)["x"].get<int>(), (*it)["y"].get<int>());
      }
    } catch (...) {
      // The failure may come after some values were already taken, so all of them are dropped
      // together. Keys read from the credential store are not part of this and still apply.
      candidate.reset();
      merged[0].reset();
      merged[1].reset();
      language.reset();
      toggles.clear();
      overlay_position.reset();
    }
  }

  const std::lock_guard lock(mutex_);
  for (int i = 0; i < 2; ++i) {
    if (merged[i]) {
      *profile_locked(names[i]) = std::move(*merged[i]);
    }
    // A stored key wins: it is the one the user entered last.
    if (stored_keys[i] && !stored_keys[i]->empty()) {
      profile_locked(names[i])->api_key = *stored_keys[i];
    }
  }
  if (gateway) {
    // An unknown name falls back to the personal profile: "home" in the file gives PERSONAL. With
    // no name in the file, the current one goes through the same test.
    const std::string name = candidate.value_or(active_profile_);
    active_profile_ = is_profile_name(name) ? name : PERSONAL;
  }
  if (language) {
    language_choice_ = *language;
    transcription_language_ = *language;
  }
  // Replaced even when there was no usable file: the toggles then count as not chosen, and the
  // overlay has no saved position.
  toggles_ = std::move(toggles);
  overlay_position_ = overlay_position;
  // Comes last because it needs the merged profiles and the final active name.
  apply_profile_locked(active_profile_);
}

// Nothing means the user has made no choice, which differs from false; the default is the caller's
// to decide.
std::optional<bool> Config::toggle(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  const auto it = toggles_.find(name);
  if (it == toggles_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void Config::set_toggle(const std::string& name, bool on) {
  if (!is_toggle_name(name)) {
    return;
  }
  {
    // The block ends before save(), which takes mutex_ itself.
    const std::lock_guard lock(mutex_);
    toggles_[name] = on;
  }
  // No keys changed, so the credential store is left alone.
  save(false);
}

std::optional<std::pair<int, int>> Config::overlay_position() const {
  return locked_copy(overlay_position_);
}

void Config::set_overlay_position(int x, int y) {
  {
    const std::lock_guard lock(mutex_);
    overlay_position_.emplace(x, y);
  }
  save(false);
}

void Config::set_language(const std::string& code) {
  {
    const std::lock_guard lock(mutex_);
    language_choice_ = code;
    transcription_language_ = code;
  }
  save(false);
}

void Config::save_user_settings() {
  save(true);
}

// One caller at a time does the writing. If A is writing when B changes a toggle, B marks the save
// as pending and returns at once, and A goes round again with B's change. A return therefore does
// not mean that the edit is on disk yet.
void Config::save(bool with_keys) {
  {
    const std::lock_guard lock(mutex_);
    save_pending_ = true;
    // Once asked for, keys stay asked for until a round takes them; a later save without keys must
    // not cancel the request.
    save_keys_pending_ = save_keys_pending_ || with_keys;
    if (saving_) {
      return;  // the save in progress takes this edit too
    }
    saving_ = true;
  }
  for (;;) {
    std::string active;
    Profile personal;
    Profile work;
    std::shared_ptr<CredentialStore> store;
    std::filesystem::path path;
    std::optional<std::string> language;
    std::map<std::string, bool> toggles;
    std::optional<std::pair<int, int>> overlay_position;
    bool keys = false;
    {
      const std::lock_guard lock(mutex_);
      // The check and the clearing of saving_ share one lock. Otherwise an edit could arrive in
      // between, trust this save to take it, and stay unwritten.
      if (!save_pending_) {
        saving_ = false;
        return;
      }
      // Cleared before the copies are made, so an edit that arrives during the slow writing below
      // sets it again and brings another round.
      save_pending_ = false;
      keys = save_keys_pending_;
      save_keys_pending_ = false;
      active = active_profile_;
      personal = personal_;
      work = work_;
      store = store_;
      language = language_choice_;
      toggles = toggles_;
      overlay_position = overlay_position_;
      path = settings_path_override_.empty() ? default_settings_path() : settings_path_override_;
    }

    std::error_code ec;
    if (path.has_parent_path()) {
      // The error is ignored here; if the folder is missing, the file write below fails instead.
      std::filesystem::create_directories(path.parent_path(), ec);
    }

    // Keys go only to the credential store; one that cannot be stored is simply not persisted.
    if (store && keys) {
      for (const auto& [name, profile] : {std::pair{PERSONAL, &personal}, std::pair{WORK, &work}}) {
        // Each profile has its own try, so a failure with one key does not keep the other from
        // being stored.
        try {
          if (!profile->api_key.empty()) {
            store->write(name, profile->api_key);
          } else {
            // An emptied key is deleted from the store too, or the next load would bring it back.
            store->remove(name);
          }
        } catch (...) {
        }
      }
    }

    // Nothing may escape from here: saving_ would stay true, and every later save would return
    // without writing.
    try {
      Json document = Json::object();
      document["active_profile"] = active;
      Json profiles = Json::object();
      profiles[PERSONAL] = profile_json(personal);
      profiles[WORK] = profile_json(work);
      document["profiles"] = std::move(profiles);
      // The user's choices follow; only the ones made are written.
      if (language) {
        document["language"] = *language;
      }
      for (const char* name : TOGGLE_NAMES) {
        if (const auto it = toggles.find(name); it != toggles.end()) {
          // A toggle without a choice is left out, so after the next load toggle() still reports
          // nothing for it.
          document[name] = it->second;
        }
      }
      if (overlay_position) {
        document["overlay_position"] = {{"x", overlay_position->first},
                                        {"y", overlay_position->second}};
      }
      write_file_atomically(path, document.dump(2, ' ', true, Json::error_handler_t::replace));
    } catch (...) {
    }
  }
}

}  // namespace tovira
