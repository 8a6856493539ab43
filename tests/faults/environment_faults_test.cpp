// The program's surroundings failing: damaged or unwritable statistics and settings, no sound
// server, no X display, no session bus for the credential store, another program holding
// Tovira's name on the session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDBusConnection>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_openai.h"
#include "rig_support.h"

namespace tovira::faults {
namespace {

using tovira::testing::FakeOpenAIServer;
using tovira::testing::FakeResponse;
using tovira::testing::RecordedRequest;

void answer_with(FakeOpenAIServer& server, const std::string& transcript) {
  server.set_responder([transcript](const RecordedRequest& request) {
    if (request.path.find("/audio/transcriptions") != std::string::npos) {
      return FakeResponse::transcription(transcript);
    }
    return FakeResponse::completion(testing::transcript_in_refine_request(request).value_or(""));
  });
}

struct FileFault {
  const char* name;
  // Prepares the test's folder and returns the path the program is given.
  std::function<fs::path(const fs::path& dir)> prepare;
};

// Starts tovira in `dir`, dictates each text into a window there and quits: every text must
// arrive and the program must end with status 0.
void dictate_then_quit(FakeOpenAIServer& server, const fs::path& dir, ToviraOptions options,
                       const std::vector<std::string>& texts) {
  TextWindow window(dir);
  ASSERT_FALSE(window.failure()) << *window.failure();
  options.base_url = server.base_url();
  Tovira tovira(dir, options);
  ASSERT_FALSE(tovira.tray_window().empty()) << tovira.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  for (const std::string& text : texts) {
    answer_with(server, text);
    EXPECT_TRUE(dictate_successfully(tovira, window, text));
  }
  const auto outcome = tovira.quit();
  EXPECT_EQ(outcome.exit_status, 0) << tovira.log();
}

// For each row, in a folder of its own: prepares the file, lets `give` hand its path to the
// program, then dictates the texts and quits.
void dictate_with_each(const std::vector<FileFault>& rows, const std::string& name,
                       const std::function<void(ToviraOptions&, const fs::path&)>& give,
                       const std::vector<std::string>& texts) {
  FakeOpenAIServer server;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = scratch_dir(name);
    ToviraOptions options;
    give(options, row.prepare(dir));
    dictate_then_quit(server, dir, options, texts);
  }
}

TEST(EnvironmentFaults, DictationPastesWhateverStateTheStatisticsFileIsIn) {
  require_rig();
  const std::vector<FileFault> rows = {
      // The statistics file the program is given.
      // A regular file where the folder should be: unwritable even for root.
      {"folder is a file",
       [](const fs::path& dir) {
         std::ofstream(dir / "blocker") << "x";
         return dir / "blocker" / "stats.json";
       }},
      {"damaged json",
       [](const fs::path& dir) {
         std::ofstream(dir / "stats.json") << R"({"total_dictations": 3, "apps": {"x": )";
         return dir / "stats.json";
       }},
      {"wrong json shape",
       [](const fs::path& dir) {
         std::ofstream(dir / "stats.json") << R"({"total_dictations": "many", "apps": [1, 2]})";
         return dir / "stats.json";
       }},
      {"file is a folder",
       [](const fs::path& dir) {
         fs::create_directories(dir / "stats.json");
         return dir / "stats.json";
       }},
  };
  dictate_with_each(
      rows, "stats",
      [](ToviraOptions& options, const fs::path& prepared) { options.stats_file = prepared; },
      {"first despite the file.", "second despite the file."});
}

TEST(EnvironmentFaults, DictationWorksWhateverStateTheSettingsFileIsIn) {
  require_rig();
  auto settings_file = [](const fs::path& home) {
    fs::create_directories(home / "Tovira");
    return home / "Tovira" / "settings.json";
  };
  const std::vector<FileFault> rows = {
      // The configuration home the program is given.
      // A regular file where the configuration home should be: no settings folder can be made.
      {"folder is a file",
       [](const fs::path& dir) {
         std::ofstream(dir / "blocker") << "x";
         return dir / "blocker";
       }},
      {"damaged json",
       [&](const fs::path& dir) {
         std::ofstream(settings_file(dir / "config")) << R"({"active_profile": "work", "prof)";
         return dir / "config";
       }},
      {"wrong json shape",
       [&](const fs::path& dir) {
         std::ofstream(settings_file(dir / "config")) << R"(["personal", {"profiles": 3}])";
         return dir / "config";
       }},
      {"file is a folder",
       [&](const fs::path& dir) {
         fs::create_directories(settings_file(dir / "config"));
         return dir / "config";
       }},
  };
  dictate_with_each(rows, "settings",
                    [](ToviraOptions& options, const fs::path& prepared) {
                      // The settings file is read only with the gateway menu on.
                      options.environment = {"TOVIRA_ENABLE_GATEWAY_MENU=1",
                                             "XDG_CONFIG_HOME=" + prepared.string()};
                    },
                    {"settings could not stop this."});
}

TEST(EnvironmentFaults, NoSoundServerShowsTheRecordingFailureAndStaysResponsive) {
  require_rig();
  const fs::path dir = scratch_dir("no-sound");
  NotificationServer notifications;
  ASSERT_EQ(notifications.start(), std::nullopt);
  ToviraOptions options;
  options.environment = {"PULSE_SERVER=unix:" + (dir / "no-such-socket").string()};
  Tovira tovira(dir, options);
  ASSERT_FALSE(tovira.tray_window().empty()) << tovira.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::size_t before = tovira.states().size();
    const std::size_t notes_before = notifications.received().size();
    ASSERT_TRUE(hold_hotkey(tovira, 0.1, 20.0)) << tovira.log();
    ASSERT_TRUE(tovira.wait_for_states(before, {RECORDING, ERROR, IDLE}));
    const auto notes = notifications.received();
    ASSERT_EQ(notes.size(), notes_before + 1);
    EXPECT_EQ(notes.back(), std::make_pair(std::string("Voice to Text"),
                                           std::string("Failed to start recording")));
  }
  const auto outcome = tovira.quit();
  EXPECT_EQ(outcome.exit_status, 0) << tovira.log();
}

ToviraOptions without_display() {
  ToviraOptions options;
  options.unset = {"DISPLAY"};
  options.environment = {"QT_QPA_PLATFORM=offscreen"};
  return options;
}

int lines_containing(const std::string& log, const std::string& part) {
  int count = 0;
  for (const auto& line : lines_of(log)) {
    count += line.find(part) != std::string::npos ? 1 : 0;
  }
  return count;
}

TEST(EnvironmentFaults, WithoutAnXDisplayItStartsAndSaysTheHotkeyIsOff) {
  require_rig();
  const fs::path dir = scratch_dir("no-display");
  Tovira tovira(dir, without_display());
  EXPECT_TRUE(wait_until([&] { return lines_containing(tovira.log(), "No X display") > 0; }))
      << tovira.log();
  EXPECT_EQ(lines_containing(tovira.log(), "No X display"), 1) << tovira.log();
  EXPECT_EQ(tovira.finished(2.0), std::nullopt) << "ended by itself:\n" << tovira.log();
  tovira.kill_now();
  (void)tovira.finished(10);
}

// Without a display there is neither a status item (so no "Quit") nor a hotkey: a termination
// signal is the only way to end it, and it must take the ordinary quit path, also while the
// backends are still starting (a logout right after login).
TEST(EnvironmentFaults, WithoutAnXDisplayTerminationEndsItWithStatusZero) {
  require_rig();
  const struct {
    const char* when;
    const char* after_line;
  } cases[] = {
      {"while the backends start", "[Platform]"},
      {"once the hotkey is known to be off", "No X display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    const fs::path dir = scratch_dir("no-display-term");
    Tovira tovira(dir, without_display());
    ASSERT_TRUE(
        wait_until([&] { return lines_containing(tovira.log(), c.after_line) > 0; }, 15.0, 1));
    tovira.terminate();
    const auto outcome = tovira.finished(10);
    ASSERT_TRUE(outcome.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(outcome->exit_status, 0) << tovira.log();
  }
}

TEST(EnvironmentFaults, UnreachableCredentialStoreStillStarts) {
  require_rig();
  const fs::path dir = scratch_dir("no-keyring");
  ToviraOptions options;
  options.environment = {"TOVIRA_ENABLE_GATEWAY_MENU=1",
                         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()};
  Tovira tovira(dir, options);
  ASSERT_FALSE(tovira.tray_window().empty()) << tovira.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto outcome = tovira.quit();
  EXPECT_EQ(outcome.exit_status, 0) << tovira.log();
}

TEST(EnvironmentFaults, AnotherProgramHoldingTheNameStopsTheStartAndSaysSo) {
  require_rig();
  const fs::path dir = scratch_dir("name-taken");
  NotificationServer notifications;
  ASSERT_EQ(notifications.start(), std::nullopt);
  // Holds io.tovira.Tovira and serves nothing, as an unrelated program would.
  const QString connection = QStringLiteral("tovira-faults-squatter-%1").arg(::getpid());
  auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection);
  ASSERT_TRUE(bus.registerService(QStringLiteral("io.tovira.Tovira")));

  Tovira tovira(dir);
  const auto outcome = tovira.finished(30);
  bus.unregisterService(QStringLiteral("io.tovira.Tovira"));
  QDBusConnection::disconnectFromBus(connection);
  ASSERT_TRUE(outcome.has_value()) << "still running:\n" << tovira.log();
  EXPECT_EQ(outcome->exit_status, 1) << tovira.log();
  const std::string said = "Tovira cannot start: the program that owns io.tovira.Tovira (process " +
                           std::to_string(::getpid()) + ") on the session bus is not Tovira";
  EXPECT_EQ(lines_containing(tovira.log(), "tovira: " + said), 1) << tovira.log();
  bool notified = false;
  for (const auto& [title, message] : notifications.received())
    notified = notified || message.starts_with(said);
  EXPECT_TRUE(notified) << "no notification told the user";
}

}  // namespace
}  // namespace tovira::faults
