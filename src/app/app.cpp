#include "app/app.h"

#include <exception>
#include <string>
#include <utility>

#include "app/error_text.h"
#include "app/feedback.h"
#include "app/history_menu.h"
#include "common/clock.h"
#include "common/log.h"

namespace tovira {

namespace {

// Every listener made reports a combination taken after its start through `on_taken`.
AppServices watching_hotkey_taken(AppServices services,
                                  std::function<void(const std::string&)> on_taken) {
  if (services.hotkey_factory) {
    services.hotkey_factory = [factory = std::move(services.hotkey_factory),
                               on_taken = std::move(on_taken)](
                                  HotkeyHandler on_press, HotkeyHandler on_release,
                                  HotkeyDispatch dispatch) -> std::unique_ptr<HotkeyControl> {
      auto control = factory(std::move(on_press), std::move(on_release), std::move(dispatch));
      if (control) {
        control->set_on_taken(on_taken);
      }
      return control;
    };
  }
  return services;
}

}  // namespace

VoiceToTextApp::VoiceToTextApp(AppServices services, std::string platform_name)
    : services_(watching_hotkey_taken(
          std::move(services),
          [this](const std::string& /*reason*/) {
            // The listener has logged why; the rest happens where the menu and windows live.
            services_.shell->run_on_ui([this] {
              notify(*services_.desktop, "Tovira",
                     "Hotkey " + controller_.hotkey_text().value_or("") +
                         " was taken by another program; choose another hotkey");
              _on_hotkey_taken();
            });
          })),
      dictation_(services_.shell),
      preview_(dictation_, services_),
      quick_insert_(dictation_, services_),
      overlay_(dictation_, preview_, services_),
      controller_(dictation_, preview_, quick_insert_, services_),
      menu_(dictation_, preview_, overlay_, services_,
            TrayMenu::Hooks{
                [this] { return controller_.hotkey_text(); },
                [this] { return controller_.hotkey_state(); }, [this] { _quit_app(); },
                std::move(platform_name),
                [this] {
                  if (!services_.history) {
                    return std::vector<MenuEntry>{};
                  }
                  return history_menu_entries(
                      services_.history.get(),
                      {[this](const std::string& text) { controller_.paste_again(text); },
                       [this] { controller_.retry_last_failed(); },
                       services_.history_ui
                           ? std::function<void()>([this] { services_.history_ui->open(); })
                           : std::function<void()>()});
                }}) {
  std::string settings_focus;
  auto [valid, message] = services_.settings->validate();
  if (!valid) {
    if (services_.settings_ui) {
      // The program stays in the tray and its settings window asks for what is missing.
      // A first start without a key is no fault: the window is there to take it (or, for the
      // built-in engine, to download its model, which the message names).
      // The engine's own line has already named the missing model files.
      if (services_.settings->transcribes_locally()) {
        log_line("[Config] No model yet: the settings window is open to download it");
      } else if (services_.settings->OPENAI_API_KEY().empty()) {
        log_line("[Config] No API key yet: the settings window is open");
      } else {
        log_line("[Config] " + message);
      }
      settings_focus = "api_key";
    } else {
      const bool gateway = services_.settings->ENABLE_GATEWAY_MENU();
      services_.shell->show_alert(
          "Configuration Error",
          gateway ? message + "\n\nYou can set it via Gateway menu." : message);
      // Without the gateway menu the user has no way to enter a key from here.
      if (!gateway) {
        throw StartupAborted(1);
      }
    }
  }
  services_.shell->create_status_item("Voice to Text", state_glyph(AppState::IDLE));
  dictation_.on_change([this] {
    overlay_.wake();
    if (services_.state_observer) {
      services_.state_observer(dictation_.state());
    }
  });
  // The overlay's refresh shows the upload and updates the tooltip; with the overlay off, the
  // report itself tells the tooltip.
  dictation_.upload.on_moved = [this] {
    overlay_.wake();
    if (!overlay_.enabled()) {
      const double started = dictation_.upload.started_at;
      services_.shell->set_progress(
          OverlayTicker::upload_labels(dictation_.upload.sent, dictation_.upload.total,
                                       started != 0.0 ? now_seconds() - started : 0.0)
              .tooltip);
    }
  };
  dictation_.language.set(services_.settings->TRANSCRIPTION_LANGUAGE());
  menu_.build();
  controller_.start_hotkey_listener();
  const bool taken = controller_.hotkey_state() == HotkeyState::taken;
  controller_.recover_recordings();
  if (services_.history) {
    services_.shell->on_menu_about_to_show([this] {
      if (controller_.history_changes() != history_shown_) {
        history_shown_ = controller_.history_changes();
        menu_.build();
      }
    });
  }
  // A refused hotkey is said once (the listener logs it) and never replaced by another one.
  if (auto problem = services_.settings->hotkey_problem()) {
    notify(*services_.desktop, "Tovira", *problem);
    settings_focus = "hotkey";
  }
  if (taken) {
    _on_hotkey_taken();
  } else if (!settings_focus.empty()) {
    menu_.open_settings(settings_focus);
  }
}

// Reads the state afresh, so apply_settings can call it after a restart and nothing happens unless
// the new listener was refused.
void VoiceToTextApp::_on_hotkey_taken() {
  if (controller_.hotkey_state() != HotkeyState::taken) {
    return;  // a newer listener holds it by now
  }
  menu_.build();
  if (services_.settings_ui) {
    services_.settings_ui->open_on_hotkey(
        controller_.hotkey_text().value_or("The hotkey") +
        " is held by another program: press another combination here and save, or quit the "
        "program that holds it.");
  }
}

void VoiceToTextApp::apply_settings() {
  controller_.stop_hotkey_listener();
  controller_.start_hotkey_listener();
  if (auto refine = services_.settings->stored_toggle("refine")) {
    dictation_.refine_enabled.store(*refine);
  }
  if (auto fast = services_.settings->stored_toggle("low_latency")) {
    dictation_.fast_insert_enabled.store(*fast);
  }
  if (auto overlay = services_.settings->stored_toggle("overlay");
      overlay && overlay_.supported() && *overlay != overlay_.enabled()) {
    overlay_.set_enabled(*overlay);
  }
  if (overlay_.enabled()) {
    overlay_.wake();  // "Keep the overlay shown when idle" may have changed
  }
  dictation_.language.set(services_.settings->TRANSCRIPTION_LANGUAGE());
  menu_.rebuild();
  _on_hotkey_taken();
}

// The controller goes first: it stops the listener and the preview and finishes the running
// handler while the parts that handler uses still exist.
VoiceToTextApp::~VoiceToTextApp() = default;

int VoiceToTextApp::run() {
  return services_.shell->run();
}

void VoiceToTextApp::set_start_toggles(bool fast_insert, bool refine) {
  // Both flags are stored before the check marks are synced, so the marks can follow the new
  // values.
  dictation_.fast_insert_enabled.store(fast_insert);
  dictation_.refine_enabled.store(refine);
  menu_.sync_toggle_checks();
}

void VoiceToTextApp::_quit_app() {
  // The steps are guarded one by one: an exception from one must not keep the later ones, above
  // all shell->quit(), from running.
  try {
    controller_.stop_hotkey_listener();
  } catch (...) {
    log_line("[Warn] Stopping the hotkey listener failed: " + error_text(std::current_exception()));
  }
  try {
    preview_.stop();
  } catch (...) {
  }
  try {
    overlay_.stop_timer();
  } catch (...) {
  }
  try {
    overlay_.hide_panel();
  } catch (...) {
  }
  try {
    services_.recorder->cancel_recording();
  } catch (...) {
  }
  services_.shell->quit();
}

}  // namespace tovira
