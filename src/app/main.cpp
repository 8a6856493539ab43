// Entry point and composition root: chooses the platform's backends, settles the configuration,
// builds the application object from its parts and runs its event loop until "Quit". With a
// command on the command line it only hands that to the running instance.
#include <QApplication>
#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/cli/file_commands.h"
#include "app/cli/local_transcriber.h"
#include "app/cli/service_transcriber.h"
#include "app/production/desktop_actions.h"
#include "app/production/production.h"
#include "app/production/realtime_dictation.h"
#include "app/qt/history_window.h"
#include "app/qt/on_demand.h"
#include "app/qt/qt_hud.h"
#include "app/qt/qt_shell.h"
#include "app/qt/settings_window.h"
#include "app/qt/termination.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/paths.h"
#include "common/time_limit.h"
#include "config/config.h"
#include "config/keychain/keychain_store.h"
#include "instance/command_line.h"
#include "instance/instance.h"
#include "net/address.h"
#include "net/http.h"
#include "platform/platform.h"
#include "stats/stats.h"

namespace {

// How long the application stays idle after a dictation before freed memory goes back: the
// streams and requests of the dictation have ended by then.
constexpr double MEMORY_SETTLE_SECONDS = 0.5;

// Developer switches for the start values of the menu toggles (tests and benchmarks).
std::optional<bool> developer_switch(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0;
}

// In a Wayland session Qt goes through XWayland where there is one: xdg-shell lets a client
// neither place nor stack its window, so natively the overlay could not stay above the others at
// the bottom centre, nor keep from taking focus. Before the QApplication exists; returns the line
// for the log (empty in an X11 session).
std::string choose_qt_platform() {
  if (tovira::environment_value("WAYLAND_DISPLAY").empty()) {
    return {};
  }
  if (const std::string chosen = tovira::environment_value("QT_QPA_PLATFORM"); !chosen.empty()) {
    return "[Qt] Wayland session: Qt platform " + chosen + " (QT_QPA_PLATFORM)";
  }
  if (const std::string x_display = tovira::environment_value("DISPLAY"); !x_display.empty()) {
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return "[Qt] Wayland session: Qt runs through XWayland (DISPLAY=" + x_display +
           ") so the overlay stays above other windows without taking focus";
  }
  return "[Qt] Wayland session without XWayland: Qt runs natively; the overlay cannot be kept "
         "above other windows";
}

// `tovira --COMMAND`: the running instance does it; no desktop, settings or key needed here.
int send_to_running_instance(int argc, char** argv, tovira::instance::Command command) {
  const QCoreApplication application(argc, argv);
  const char* flag = tovira::instance::info(command).flag;
  const auto result = tovira::instance::send_command(command);
  switch (result.status) {
    case tovira::instance::SendResult::Status::Done:
      return 0;
    case tovira::instance::SendResult::Status::NotRunning:
      std::fprintf(stderr, "tovira: %s: %s; start tovira first\n", flag, result.message.c_str());
      return 1;
    case tovira::instance::SendResult::Status::Refused:
    case tovira::instance::SendResult::Status::NotTovira:
    case tovira::instance::SendResult::Status::Failed:
      std::fprintf(stderr, "tovira: %s: %s\n", flag, result.message.c_str());
      return 1;
  }
  return 1;
}

// The name is taken: a running Tovira is asked to show its settings. Another program holding it
// stops this start, and the user, who may have started Tovira from a menu, is told why. The exit
// status.
int leave_to_the_owner() {
  const auto shown = tovira::instance::send_command(tovira::instance::Command::Settings);
  switch (shown.status) {
    case tovira::instance::SendResult::Status::Done:
      tovira::log_line("[Instance] Tovira is already running; it was asked to open its settings");
      return 0;
    case tovira::instance::SendResult::Status::Refused:
    case tovira::instance::SendResult::Status::NotRunning:
      tovira::log_line("[Instance] Tovira is already running; it did not open its settings: " +
                       shown.message);
      return 0;
    case tovira::instance::SendResult::Status::NotTovira:
    case tovira::instance::SendResult::Status::Failed:
      break;
  }
  const std::string message =
      "Tovira cannot start: " + shown.message + ". Quit that program, then start Tovira again.";
  std::fprintf(stderr, "tovira: %s\n", message.c_str());
  tovira::log_line("[Instance] " + message);
  // The desktop's notifier, if there is one: a start from a menu has no terminal to read.
  const auto notifier = tovira::choose_platform().backends.notifier;
  if (notifier && !notifier->notify("Tovira", message)) {
    tovira::log_line("[Instance] The notification could not be shown either");
  }
  return 1;
}

// The environment and the `.env` files, once, before any thread exists. Test and benchmark runs
// name their own .env file.
void read_settings() {
  tovira::Config::StartupOptions startup;
  if (const char* env_file = std::getenv("TOVIRA_ENV_FILE");
      (env_file != nullptr) && (*env_file != 0)) {
    startup.env_file = env_file;
  }
  tovira::config.read_environment(startup);
}

// `tovira --transcribe FILE...`: one transcript line per file with the configured engine; the
// built-in engine's model is loaded once for all of them.
int transcribe_files_here(int argc, char** argv, const std::vector<std::string>& files) {
  read_settings();
  // The key may be in the credential store, whose backend needs the application object; the
  // built-in engine, when chosen outright, needs neither.
  const QCoreApplication application(argc, argv);
  if (tovira::environment_value("TRANSCRIPTION_ENGINE") != "local") {
    tovira::config.finish_start_up(tovira::make_keychain_store());
  }
  std::unique_ptr<tovira::cli::FileTranscriber> transcriber;
  if (tovira::config.TRANSCRIPTION_ENGINE() == "local") {
    std::string error;
    transcriber = tovira::cli::LocalTranscriber::load(tovira::config.LOCAL_MODEL(),
                                                      tovira::models_dir(), error);
    if (!transcriber) {
      std::fprintf(stderr, "tovira: --transcribe: %s\n", error.c_str());
      return 1;
    }
  } else {
    transcriber =
        std::make_unique<tovira::cli::ServiceTranscriber>(tovira::config.service_settings());
  }
  return tovira::cli::transcribe_files(files, *transcriber, tovira::config.TRANSCRIPTION_LANGUAGE(),
                                       stdout, stderr);
}

// The command line's commands, in the order they came, on the hotkey's own path where they stand
// for it.
tovira::instance::Hooks instance_hooks(tovira::VoiceToTextApp* app) {
  tovira::DictationController* controller = &app->controller();
  auto dispatched = [controller](void (tovira::DictationController::*handler)()) {
    return [controller, handler] {
      controller->dispatch([controller, handler] { (controller->*handler)(); });
    };
  };
  tovira::instance::Hooks hooks;
  hooks.toggle = dispatched(&tovira::DictationController::toggle_recording);
  hooks.press = dispatched(&tovira::DictationController::on_hotkey_press);
  hooks.release = dispatched(&tovira::DictationController::on_hotkey_release);
  hooks.cancel = dispatched(&tovira::DictationController::cancel_recording);
  hooks.open_settings = [app] { app->open_settings(); };
  hooks.paste_last = [controller] { controller->paste_last(); };
  hooks.retry_last = [controller] { controller->retry_last_failed(); };
  hooks.quit = [app] { app->_quit_app(); };
  return hooks;
}

}  // namespace

int main(int argc, char** argv) {
  tovira::memory::limit_arenas();
  const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
  const tovira::instance::Invocation invocation = tovira::instance::parse_arguments(arguments);
  switch (invocation.kind) {
    case tovira::instance::Invocation::Kind::Help:
      std::fputs(tovira::instance::usage_text().c_str(), stdout);
      return 0;
    case tovira::instance::Invocation::Kind::Version:
      std::printf("tovira %s\n", TOVIRA_VERSION);
      return 0;
    case tovira::instance::Invocation::Kind::Error:
      std::fprintf(stderr, "tovira: %s\n\n%s", invocation.error.c_str(),
                   tovira::instance::usage_text().c_str());
      return 2;
    case tovira::instance::Invocation::Kind::Send:
      return send_to_running_instance(argc, argv, *invocation.command);
    case tovira::instance::Invocation::Kind::Transcribe:
      return transcribe_files_here(argc, argv, invocation.files);
    case tovira::instance::Invocation::Kind::DownloadModel:
      tovira::net::global_init();
      return tovira::cli::download_model(invocation.model, tovira::models_dir(), stdout, stderr);
    case tovira::instance::Invocation::Kind::Run:
      break;
  }

  // The environment is changed only here, before any thread exists: Qt, D-Bus and the desktop
  // backends start threads that read it. Test and benchmark runs name their own .env file:
  // children never receive a key through the environment.
  read_settings();
  const std::string qt_platform = choose_qt_platform();
  tovira::net::global_init();
  if (!tovira::enable_log_file(tovira::default_log_path())) {
    tovira::log_line("[Log] Could not open " + tovira::default_log_path().string());
  }

  if (!qt_platform.empty()) {
    tovira::log_line(qt_platform);
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tovira"));
  // A status-item application: closing a dialog must not end it.
  QApplication::setQuitOnLastWindowClosed(false);

  // Termination is routed from here on: a logout while the backends still start ends Tovira
  // through its quit path as soon as the application exists, never by the default action.
  // The windows reach the application, which is made after them (and may open one while it
  // starts): they look it up when used.
  auto app_slot = std::make_shared<tovira::VoiceToTextApp*>(nullptr);
  auto terminated_early = std::make_shared<bool>(false);
  tovira::quit_on_termination_signals([app_slot, terminated_early] {
    if (*app_slot != nullptr) {
      (*app_slot)->_quit_app();
    } else {
      *terminated_early = true;
    }
  });

  // One Tovira per session: a second start shows the first one's settings and leaves.
  tovira::instance::InstanceService instance;
  if (instance.claim() == tovira::instance::InstanceService::Claim::Taken) {
    return leave_to_the_owner();
  }

  // One build serves a platform family; the session picks the family's backends.
  // Its reason (the backends and why) is logged there, and kept for the settings window's About.
  const tovira::PlatformChoice platform_choice = tovira::choose_platform();
  const tovira::PlatformBackends& platform = platform_choice.backends;
  tovira::config.finish_start_up(platform.credentials);
  tovira::net::log_if_key_in_clear(tovira::config.OPENAI_BASE_URL());
  // Test runs keep their counts away from the real statistics file.
  if (const char* stats_file = std::getenv("TOVIRA_STATS_FILE");
      (stats_file != nullptr) && (*stats_file != 0)) {
    tovira::set_stats_file(stats_file);
  }

  auto shell = std::make_shared<tovira::QtShell>();
  int status = 0;
  std::shared_ptr<tovira::History> history;  // also held by the leaked application
  try {
    // Leaked on purpose: worker threads are never joined and may still hold it while the process
    // ends.
    tovira::AppServices services;
    services.recorder = tovira::make_recorder(platform.capture);
    // Kept here too: deleting the model in use lets go of it first.
    auto local_engine = tovira::make_local_engine();
    if (tovira::config.TRANSCRIPTION_ENGINE() == "local") {
      local_engine->preload();
    }
    services.speech = tovira::make_speech_engines(local_engine);
    auto desktop = std::make_shared<tovira::DesktopActions>(
        tovira::DesktopParts{
            platform.clipboard, platform.keystrokes, platform.notifier, platform.front_app,
            platform.sound_commands,
            [shell](const std::string& title, const std::string& message) {
              return shell->show_message(title, message);
            },
            std::make_shared<tovira::ClipboardRescue>(tovira::ClipboardRescue::default_file())},
        tovira::DesktopLimits{platform.paste_unavailable, platform.clipboard_limited,
                              platform.keystrokes_apart});
    services.desktop = desktop;
    services.stats = std::make_shared<tovira::StatsFile>(platform.front_app);
    services.settings = tovira::make_config_settings();
    services.tasks = tovira::make_detached_threads();
    // Once the event loop serves the clipboard: what a killed run's paste replaced comes back.
    services.tasks->run_after(1.0, [desktop] { desktop->recover_clipboard(); });
    services.shell = shell;
    services.hud = tovira::make_qt_hud(platform.overlay);
    services.hotkey_factory =
        tovira::make_hotkey_factory(platform.keyboard, platform.hotkey_labels);
    services.recorder->set_input_device(tovira::config.MICROPHONE());
    // Filled once the history window exists (below): the settings window's History page opens it.
    auto history_ui = std::make_shared<std::shared_ptr<tovira::HistoryUi>>();
    tovira::SettingsWindow::Options window_options;
    window_options.unload_model = [local_engine] { local_engine->unload(); };
    window_options.open_history = [history_ui] {
      if (*history_ui) {
        (*history_ui)->open();
      }
    };
    window_options.microphones = [recorder = services.recorder] {
      // The audio library may be busy with a start that hangs: the window never waits long.
      auto names = std::make_shared<std::vector<std::string>>();
      if (!tovira::run_with_time_limit(
              [recorder, names] { *names = recorder->input_device_names(); }, 2.0)) {
        tovira::log_line("[Audio] The input devices could not be listed in time");
        return std::vector<std::string>{};
      }
      return *names;
    };
    window_options.backends = platform_choice.reason;
    window_options.hotkey_labels = platform.hotkey_labels;
    window_options.hotkey_bound_by = platform.hotkey_bound_by;
    // The window listens to the chosen microphone through the dictation's own recorder.
    window_options.recorder = services.recorder;
    window_options.on_applied = [app_slot, recorder = services.recorder] {
      recorder->set_input_device(tovira::config.MICROPHONE());
      (*app_slot)->apply_settings();
    };
    // vocabulary.txt, replacements.txt and modes.json beside the settings file; the settings
    // window edits them, and a mode's match takes the name the dictation will see.
    services.wording = std::make_shared<tovira::wording::WordingStore>(
        tovira::default_settings_path().parent_path());
    window_options.wording = services.wording;
    window_options.front_application = [desktop = services.desktop] {
      return desktop->get_active_app();
    };
    services.settings_ui =
        std::make_shared<tovira::SettingsOnDemand>([window_options = std::move(window_options)] {
          return std::make_shared<tovira::SettingsWindow>(tovira::config, window_options);
        });
    services.history = tovira::make_history(services.desktop);
    tovira::HistoryWindow::Options history_options;
    history_options.history = services.history;
    history_options.paste_again = [app_slot](const std::string& text) {
      (*app_slot)->controller().paste_again(text);
    };
    history_options.retry = [app_slot](const tovira::HistoryEntry& entry) {
      (*app_slot)->controller().retry(entry);
    };
    services.history_ui =
        std::make_shared<tovira::HistoryOnDemand>([history_options = std::move(history_options)] {
          return std::make_shared<tovira::HistoryWindow>(history_options);
        });
    services.test_recording_ui = std::make_shared<tovira::TestRecordingOnDemand>(
        [desktop = std::weak_ptr(services.desktop)] {
          return std::make_shared<tovira::TestRecordingWindow>(
              tovira::TestRecordingWindow::Options{[desktop](const std::string& text) {
                const auto actions = desktop.lock();
                return actions && actions->copy_to_clipboard(text);
              }});
        });
    *history_ui = services.history_ui;
    services.recordings = tovira::make_recording_store(services.recorder);
    services.upload_encoder = tovira::make_upload_encoder(services.recorder);
    // TRANSCRIPTION_MODE=realtime: the words heard so far show in the overlay as they come.
    tovira::add_realtime_session(services, [app_slot](const std::string& words) {
      if (*app_slot != nullptr) {
        (*app_slot)->preview().show_heard(words);
      }
    });
    // What a dictation freed goes back to the system once it has settled, off every waited path.
    services.state_observer =
        [release = std::make_shared<tovira::memory::IdleReleaseThread>(MEMORY_SETTLE_SECONDS)](
            tovira::AppState state) { release->working(state != tovira::AppState::IDLE); };
    history = services.history;
    auto* app = new tovira::VoiceToTextApp(std::move(services), platform.display_name);
    *app_slot = app;
    const bool low_latency = developer_switch("TOVIRA_LOW_LATENCY")
                                 .value_or(tovira::config.toggle("low_latency").value_or(false));
    const bool refine =
        developer_switch("TOVIRA_REFINE").value_or(tovira::config.toggle("refine").value_or(true));
    app->set_start_toggles(low_latency, refine);
    if (low_latency) {
      tovira::log_line("[Quick] Low-latency release mode enabled (TOVIRA_LOW_LATENCY)");
    }
    if (!refine) {
      tovira::log_line("[Refine] Refinement disabled (TOVIRA_REFINE)");
    }
    if (developer_switch("TOVIRA_HUD").value_or(tovira::config.toggle("overlay").value_or(false))) {
      // As if "Show HUD overlay" were clicked: shows the panel and starts its refresh (or does
      // nothing where the overlay is unsupported).
      app->_toggle_hud();
      tovira::log_line(app->hud_enabled() ? "[HUD] Overlay enabled (TOVIRA_HUD)"
                                          : "[HUD] Overlay not supported in this runtime");
    }
    if (*terminated_early) {
      QMetaObject::invokeMethod(
          &application, [app] { app->_quit_app(); }, Qt::QueuedConnection);
    }
    instance.set_hooks(instance_hooks(app));
    status = app->run();
  } catch (const tovira::StartupAborted& aborted) {
    status = aborted.exit_status;
  }
  // The process ends without destructors: dictations still waiting for the history file are
  // written (or logged) now.
  if (history) {
    history->finish_writing();
  }
  // The name goes before the process: a start right after this one's "Quit" finds it free, and
  // the answer to a --quit has left by then.
  instance.release();
  std::fflush(stdout);
  // Background threads (processing, timers, the preview) end with the process, as daemons do;
  // running static destructors under them would race.
  std::quick_exit(status);
}
