// The status item's menu and the commands behind it.
#include "app/tray_menu.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/error_text.h"
#include "app/feedback.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"

namespace tovira {

namespace {

constexpr const char* PERSONAL = "personal";
constexpr const char* WORK = "work";
constexpr const char* SAVE = "Save";
constexpr const char* CANCEL = "Cancel";

std::string trimmed(const std::string& text) {
  return text::trim(text);
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') {
    url.pop_back();
  }
  return url;
}

}  // namespace

// The menu callbacks and the test recording's timer capture `this`, so the object has to outlive
// both the menu it hands to the shell and a timer still pending.
TrayMenu::TrayMenu(DictationState& dictation, LivePreview& preview, OverlayTicker& overlay,
                   AppServices services, Hooks hooks)
    : dictation_(dictation),
      preview_(preview),
      overlay_(overlay),
      services_(std::move(services)),
      hooks_(std::move(hooks)) {}

// An unsupported overlay returns before anything is stored, so the user's earlier choice stays as
// it was.
void TrayMenu::toggle_hud() {
  if (!overlay_.supported()) {
    return;
  }
  const bool enabled = !overlay_.enabled();
  services_.shell->set_checked(HUD_ITEM, enabled);
  overlay_.set_enabled(enabled);
  services_.settings->store_toggle("overlay", enabled);
}

// Assembles the whole menu from the current state and hands it over in one set_menu call. Later
// changes of a check mark go through set_checked, which finds an item by its title, so a title
// used here must match the one used there. Runs on the UI thread, as the shell requires.
void TrayMenu::build() {
  // The name is asked for once and reused by later builds. It is first set to an empty string, so
  // that the dereference below is valid, and no second attempt is made, when there is no factory
  // or it returns no listener.
  if (!hotkey_name_) {
    hotkey_name_.emplace();
    if (services_.hotkey_factory) {
      // A listener made only to name the hotkey; it is never started.
      auto namer = services_.hotkey_factory([] {}, [] {}, [](const HotkeyHandler&) {});
      if (namer) {
        hotkey_name_ = namer->get_hotkey_string();
      }
    }
  }
  const std::string& hotkey = *hotkey_name_;
  // Without the hook the hotkey counts as not taken.
  const bool taken = hooks_.hotkey_state && hooks_.hotkey_state() == HotkeyState::taken;
  const std::string current = dictation_.language.get();

  std::vector<MenuEntry> languages;
  // Refilled together with the menu, because set_language walks these titles to move the check
  // mark.
  language_items_.clear();
  for (const auto& [code, name] : services_.settings->SUPPORTED_LANGUAGES()) {
    // The callback outlives this loop and the list it walks, so it takes its own copy of the code.
    languages.push_back(
        MenuEntry::choice(name, code == current, [this, code = code] { set_language(code); }));
    language_items_.push_back(name);
  }

  std::vector<MenuEntry> entries;
  entries.push_back(
      MenuEntry::label(taken ? "Hotkey " + hotkey + " unavailable: another program holds it"
                             : dictate_line(hotkey)));
  if (const std::string engine = services_.settings->speech_engine(); !engine.empty()) {
    entries.push_back(MenuEntry::label(engine));
  }
  entries.push_back(MenuEntry::separator());
  entries.push_back(MenuEntry::submenu("Language", std::move(languages)));

  if (services_.settings->ENABLE_GATEWAY_MENU()) {
    std::vector<MenuEntry> gateway;
    // Both profiles start unchecked; refresh_gateway_menu_state at the end of the build sets the
    // right mark.
    gateway.push_back(
        MenuEntry::toggle("Personal", false, [this] { set_gateway_profile(PERSONAL); }));
    gateway.push_back(MenuEntry::toggle("Work", false, [this] { set_gateway_profile(WORK); }));
    // The loop variable is a std::string rather than a pointer or reference, so each callback
    // below captures its own copy of the profile name.
    for (const std::string profile : {PERSONAL, WORK}) {
      gateway.push_back(MenuEntry::separator());
      gateway.push_back(MenuEntry::command("Set API key (" + profile + ")\u2026", [this, profile] {
        prompt_set_profile_api_key(profile);
      }));
      gateway.push_back(MenuEntry::command("Set Base URL (" + profile + ")\u2026", [this, profile] {
        prompt_set_profile_base_url(profile);
      }));
      gateway.push_back(MenuEntry::command(
          "Set transcription model (" + profile + ")\u2026",
          [this, profile] { prompt_set_profile_model(profile, "transcription_model"); }));
      gateway.push_back(MenuEntry::command(
          "Set refine model (" + profile + ")\u2026",
          [this, profile] { prompt_set_profile_model(profile, "refine_model"); }));
    }
    entries.push_back(MenuEntry::submenu("Gateway", std::move(gateway)));
    // Besides holding the titles, these two tell refresh_gateway_menu_state whether the gateway
    // items exist. The other branch empties them, so that a menu rebuilt without the gateway gets
    // no set_checked for items it lacks.
    gateway_personal_item_ = "Personal";
    gateway_work_item_ = "Work";
  } else {
    gateway_personal_item_.reset();
    gateway_work_item_.reset();
  }

  if (overlay_.supported()) {
    entries.push_back(MenuEntry::toggle(HUD_ITEM, overlay_.enabled(), [this] { toggle_hud(); }));
  } else {
    // The item stays in the menu where the overlay cannot run, and choosing it explains why
    // instead of changing a setting.
    entries.push_back(MenuEntry::toggle(HUD_ITEM, false, [this] {
      notify(*services_.desktop, "Tovira", "HUD not supported in this runtime");
    }));
  }
  entries.push_back(MenuEntry::toggle(FAST_INSERT_ITEM, dictation_.fast_insert_enabled.load(),
                                      [this] { toggle_fast_insert(); }));
  if (services_.settings->OPENAI_API_KEY().empty()) {
    // Refining is a service's work: without a key there is nothing to refine with, whatever the
    // stored choice says, and the item says so rather than offering a switch that does nothing.
    entries.push_back(MenuEntry::toggle(REFINE_UNAVAILABLE_ITEM, false, [this] {
      notify(*services_.desktop, "Refine text",
             "Refining needs a speech service's API key: add one in Settings, Service. "
             "Until then the text is pasted as heard.");
    }));
  } else {
    entries.push_back(MenuEntry::toggle(REFINE_ITEM, dictation_.refine_enabled.load(),
                                        [this] { toggle_refine(); }));
  }
  entries.push_back(MenuEntry::separator());
  if (services_.settings_ui) {
    entries.push_back(MenuEntry::command(SETTINGS_ITEM, [this] { open_settings(); }));
  }
  if (hooks_.extra_entries) {
    for (MenuEntry& entry : hooks_.extra_entries()) {
      entries.push_back(std::move(entry));
    }
  }
  entries.push_back(MenuEntry::command("Show Stats", [this] { show_stats(); }));
  entries.push_back(MenuEntry::command("Test Recording", [this] { test_recording(); }));
  entries.push_back(MenuEntry::command("About", [this] { show_about(); }));
  entries.push_back(MenuEntry::separator());
  entries.push_back(MenuEntry::command("Quit", [this] { hooks_.quit(); }));
  services_.shell->set_menu(std::move(entries));
  // The tooltip reuses the menu's first line with its first letter lower-cased: "Hold F9 to
  // dictate" becomes "hold F9 to dictate" after the dash. Changing one byte is enough, since
  // dictate_line starts with a plain H or P.
  services_.shell->set_tooltip(taken ? "Tovira \u2014 hotkey " + hotkey + " unavailable"
                                     : "Tovira \u2014 " +
                                           text::to_lower(dictate_line(hotkey).substr(0, 1)) +
                                           dictate_line(hotkey).substr(1));

  // Comes after set_menu, because the marks are set by title on the menu the shell now holds.
  if (gateway_personal_item_) {
    refresh_gateway_menu_state();
  }
}

// Forgets the cached hotkey name first, so the build asks a fresh listener for it. Calling build()
// alone would go on showing the old combination after the hotkey has changed.
void TrayMenu::rebuild() {
  hotkey_name_.reset();
  build();
}

void TrayMenu::open_settings(const std::string& focus) {
  if (services_.settings_ui) {
    services_.settings_ui->open(focus);
  }
}

// Copies the live switches onto the check marks without storing or announcing anything, so the
// menu can follow a change made elsewhere.
void TrayMenu::sync_toggle_checks() {
  services_.shell->set_checked(HUD_ITEM, overlay_.enabled());
  services_.shell->set_checked(FAST_INSERT_ITEM, dictation_.fast_insert_enabled.load());
  services_.shell->set_checked(REFINE_ITEM, dictation_.refine_enabled.load());
}

// An unlisted code is returned unchanged, so callers have some text to show for it.
std::string TrayMenu::language_name(const std::string& code) const {
  for (const auto& [known, name] : services_.settings->SUPPORTED_LANGUAGES()) {
    if (known == code) {
      return name;
    }
  }
  return code;
}

// Changes the live language first, then the stored one, then the marks and the notice. A dictation
// already past the point of reading the language is not affected by this method.
void TrayMenu::set_language(const std::string& code) {
  dictation_.language.set(code);
  services_.settings->store_language(code);
  const auto languages = services_.settings->SUPPORTED_LANGUAGES();
  // Makes the items act as one exclusive choice: each title is mapped back to its code and
  // compared. With "en" chosen, the title listed for "en" is checked and the others are cleared; a
  // title no longer listed is cleared too.
  for (const std::string& title : language_items_) {
    bool checked = false;
    for (const auto& [known, name] : languages) {
      if (name == title) {
        checked = known == code;
        break;
      }
    }
    services_.shell->set_checked(title, checked);
  }
  const std::string name = language_name(code);
  notify(*services_.desktop, "Language",
         code == "auto" ? "Set to " + name + " - results may vary" : "Set to " + name);
}

// The flag is read when it is needed: finish_test_recording loads it after the transcription, so a
// switch made during a test still decides whether that test is refined.
void TrayMenu::toggle_refine() {
  const bool enabled = !dictation_.refine_enabled.load();
  dictation_.refine_enabled.store(enabled);
  services_.shell->set_checked(REFINE_ITEM, enabled);
  services_.settings->store_toggle("refine", enabled);
}

void TrayMenu::toggle_fast_insert() {
  const bool enabled = !dictation_.fast_insert_enabled.load();
  dictation_.fast_insert_enabled.store(enabled);
  services_.shell->set_checked(FAST_INSERT_ITEM, enabled);
  services_.settings->store_toggle("low_latency", enabled);
  if (!enabled) {
    // A recording in progress then ends as an ordinary dictation.
    preview_.cancel();
  }
  notify(*services_.desktop, "Tovira",
         enabled ? "Low-latency release mode enabled" : "Low-latency release mode disabled");
}

// A failure to read the statistics becomes the summary text, so the alert and the log show the
// reason instead of the exception leaving the menu callback.
void TrayMenu::show_stats() {
  std::string summary;
  try {
    summary = services_.stats->get_stats_summary();
  } catch (...) {
    summary = "Could not read the statistics: " + error_text(std::current_exception());
  }
  log_line("");
  log_text(summary);
  log_line("");
  services_.shell->show_alert("Dictation Stats", summary);
}

// Starts a test and returns; finish_test_recording does the rest when the timer fires after
// TEST_RECORDING_SECONDS. The alert comes before the state change and the recorder's start, so its
// instructions are given first.
void TrayMenu::test_recording() {
  services_.shell->show_alert("Test Recording", services_.test_recording_ui
                                                    ? "Click OK, then speak for a few seconds.\n"
                                                      "The result will show in a window."
                                                    : "Click OK, then speak for a few seconds.\n"
                                                      "The result will show in a notification.");
  dictation_.set_state(AppState::RECORDING);
  services_.recorder->start_recording();
  // The overlay shows the clock and the level, as in a dictation.
  dictation_.set_recording_started_at(now_seconds());
  dictation_.set_hud_phase(HudState::RECORDING, false);
  try {
    services_.tasks->run_after(TEST_RECORDING_SECONDS, [this] { finish_test_recording(); });
  } catch (...) {
    // No timer thread: end the test now rather than leave the state RECORDING for good.
    log_line("[Warn] Could not start the test timer: " + error_text(std::current_exception()));
    // Cancelled rather than stopped, since nothing will transcribe this audio. The start time and
    // the overlay phase are then reset before the state returns to IDLE, the same order
    // finish_test_recording uses.
    services_.recorder->cancel_recording();
    notify(*services_.desktop, "Test Failed", "Could not start the test timer");
    dictation_.set_recording_started_at(0.0);
    dictation_.set_hud_phase(HudState::IDLE, false);
    dictation_.set_state(AppState::IDLE);
  }
}

// The window pointer and the result are captured by value because the task may be queued for the
// UI thread and run after this method and its caller have returned. Without a window, both texts
// are cut to 80 for the notification.
void TrayMenu::show_test_result(const TestRecordingResult& result) {
  if (const auto window = services_.test_recording_ui) {
    services_.shell->run_on_ui([window, result] { window->show_result(result); });
    return;
  }
  notify(*services_.desktop, "Test Complete",
         "Heard: " + text::shortened(result.raw, 80) + "\nRefined: " +
             (result.refined ? text::shortened(*result.refined, 80) : result.unrefined_because));
}

// Runs on the timer's thread. Missing audio, a failed transcription and a result each produce
// their own message, and all three then go on to the reset at the end.
void TrayMenu::finish_test_recording() {
  try {
    std::optional<WavBytes> wav_bytes = services_.recorder->stop_recording();
    dictation_.set_recording_started_at(0.0);
    dictation_.set_state(AppState::PROCESSING);
    dictation_.set_hud_phase(HudState::PROCESSING, false);
    if (!wav_bytes || wav_bytes->empty()) {
      notify(*services_.desktop, "Test Failed", "No audio recorded");
    } else {
      TestRecordingResult result;
      // An exception here goes to the outer handler and ends the test as failed. A refinement
      // error is caught separately below, so the words already heard are still shown, with the
      // reason they were not refined.
      result.raw = services_.speech->transcribe_audio(*wav_bytes, dictation_.language.get());
      if (!dictation_.refine_enabled.load()) {
        result.unrefined_because = "Refinement is off";
      } else {
        try {
          result.refined = services_.speech->refine_text(result.raw);
        } catch (...) {
          result.unrefined_because =
              "Refinement failed: " + text::shortened(error_text(std::current_exception()), 80);
        }
      }
      show_test_result(result);
    }
  } catch (...) {
    notify(*services_.desktop, "Test Failed",
           text::shortened(error_text(std::current_exception()), 50));
  }
  // Clears the start time again because stop_recording may have thrown before the first clearing.
  // The reset has its own handler, so an exception in one of these steps still leads to an attempt
  // to leave the state at IDLE.
  try {
    dictation_.set_recording_started_at(0.0);
    dictation_.set_hud_phase(HudState::IDLE, false);
    dictation_.set_state(AppState::IDLE);
  } catch (...) {
    dictation_.store_state(AppState::IDLE);
  }
}

// Any mode other than "toggle" is worded as hold. With F9 the result is "Hold F9 to dictate" or
// "Press F9 to start dictating, again to stop".
std::string TrayMenu::dictate_line(const std::string& hotkey) const {
  if (services_.settings->HOTKEY_MODE() == "toggle") {
    return "Press " + hotkey + " to start dictating, again to stop";
  }
  return "Hold " + hotkey + " to dictate";
}

void TrayMenu::show_about() {
  // Asks for the running listener's hotkey, not the name cached for the menu, and falls back to
  // the default text when there is none.
  const std::string hotkey = hooks_.running_hotkey_text().value_or(DEFAULT_HOTKEY_TEXT);
  std::string profile = services_.settings->ACTIVE_PROFILE();
  if (profile.empty()) {
    profile = PERSONAL;
  }
  const bool toggle = services_.settings->HOTKEY_MODE() == "toggle";
  const std::string how =
      toggle ? "Press " + hotkey + " to start recording.\nPress it again to transcribe and paste."
             : "Hold " + hotkey + " to record.\nRelease to transcribe and paste.";
  // The profile means something only where the gateway menu lets the user switch it.
  const std::string gateway =
      services_.settings->ENABLE_GATEWAY_MENU() ? "\nGateway: " + profile : std::string();
  std::string message = std::string("Version ") + TOVIRA_VERSION + "\nVoice-to-text for " +
                        hooks_.platform_name + ".\n\n" + how +
                        "\n\nLanguage: " + language_name(dictation_.language.get()) + gateway +
                        "\nBase URL: " + trimmed(services_.settings->OPENAI_BASE_URL()) +
                        "\nAI-powered transcription and refinement";
  if (const std::string engine = services_.settings->speech_engine(); !engine.empty()) {
    message += "\n" + engine;
  }
  const std::string log_file = log_file_path();
  const std::string with_log = log_file.empty() ? message : message + "\n\nLog: " + log_file;
  services_.shell->show_alert("Tovira", with_log);
}

// Reads the active profile back from the settings instead of taking it as an argument. A profile
// that is neither of the two leaves both items unchecked.
void TrayMenu::refresh_gateway_menu_state() {
  const std::string active = services_.settings->ACTIVE_PROFILE();
  if (gateway_personal_item_) {
    services_.shell->set_checked(*gateway_personal_item_, active == PERSONAL);
  }
  if (gateway_work_item_) {
    services_.shell->set_checked(*gateway_work_item_, active == WORK);
  }
}

void TrayMenu::set_gateway_profile(const std::string& profile) {
  // Has to come before the refresh, which reads the active profile from the settings.
  services_.settings->set_active_profile(profile);
  refresh_gateway_menu_state();
  notify(*services_.desktop, "Gateway", "Switched to " + profile);
}

// The field is masked and starts empty: unlike the URL and model prompts, this one does not fill
// in the stored value.
void TrayMenu::prompt_set_profile_api_key(const std::string& profile) {
  TextInputRequest request;
  request.title = "Set API key (" + profile + ")";
  request.message = "Paste the API key.";
  request.secret = true;
  prompt_profile_value(profile, "api_key", std::move(request), "API key");
}

void TrayMenu::prompt_set_profile_base_url(const std::string& profile) {
  TextInputRequest request;
  request.title = "Set Base URL (" + profile + ")";
  request.message = "Examples: https://api.openai.com/v1 or https://gateway.example.internal/v1";
  request.default_text = trimmed(services_.settings->get_profile_value(profile, "base_url"));
  prompt_profile_value(profile, "base_url", std::move(request), "Base URL");
}

// Accepts just the two model keys; any other key returns without a prompt. The label serves twice:
// "Refine model" in the title, and lower-cased in the notice, as in "Saved refine model for work".
void TrayMenu::prompt_set_profile_model(const std::string& profile, const std::string& key) {
  std::string label;
  if (key == "transcription_model") {
    label = "Transcription model";
  } else if (key == "refine_model") {
    label = "Refine model";
  } else {
    return;
  }
  TextInputRequest request;
  request.title = "Set " + label + " (" + profile + ")";
  request.message = "Paste the model id exactly as provided by your gateway.";
  request.default_text = trimmed(services_.settings->get_profile_value(profile, key));
  prompt_profile_value(profile, key, std::move(request), text::to_lower(label));
}

// The shared last step of the profile prompts: ask, tidy, store, announce. Cancelling returns
// before anything is written, whereas OK on an empty field stores an empty value.
void TrayMenu::prompt_profile_value(const std::string& profile, const std::string& key,
                                    TextInputRequest request, const std::string& saved_what) {
  request.ok_label = SAVE;
  request.cancel_label = CANCEL;
  const std::optional<std::string> input = services_.shell->ask_text(request);
  if (!input) {
    return;
  }
  std::string value = trimmed(*input);
  if (key == "base_url") {
    value = without_trailing_slashes(std::move(value));
  }
  services_.settings->set_profile_value(profile, key, value);
  refresh_gateway_menu_state();
  // Names the kind of value saved, not the value itself, so an API key does not appear in a
  // notification.
  notify(*services_.desktop, "Gateway", "Saved " + saved_what + " for " + profile);
}

}  // namespace tovira
