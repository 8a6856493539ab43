// Whole dictations with the built program in realtime mode: the hotkey held on the headless
// desktop, speech played into the virtual microphone, a realtime service of ours on loopback that
// transcribes as the audio arrives, and the fake speech service for the refinement and for the
// upload a failed session falls back to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "fake_openai.h"
#include "fake_realtime.h"
#include "rig.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using testing::FakeOpenAIServer;
using testing::FakeRealtime;
using testing::FakeResponse;
using ::testing::HasSubstr;
using testing::RecordedRequest;

// Qt allows one application object per process, so the function-local static is built on the first
// call and the later parameter rows get the same one. argc and argv are static too, because
// QCoreApplication keeps references to them for its whole life.
QCoreApplication& qt_application() {
  static int argc = 1;
  static char name[] = "realtime_e2e_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  return application;
}

// Synthesises the sentence to a file first, so that the hold contains only playback. A failed
// ASSERT here returns from this helper alone; the calling test goes on.
void dictate(const fs::path& dir, const std::string& sentence) {
  const fs::path wav = dir / "speech.wav";
  ASSERT_TRUE(
      rig::run({"flite", "-voice", "kal16", "-t", sentence, "-o", wav.string()}).succeeded());
  ASSERT_TRUE(rig::press_hotkey());
  // Speech starts 600 ms into the hold and ends 300 ms before the release, so neither end of the
  // sentence is cut by the key's timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // EXPECT rather than ASSERT: a failed playback must still reach the release below, or the hotkey
  // would stay held down on the desktop.
  EXPECT_TRUE(rig::run({"paplay", "-d", "vmic_feed", wav.string()}, 30).succeeded());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(rig::release_hotkey());
}

struct RealtimeCase {
  const char* name;
  FakeRealtime::Fault fault;
  std::string expected_text;
  std::size_t uploads;  // final transcriptions the fake speech service was asked for
  std::string expected_log;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages
// instead of the struct's bytes.
void PrintTo(const RealtimeCase& c, std::ostream* out) {
  *out << c.name;
}

class RealtimeDictation : public ::testing::TestWithParam<RealtimeCase> {};

TEST_P(RealtimeDictation, TheTextComesFromTheSessionOrFromTheUploadWhenItFails) {
  const RealtimeCase& c = GetParam();
  rig::require_rig({{"xdotool", "version"}, {"flite", "--version"}, {"paplay", "--version"}});
  qt_application();
  const fs::path dir = rig::scratch_dir("realtime-e2e", c.name);

  // Both fakes are declared before the program, so they are destroyed after it and outlive it even
  // when an ASSERT returns early.
  FakeRealtime realtime(
      {.transcript = "hello from the realtime service", .fault = c.fault, .key = rig::DUMMY_KEY});
  FakeOpenAIServer server;
  // The upload's text differs from the session's and from the spoken sentence, so the window's
  // text shows which route supplied it. Refinement echoes its transcript and leaves that text
  // unchanged.
  server.set_responder([](const RecordedRequest& request) {
    if (request.path.find("/audio/transcriptions") != std::string::npos) {
      return FakeResponse::transcription("hello from the upload");
    }
    return FakeResponse::completion(testing::transcript_in_refine_request(request).value_or(""));
  });

  rig::TextWindow window(dir);
  ASSERT_FALSE(window.failure()) << *window.failure();
  rig::ToviraOptions options;
  options.base_url = server.base_url();
  options.refine = true;
  options.environment = {"TRANSCRIPTION_MODE=realtime", "REALTIME_URL=" + realtime.url()};
  rig::Tovira tovira(dir, options);
  ASSERT_FALSE(tovira.tray_window().empty()) << "no status item appeared";
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // listener running

  dictate(dir, "hello from the virtual microphone, dictated in realtime");
  EXPECT_TRUE(rig::wait_until([&] { return window.text() == c.expected_text; }))
      << "window shows: " << window.text() << "\n"
      << tovira.log();

  // Quitting comes before the log and the fakes' records are checked, so a late upload or second
  // session would still be counted.
  const process::Outcome outcome = tovira.quit();
  ASSERT_FALSE(outcome.failure) << *outcome.failure;
  EXPECT_THAT(tovira.log(), HasSubstr(c.expected_log));

  const FakeRealtime::Seen seen = realtime.seen();
  // Holds for the failing rows too: a failed session is followed by the upload, not by another
  // session.
  EXPECT_EQ(seen.sessions, 1);
  EXPECT_EQ(seen.authorization, "Bearer " + rig::DUMMY_KEY);
  std::size_t uploads = 0;
  for (const auto& request : server.requests()) {
    // Refinement requests reach the same server, so only transcription paths count: "dropped" must
    // give 1, "session" 0.
    uploads += request.path.find("/audio/transcriptions") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(uploads, c.uploads);
  if (c.fault == FakeRealtime::Fault::NONE) {
    // The hold's audio went up while it lasted: a second and more of it at 24 kHz.
    EXPECT_GT(seen.audio.size(), std::size_t{24000});
    EXPECT_EQ(seen.types.back(), "input_audio_buffer.commit");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rig, RealtimeDictation,
    ::testing::Values(
        RealtimeCase{"session", FakeRealtime::Fault::NONE, "hello from the realtime service", 0,
                     "Input:  hello from the realtime service"},
        RealtimeCase{"dropped", FakeRealtime::Fault::DROP_ON_AUDIO, "hello from the upload", 1,
                     "[Realtime] "},
        RealtimeCase{"refused", FakeRealtime::Fault::ERROR_ON_COMMIT, "hello from the upload", 1,
                     "The service reported an error: The model does not exist; the recording "
                     "goes up whole"}),
    [](const ::testing::TestParamInfo<RealtimeCase>& info) {
      // The name becomes the test's suffix, so it must be unique and hold only letters, digits and
      // underscores.
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace tovira
