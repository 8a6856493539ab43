// The status item's menu and the commands behind it. Menu actions run on the UI thread; the test
// recording finishes on a timer thread.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/error_text.h"
#include "common/log.h"
#include "common/text.h"

namespace tovira {

namespace {

// The menu is built as a list of entries whose callbacks lead back into the application object,
// then handed to the shell as a whole. Later changes do not rebuild it: they store the new value
// and set check marks by entry title. The gateway prompts share one path: ask, stop on cancel,
// trim, store, refresh the checks, notify. The test recording comes in two halves, with the state
// and the recorder carried from the click to a timer that transcribes and copies the result.
constexpr const char* PERSONAL = "personal";
constexpr const char* WORK = "work";
constexpr const char* SAVE = "Save";
constexpr const char* CANCEL = "Cancel";

#if defined(__APPLE__)
constexpr const char* PLATFORM_LINE = "Voice-to-text for macOS.";
#else
constexpr const char* PLATFORM_LINE = "Voice-to-text for Linux.";
#endif

std::string trimmed(const std::string& text) {
  return text::trim(text);
}

// Removes every slash at the end: "host/v1//" becomes "host/v1", and a text of slashes alone
// becomes empty.
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') {
    url.pop_back();
  }
  return url;
}

}  // namespace

// Collects the entries from top to bottom, with the language, overlay, low-latency and refinement
// checks taken from the current values. The gateway checks are the exception: they start off and
// are set once the shell has the menu.
void VoiceToTextApp::_build_menu() {
  std::string hotkey;
  if (_services.hotkey_factory) {
    // A listener made only to name the hotkey; it is never started.
    auto namer = _services.hotkey_factory([] {}, [] {}, [](const HotkeyHandler&) {});
    if (namer) {
      hotkey = namer->get_hotkey_string();
    }
  }
  const std::string current = _current_language.get();

  std::vector<MenuEntry> languages;
  // Emptied first, so that building the menu again does not list the titles twice. _set_language()
  // later walks this list to move the check mark.
  _language_items.clear();
  for (const auto& [code, name] : _services.settings->SUPPORTED_LANGUAGES()) {
    // The callback holds its own copy of the code, since it runs long after this loop's variables
    // are gone.
    languages.push_back(
        MenuEntry::toggle(name, code == current, [this, code = code] { _set_language(code); }));
    _language_items.push_back(name);
  }

  std::vector<MenuEntry> entries;
  entries.push_back(MenuEntry::label("Hold " + hotkey + " to dictate"));
  entries.push_back(MenuEntry::separator());
  entries.push_back(MenuEntry::submenu("Language", std::move(languages)));

  if (_services.settings->ENABLE_GATEWAY_MENU()) {
    std::vector<MenuEntry> gateway;
    gateway.push_back(
        MenuEntry::toggle("Personal", false, [this] { _set_gateway_profile(PERSONAL); }));
    gateway.push_back(MenuEntry::toggle("Work", false, [this] { _set_gateway_profile(WORK); }));
    // Each round makes its own string, and the callbacks copy it, so the four commands of a
    // profile keep its name after the loop.
    for (const std::string profile : {PERSONAL, WORK}) {
      gateway.push_back(MenuEntry::separator());
      gateway.push_back(MenuEntry::command("Set API key (" + profile + ")\u2026", [this, profile] {
        _prompt_set_profile_api_key(profile);
      }));
      gateway.push_back(MenuEntry::command("Set Base URL (" + profile + ")\u2026", [this, profile] {
        _prompt_set_profile_base_url(profile);
      }));
      gateway.push_back(MenuEntry::command(
          "Set transcription model (" + profile + ")\u2026",
          [this, profile] { _prompt_set_profile_model(profile, "transcription_model"); }));
      gateway.push_back(MenuEntry::command(
          "Set refine model (" + profile + ")\u2026",
          [this, profile] { _prompt_set_profile_model(profile, "refine_model"); }));
    }
    entries.push_back(MenuEntry::submenu("Gateway", std::move(gateway)));
    _gateway_personal_item = "Personal";
    _gateway_work_item = "Work";
  } else {
    // Without the submenu there are no titles to check, and _refresh_gateway_menu_state() then
    // leaves the shell alone.
    _gateway_personal_item.reset();
    _gateway_work_item.reset();
  }

  // The entry stays in the menu where the overlay is unsupported; it is unchecked there, and
  // choosing it only explains why nothing appears.
  if (_hud && _hud->is_supported()) {
    entries.push_back(MenuEntry::toggle(HUD_ITEM, _hud_enabled, [this] { _toggle_hud(); }));
  } else {
    entries.push_back(MenuEntry::toggle(
        HUD_ITEM, false, [this] { notify("Tovira", "HUD not supported in this runtime"); }));
  }
  entries.push_back(MenuEntry::toggle(FAST_INSERT_ITEM, _fast_insert_enabled.load(),
                                      [this] { _toggle_fast_insert(); }));
  entries.push_back(
      MenuEntry::toggle(REFINE_ITEM, _refine_enabled.load(), [this] { _toggle_refine(); }));
  entries.push_back(MenuEntry::separator());
  entries.push_back(MenuEntry::command("Show Stats", [this] { _show_stats(); }));
  entries.push_back(MenuEntry::command("Test Recording", [this] { _test_recording(); }));
  entries.push_back(MenuEntry::command("About", [this] { _show_about(); }));
  entries.push_back(MenuEntry::separator());
  entries.push_back(MenuEntry::command("Quit", [this] { _quit_app(); }));
  _services.shell->set_menu(std::move(entries));

  // Follows set_menu() because the checks address entries by title in the menu the shell holds.
  if (_gateway_personal_item) {
    _refresh_gateway_menu_state();
  }
}

// Copies the flags to the menu and changes none of them, so it can be repeated at will.
void VoiceToTextApp::_sync_toggle_checks() {
  _services.shell->set_checked(HUD_ITEM, _hud_enabled);
  _services.shell->set_checked(FAST_INSERT_ITEM, _fast_insert_enabled.load());
  _services.shell->set_checked(REFINE_ITEM, _refine_enabled.load());
}

// A code outside the supported list is returned as it is, so messages still have something to
// show.
std::string VoiceToTextApp::_language_name(const std::string& code) const {
  for (const auto& [known, name] : _services.settings->SUPPORTED_LANGUAGES()) {
    if (known == code) {
      return name;
    }
  }
  return code;
}

// Stores the language first, then visits every language title so that the old check goes as the
// new one comes. A test recording reads the language only when it is transcribed, so a change made
// while it runs still applies to it.
void VoiceToTextApp::_set_language(const std::string& code) {
  _current_language.set(code);
  const auto languages = _services.settings->SUPPORTED_LANGUAGES();
  for (const std::string& title : _language_items) {
    bool checked = false;
    // The list holds titles only, so the code is found by name. A title that is no longer
    // supported stays unchecked.
    for (const auto& [known, name] : languages) {
      if (name == title) {
        checked = known == code;
        break;
      }
    }
    _services.shell->set_checked(title, checked);
  }
  const std::string name = _language_name(code);
  notify("Language", code == "auto" ? "Set to " + name + " - results may vary" : "Set to " + name);
}

// The test recording reads this flag on its timer thread, hence the atomic load and store. It does
// so after transcribing, so a switch made before then still counts.
void VoiceToTextApp::_toggle_refine() {
  const bool enabled = !_refine_enabled.load();
  _refine_enabled.store(enabled);
  _services.shell->set_checked(REFINE_ITEM, enabled);
}

void VoiceToTextApp::_toggle_fast_insert() {
  const bool enabled = !_fast_insert_enabled.load();
  _fast_insert_enabled.store(enabled);
  _services.shell->set_checked(FAST_INSERT_ITEM, enabled);
  if (!enabled) {
    // A recording in progress then ends as an ordinary dictation.
    _stop_preview_worker();
    _set_partial_text("");
    _allow_quick_insert_this_recording.store(false);
  }
  notify("Tovira",
         enabled ? "Low-latency release mode enabled" : "Low-latency release mode disabled");
}

// A failed read becomes the summary itself, so the log and the alert have a text in either case.
void VoiceToTextApp::_show_stats() {
  std::string summary;
  try {
    summary = _services.stats->get_stats_summary();
  } catch (...) {
    summary = "Could not read the statistics: " + error_text(std::current_exception());
  }
  log_line("");
  log_line(summary);
  log_line("");
  _services.shell->show_alert("Dictation Stats", summary);
}

// First half of the test: it sets the state, starts the recorder and leaves the rest to a timer,
// so the UI thread does not wait out the recording.
void VoiceToTextApp::_test_recording() {
  _services.shell->show_alert("Test Recording",
                              "Click OK, then speak for a few seconds.\n"
                              "The result will be copied to your clipboard.");
  _set_state(AppState::RECORDING);
  _services.recorder->start_recording();
  try {
    _services.tasks->run_after(TEST_RECORDING_SECONDS, [this] { _finish_test_recording(); });
  } catch (...) {
    // No timer thread: end the test now rather than leave the state RECORDING for good.
    log_line("[Warn] Could not start the test timer: " + error_text(std::current_exception()));
    // The recorder is cancelled before the state returns to IDLE, so the application does not
    // count as idle while a recording is still open.
    _services.recorder->cancel_recording();
    notify("Test Failed", "Could not start the test timer");
    _set_state(AppState::IDLE);
  }
}

// Second half of the test: stop, transcribe, refine if enabled, copy, notify. Errors from these
// steps are caught here and end in a notification, since no caller on the timer thread would
// handle them, and the state goes back to IDLE afterwards.
void VoiceToTextApp::_finish_test_recording() {
  try {
    std::optional<WavBytes> wav_bytes = _services.recorder->stop_recording();
    _set_state(AppState::PROCESSING);
    // No recording and an empty one are treated alike, and no request is made for either.
    if (!wav_bytes || wav_bytes->empty()) {
      notify("Test Failed", "No audio recorded");
      _set_state(AppState::IDLE);
      return;
    }
    const std::string raw = _services.speech->transcribe_audio(*wav_bytes, _current_language.get());
    // Stands in for the refined text while refinement is off, so the clipboard always gets both
    // parts.
    std::string refined = "(refine disabled)";
    if (_refine_enabled.load()) {
      // Has its own handler so that a failed refinement costs only the refined part; the raw
      // transcript is still copied.
      try {
        refined = _services.speech->refine_text(raw);
      } catch (...) {
        refined = "(refine failed)";
      }
    }
    _services.desktop->copy_to_clipboard("Raw: " + raw + "\n\nRefined: " + refined);
    notify("Test Complete", "Refined: " + text::prefix(refined, 50) + "...");
  } catch (...) {
    notify("Test Failed", text::prefix(error_text(std::current_exception()), 50));
  }
  // Runs after success and failure alike. If the regular change of state throws, the value is
  // stored directly, so the state does not stay at PROCESSING.
  try {
    _set_state(AppState::IDLE);
  } catch (...) {
    _state.store(AppState::IDLE);
  }
}

void VoiceToTextApp::_show_about() {
  // Before a listener exists the default hotkey's text is shown instead.
  const std::string hotkey =
      _hotkey_listener ? _hotkey_listener->get_hotkey_string() : DEFAULT_HOTKEY_TEXT;
  std::string profile = _services.settings->ACTIVE_PROFILE();
  // An empty profile name is shown as the personal one.
  if (profile.empty()) {
    profile = PERSONAL;
  }
  const std::string message = std::string(PLATFORM_LINE) + "\n\nHold " + hotkey +
                              " to record.\nRelease to transcribe and paste.\n\nLanguage: " +
                              _language_name(_current_language.get()) + "\nGateway: " + profile +
                              "\nBase URL: " + trimmed(_services.settings->OPENAI_BASE_URL()) +
                              "\nAI-powered transcription and refinement";
  _services.shell->show_alert("Tovira", message);
}

// Both checks come from one comparison value, so at most one of them is on; any other profile name
// turns both off.
void VoiceToTextApp::_refresh_gateway_menu_state() {
  const std::string active = _services.settings->ACTIVE_PROFILE();
  if (_gateway_personal_item) {
    _services.shell->set_checked(*_gateway_personal_item, active == PERSONAL);
  }
  if (_gateway_work_item) {
    _services.shell->set_checked(*_gateway_work_item, active == WORK);
  }
}

void VoiceToTextApp::_set_gateway_profile(const std::string& profile) {
  // Switched before the refresh, which reads the active profile back from the settings.
  _services.settings->set_active_profile(profile);
  _refresh_gateway_menu_state();
  notify("Gateway", "Switched to " + profile);
}

// The field starts empty and is marked secret, so the stored key is not put on screen.
void VoiceToTextApp::_prompt_set_profile_api_key(const std::string& profile) {
  TextInputRequest request;
  request.title = "Set API key (" + profile + ")";
  request.message = "Paste the API key.";
  request.ok_label = SAVE;
  request.cancel_label = CANCEL;
  request.secret = true;
  const std::optional<std::string> input = _services.shell->ask_text(request);
  // No value means the dialog was cancelled and the stored key stays. An empty answer is still an
  // answer and is saved as an empty key.
  if (!input) {
    return;
  }
  _services.settings->set_profile_value(profile, "api_key", trimmed(*input));
  _refresh_gateway_menu_state();
  notify("Gateway", "Saved API key for " + profile);
}

void VoiceToTextApp::_prompt_set_profile_base_url(const std::string& profile) {
  TextInputRequest request;
  request.title = "Set Base URL (" + profile + ")";
  request.message = "Examples: https://api.openai.com/v1 or https://gateway.example.internal/v1";
  request.default_text = trimmed(_services.settings->get_profile_value(profile, "base_url"));
  request.ok_label = SAVE;
  request.cancel_label = CANCEL;
  const std::optional<std::string> input = _services.shell->ask_text(request);
  if (!input) {
    return;
  }
  // Blanks go first, since one at the end would hide the slash before it: "host/v1/ " is stored as
  // "host/v1".
  _services.settings->set_profile_value(profile, "base_url",
                                        without_trailing_slashes(trimmed(*input)));
  _refresh_gateway_menu_state();
  notify("Gateway", "Saved Base URL for " + profile);
}

// Serves both models; the key selects the label and the setting to write. Any other key returns
// before the dialog opens, so nothing is stored under it.
void VoiceToTextApp::_prompt_set_profile_model(const std::string& profile, const std::string& key) {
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
  request.default_text = trimmed(_services.settings->get_profile_value(profile, key));
  request.ok_label = SAVE;
  request.cancel_label = CANCEL;
  const std::optional<std::string> input = _services.shell->ask_text(request);
  if (!input) {
    return;
  }
  _services.settings->set_profile_value(profile, key, trimmed(*input));
  _refresh_gateway_menu_state();
  // The label is lowered to fit mid-sentence: "Saved refine model for work".
  notify("Gateway", "Saved " + text::to_lower(label) + " for " + profile);
}

}  // namespace tovira
