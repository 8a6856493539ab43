// The built program on the headless desktop: one instance per session, the command line's
// commands against it, toggle mode and Escape. A fake speech service on loopback answers every
// transcription; the text window in front shows what was typed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "fake_openai.h"
#include "rig.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using testing::FakeOpenAIServer;
using testing::FakeResponse;
using ::testing::HasSubstr;
using testing::RecordedRequest;

const std::string SPOKEN = "words from the command line";

// `tovira ARGUMENTS...` as a user types it; it talks to the running instance over the session bus.
process::Outcome tovira_command(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {TOVIRA_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return rig::run(argv, 20);
}

class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    rig::require_rig();
    dir = rig::scratch_dir("instance",
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    server.set_responder(
        [](const RecordedRequest&) { return FakeResponse::transcription(SPOKEN); });
  }

  // The window in front and the program, ready for the hotkey.
  void start(std::vector<std::string> environment = {}) {
    window = std::make_unique<rig::TextWindow>(dir);
    ASSERT_FALSE(window->failure()) << *window->failure();
    rig::ToviraOptions options;
    options.base_url = server.base_url();
    options.environment = std::move(environment);
    tovira = std::make_unique<rig::Tovira>(dir, options);
    ASSERT_FALSE(tovira->tray_window().empty()) << "no status item appeared";
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // listener running
  }

  void expect_command_succeeds(const std::vector<std::string>& arguments) {
    const process::Outcome outcome = tovira_command(arguments);
    EXPECT_TRUE(outcome.succeeded())
        << arguments[0] << ": " << outcome.failure.value_or("") << outcome.standard_error;
  }

  // The states logged from `from` on become `expected`.
  void expect_states(std::size_t from, const std::vector<std::string>& expected) {
    EXPECT_TRUE(tovira->wait_for_states(from, expected)) << tovira->log();
  }

  // Waits for the settings window the program opened and closes it as a user would.
  static void close_settings_window() {
    std::string id;
    ASSERT_TRUE(rig::wait_until([&] {
      const process::Outcome found =
          rig::run({"xdotool", "search", "--onlyvisible", "--name", "^Tovira Settings$"});
      id = found.succeeded() ? rig::lines_of(found.standard_output).front() : "";
      return !id.empty();
    })) << "the settings window did not open";
    rig::run({"xdotool", "windowactivate", "--sync", id, "key", "Escape"});
    EXPECT_TRUE(rig::wait_until([&] {
      return !rig::run({"xdotool", "search", "--onlyvisible", "--name", "^Tovira Settings$"})
                  .succeeded();
    })) << "the settings window did not close";
  }

  void quit() {
    const process::Outcome outcome = tovira->quit();
    EXPECT_TRUE(outcome.succeeded()) << outcome.failure.value_or("");
  }

  fs::path dir;
  FakeOpenAIServer server;
  std::unique_ptr<rig::TextWindow> window;
  std::unique_ptr<rig::Tovira> tovira;
};

TEST_F(Instance, ASecondStartLeavesAtOnceAndTheFirstKeepsServing) {
  start();
  const process::Outcome second = tovira_command({});
  ASSERT_FALSE(second.failure) << *second.failure;
  EXPECT_EQ(second.exit_status, 0) << second.standard_output << second.standard_error;
  EXPECT_THAT(second.standard_output, HasSubstr("[Instance] Tovira is already running"));
  // The second one never listened for the hotkey nor showed anything.
  EXPECT_THAT(second.standard_output, ::testing::Not(HasSubstr("[State]")));

  // The first one opened its settings window for the user who started it again; once that is
  // closed, the first one still answers, and is the one that dictates.
  close_settings_window();
  window->activate();
  const std::size_t before = tovira->states().size();
  expect_command_succeeds({"--press"});
  expect_states(before, {rig::RECORDING});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  expect_command_succeeds({"--release"});
  EXPECT_TRUE(window->shows(SPOKEN)) << window->text() << "\n" << tovira->log();
  quit();
}

struct CommandCase {
  const char* name;
  std::vector<std::string> environment;
  std::vector<std::string> start, stop;  // the command lines that start and end the recording
};

class Commands : public Instance, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, StartAndStopFromTheCommandLineDictateIntoTheWindow) {
  const CommandCase& c = GetParam();
  start(c.environment);
  const std::size_t before = tovira->states().size();
  expect_command_succeeds(c.start);
  expect_states(before, {rig::RECORDING});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  expect_command_succeeds(c.stop);
  EXPECT_TRUE(window->shows(SPOKEN)) << window->text();
  expect_states(before, {rig::RECORDING, rig::PROCESSING, rig::IDLE});
  EXPECT_EQ(server.request_count(), 1U);
  quit();
}

INSTANTIATE_TEST_SUITE_P(
    Rig, Commands,
    ::testing::Values(CommandCase{"press_release", {}, {"--press"}, {"--release"}},
                      CommandCase{"toggle", {}, {"--toggle"}, {"--toggle"}},
                      CommandCase{
                          "toggle_mode_presses", {"HOTKEY_MODE=toggle"}, {"--press"}, {"--press"}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST_F(Instance, CancelFromTheCommandLineUploadsNothing) {
  start();
  const std::size_t before = tovira->states().size();
  expect_command_succeeds({"--toggle"});
  expect_states(before, {rig::RECORDING});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  expect_command_succeeds({"--cancel"});
  expect_states(before, {rig::RECORDING, rig::IDLE});
  EXPECT_TRUE(tovira->log_contains("[Cancel] Recording cancelled; nothing was sent"));
  // A release after the cancel finds nothing to stop.
  expect_command_succeeds({"--release"});
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(server.request_count(), 0U);
  EXPECT_EQ(window->settled_text(), "");
  quit();
}

TEST_F(Instance, EscapeDuringAHoldCancelsItAndReachesNoWindow) {
  start();
  const std::size_t before = tovira->states().size();
  ASSERT_TRUE(rig::press_hotkey());
  expect_states(before, {rig::RECORDING});
  EXPECT_TRUE(rig::wait_until([&] { return tovira->capturing(); })) << "no recording stream";
  EXPECT_TRUE(rig::run({"xdotool", "key", "Escape"}).succeeded());
  expect_states(before, {rig::RECORDING, rig::IDLE});
  ASSERT_TRUE(rig::release_hotkey());
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(server.request_count(), 0U);
  expect_states(before, {rig::RECORDING, rig::IDLE});

  // Escape belongs to the window again once no recording runs; the hotkey still dictates.
  EXPECT_FALSE(
      tovira->log_contains("[Hotkey] Another program holds Escape; it cannot cancel "
                           "this recording"));
  ASSERT_TRUE(rig::press_hotkey());
  expect_states(before, {rig::RECORDING, rig::IDLE, rig::RECORDING});
  // Held as long as the other dictations here: a loaded machine may start the capture late, and
  // a quarter of a second is too short to count as speech.
  EXPECT_TRUE(rig::wait_until([&] { return tovira->capturing(); })) << "no recording stream";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(rig::release_hotkey());
  EXPECT_TRUE(window->shows(SPOKEN)) << window->text() << "\n" << tovira->log();
  quit();
}

TEST_F(Instance, QuitEndsItAndThenNoCommandFindsAnInstance) {
  for (const char* command : {"--toggle", "--quit"}) {
    const process::Outcome none = tovira_command({command});
    ASSERT_FALSE(none.failure) << *none.failure;
    EXPECT_EQ(none.exit_status, 1);
    EXPECT_THAT(none.standard_error, HasSubstr("Tovira is not running"));
  }
  start();
  expect_command_succeeds({"--quit"});
  const auto ended = tovira->finished(15);
  ASSERT_TRUE(ended.has_value()) << "still running after --quit";
  EXPECT_TRUE(ended->succeeded()) << ended->failure.value_or("");

  const process::Outcome after = tovira_command({"--toggle"});
  EXPECT_EQ(after.exit_status, 1);
  EXPECT_THAT(after.standard_error, HasSubstr("--toggle: Tovira is not running"));
}

TEST_F(Instance, SettingsPasteLastAndRetryLastReachTheRunningProgram) {
  start();
  expect_command_succeeds({"--settings"});
  close_settings_window();
  window->activate();

  // Nothing dictated and nothing failed yet: each says so and leaves the window alone.
  expect_command_succeeds({"--paste-last"});
  expect_command_succeeds({"--retry-last"});
  EXPECT_TRUE(rig::wait_until([&] {
    return tovira->log().find("[Instance] --retry-last from the command line") != std::string::npos;
  })) << tovira->log();

  // After a dictation, --paste-last types its text once more.
  const std::size_t before = tovira->states().size();
  expect_command_succeeds({"--press"});
  expect_states(before, {rig::RECORDING});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  expect_command_succeeds({"--release"});
  ASSERT_TRUE(window->shows(SPOKEN)) << window->text() << "\n" << tovira->log();
  expect_command_succeeds({"--paste-last"});
  EXPECT_TRUE(window->shows(std::string(SPOKEN) + SPOKEN)) << window->text();
  quit();
}

}  // namespace
}  // namespace tovira
