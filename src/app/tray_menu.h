#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/dictation_state.h"
#include "app/live_preview.h"
#include "app/overlay_ticker.h"
#include "app/services.h"

namespace tovira {

// The status item's menu and the commands and dialogs behind it. Menu actions run on the UI
// thread; the test recording finishes on a timer thread.
class TrayMenu {
 public:
  static constexpr const char* HUD_ITEM = "Show HUD overlay";
  static constexpr const char* FAST_INSERT_ITEM = "Low-latency release mode";
  static constexpr const char* REFINE_ITEM = "Refine text (grammar, punctuation)";
  static constexpr const char* REFINE_UNAVAILABLE_ITEM = "Refine text (needs a service's API key)";
  static constexpr const char* SETTINGS_ITEM = "Settings\u2026";
  static constexpr const char* DEFAULT_HOTKEY_TEXT = "\u2318 + \u21e7 + Space";
  static constexpr double TEST_RECORDING_SECONDS = 3.0;

  // What the menu asks of the application as a whole.
  struct Hooks {
    // The running listener's hotkey; nothing without a listener.
    std::function<std::optional<std::string>()> running_hotkey_text;
    // The running listener's state; absent: as if listening.
    std::function<HotkeyState()> hotkey_state;
    std::function<void()> quit;
    // The platform as the About window names it ("Linux", "macOS").
    std::string platform_name;
    // Entries placed above "Show Stats" (the history's); absent: none.
    std::function<std::vector<MenuEntry>()> extra_entries;
  };

  TrayMenu(DictationState& dictation, LivePreview& preview, OverlayTicker& overlay,
           AppServices services, Hooks hooks);

  // Builds the menu; again after a start of the listener changed what its first line says.
  void build();
  // Builds it again with the hotkey named anew (after the settings changed).
  void rebuild();
  // Opens the settings window (when there is one) on the named field; empty: the first.
  void open_settings(const std::string& focus = "");
  // Sets the check marks of the three toggles from their flags (after a start value changed).
  void sync_toggle_checks();

  void set_language(const std::string& code);
  void toggle_refine();
  void toggle_fast_insert();
  // Does nothing where the overlay is unsupported.
  void toggle_hud();
  void show_stats();
  void test_recording();
  // The end of the test recording, on its timer thread.
  void finish_test_recording();
  void show_about();
  void refresh_gateway_menu_state();
  void set_gateway_profile(const std::string& profile);
  void prompt_set_profile_api_key(const std::string& profile);
  void prompt_set_profile_base_url(const std::string& profile);
  void prompt_set_profile_model(const std::string& profile, const std::string& key);
  // The display name of a language code (the code itself when unknown).
  [[nodiscard]] std::string language_name(const std::string& code) const;

 private:
  // In the result window, or by notification where there is none.
  void show_test_result(const TestRecordingResult& result);
  // The menu's first line: how the hotkey dictates in the chosen mode.
  [[nodiscard]] std::string dictate_line(const std::string& hotkey) const;
  // Asks for one gateway value of a profile with Save and Cancel; stores it trimmed (a base URL
  // without trailing slashes) and says so, unless the window was cancelled.
  void prompt_profile_value(const std::string& profile, const std::string& key,
                            TextInputRequest request, const std::string& saved_what);

  DictationState& dictation_;
  LivePreview& preview_;
  OverlayTicker& overlay_;
  AppServices services_;
  Hooks hooks_;

  std::optional<std::string> hotkey_name_;
  std::optional<std::string> gateway_personal_item_;
  std::optional<std::string> gateway_work_item_;
  std::vector<std::string> language_items_;  // titles of the "Language" submenu
};

}  // namespace tovira
