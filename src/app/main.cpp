// Entry point and composition root: chooses the platform's backends, settles the configuration,
// builds the application object from its parts and runs its event loop until "Quit".
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/production/desktop_actions.h"
#include "app/production/production.h"
#include "app/qt/qt_hud.h"
#include "app/qt/qt_shell.h"
#include "app/qt/termination.h"
#include "common/log.h"
#include "config/config.h"
#include "net/http.h"
#include "platform/platform.h"
#include "stats/stats.h"

namespace {

constexpr const char* USAGE =
    "Usage: tovira [--help] [--version]\n"
    "\n"
    "Hold-to-talk dictation from the system tray: hold the hotkey (Super+Shift+Space unless\n"
    "HOTKEY_MODIFIERS / HOTKEY_KEY say otherwise), speak, and let go; the transcript is typed\n"
    "into the application in front. Settings come from the environment and the .env file\n"
    "(see .env.example).\n";

// Developer switches for the start values of the menu toggles (tests and benchmarks).
std::optional<bool> developer_switch(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("tovira %s\n", TOVIRA_VERSION);
      return 0;
    }
    std::fprintf(stderr, "tovira: unknown argument '%s'\n\n%s", argv[i], USAGE);
    return 2;
  }

  // Before any thread exists.
  tovira::net::global_init();

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tovira"));
  // A status-item application: closing a dialog must not end it.
  QApplication::setQuitOnLastWindowClosed(false);

  // Test and benchmark runs name their own .env file: children never receive a key through the
  // environment.
  tovira::Config::StartupOptions startup;
  if (const char* env_file = std::getenv("TOVIRA_ENV_FILE");
      (env_file != nullptr) && (*env_file != 0)) {
    startup.env_file = env_file;
  }
  // One build serves a platform family; the session picks the family's backends.
  const tovira::PlatformBackends platform = tovira::choose_platform().backends;
  tovira::config.start_up(platform.credentials, startup);
  // Test runs keep their counts away from the real statistics file.
  if (const char* stats_file = std::getenv("TOVIRA_STATS_FILE");
      (stats_file != nullptr) && (*stats_file != 0)) {
    tovira::set_stats_file(stats_file);
  }

  auto shell = std::make_shared<tovira::QtShell>();
  int status = 0;
  try {
    // Leaked on purpose: worker threads are never joined and may still hold it while the process
    // ends.
    tovira::AppServices services;
    services.recorder = tovira::make_recorder(platform.capture);
    services.speech = tovira::make_speech_clients();
    services.desktop = std::make_shared<tovira::DesktopActions>(
        tovira::DesktopParts{platform.clipboard, platform.keystrokes, platform.notifier,
                             platform.front_app, platform.sound_commands});
    services.stats = std::make_shared<tovira::StatsFile>(platform.front_app);
    services.settings = tovira::make_config_settings();
    services.tasks = tovira::make_detached_threads();
    services.shell = shell;
    services.hud = tovira::make_qt_hud(platform.overlay);
    services.hotkey_factory = tovira::make_hotkey_factory(platform.keyboard);
    services.history = tovira::make_history(services.desktop);
    services.recordings = tovira::make_recording_store(services.recorder);
    auto* app = new tovira::VoiceToTextApp(std::move(services), platform.display_name);
    const bool low_latency = developer_switch("TOVIRA_LOW_LATENCY").value_or(false);
    const bool refine = developer_switch("TOVIRA_REFINE").value_or(true);
    app->set_start_toggles(low_latency, refine);
    if (low_latency) {
      tovira::log_line("[Quick] Low-latency release mode enabled (TOVIRA_LOW_LATENCY)");
    }
    if (!refine) {
      tovira::log_line("[Refine] Refinement disabled (TOVIRA_REFINE)");
    }
    if (developer_switch("TOVIRA_HUD").value_or(false)) {
      // As if "Show HUD overlay" were clicked: shows the panel and starts its refresh (or does
      // nothing where the overlay is unsupported).
      app->_toggle_hud();
      tovira::log_line(app->hud_enabled() ? "[HUD] Overlay enabled (TOVIRA_HUD)"
                                          : "[HUD] Overlay not supported in this runtime");
    }
    tovira::quit_on_termination_signals([app] { app->_quit_app(); });
    status = app->run();
  } catch (const tovira::StartupAborted& aborted) {
    status = aborted.exit_status;
  }
  std::fflush(stdout);
  // Background threads (processing, timers, the preview) end with the process, as daemons do;
  // running static destructors under them would race.
  std::quick_exit(status);
}
