// The upload of a dictation: its Ogg Opus encoded while the user speaks goes to the service with
// the WAV, and an encoding nobody will send is dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/app.h"
#include "app/overlay_ticker.h"
#include "common/service_errors.h"
#include "fakes.h"

namespace tovira {
namespace {

using ::testing::ElementsAre;
using testing::Rig;

class Upload : public ::testing::Test {
 protected:
  // The app is built from the rig with its defaults, so a test that needs other settings, such as
  // keep_history, sets up a rig of its own. The fakes stay reachable through rig and can still be
  // changed after this.
  void SetUp() override { app = rig.make_app(); }
  [[nodiscard]] AppState state() const { return app->dictation().state(); }
  // Declared before app so that it is destroyed after it: members go in reverse order, and the app
  // was made from this rig.
  Rig rig;
  std::unique_ptr<VoiceToTextApp> app;
};

TEST_F(Upload, TheEncodingMadeWhileSpeakingGoesUpWithTheRecording) {
  app->controller().on_hotkey_press();
  EXPECT_THAT(rig.upload_encoder->events, ElementsAre("begin"));
  app->controller().on_hotkey_release();
  // Finished at the release, before the processing run: the recorder's WAV completes it.
  EXPECT_THAT(rig.upload_encoder->events, ElementsAre("begin", "finish"));
  EXPECT_EQ(rig.upload_encoder->finished_with, *rig.recorder->stop_result);
  // The release only queues the processing. It runs here, on the test's own thread, so the checks
  // above see the state before the upload and those below the state after it.
  rig.tasks->run_next_background();
  EXPECT_EQ(state(), AppState::IDLE);
  ASSERT_EQ(rig.speech->uploads.size(), 1u);
  EXPECT_EQ(rig.speech->uploads[0], *rig.upload_encoder->opus);
  EXPECT_THAT(rig.desktop->events, ElementsAre("sound:Ping", "paste:hello world", "sound:Pop"));
}

TEST_F(Upload, WithoutAnEncodingTheWavAloneGoesUp) {
  // With no encoding to hand over, the upload is still recorded, but as an empty entry, because
  // uploads holds the encoding that came with the recording and not the WAV.
  rig.upload_encoder->opus.reset();
  app->controller().on_hotkey_press();
  app->controller().on_hotkey_release();
  rig.tasks->run_next_background();
  ASSERT_EQ(rig.speech->uploads.size(), 1u);
  EXPECT_TRUE(rig.speech->uploads[0].empty());
  EXPECT_EQ(state(), AppState::IDLE);
}

// Three holds end by a release that finds nothing worth sending and one by a cancel. In each the
// encoder must see "discard" straight after "begin", with no "finish" between them.
TEST_F(Upload, AHoldThatSendsNothingDropsItsEncoding) {
  const struct {
    const char* name;
    std::optional<WavBytes> recorded;
    bool cancel;
  } cases[] = {
      {"silence", testing::tone_wav(1.0, 0.0), false},
      {"too short", testing::tone_wav(0.05, 0.3), false},
      {"no audio", std::nullopt, false},
      {"cancelled", testing::tone_wav(1.0, 0.3), true},
  };
  for (const auto& c : cases) {
    // All cases share one rig, so the events of the hold before would otherwise be matched too.
    rig.upload_encoder->events.clear();
    rig.recorder->stop_result = c.recorded;
    app->controller().on_hotkey_press();
    if (c.cancel) {
      app->controller().cancel_recording();
    } else {
      app->controller().on_hotkey_release();
    }
    EXPECT_THAT(rig.upload_encoder->events, ElementsAre("begin", "discard")) << c.name;
    // Puts the app back to idle whatever the dropped hold left behind, so the next press starts
    // afresh.
    app->dictation().set_state(AppState::IDLE);
  }
  EXPECT_TRUE(rig.speech->uploads.empty());
}

// Escape while the dictation is processed: the upload ends (the client sees the cancel and fails,
// or its answer comes anyway), nothing is pasted, and the recording stays to be retried.
TEST_F(Upload, EscapeWhileProcessingPastesNothingAndKeepsTheRecording) {
  // True stands for a client that notices the cancel and throws, false for one that returns its
  // transcript anyway. Both must end the same way. Each pass makes its own rig, which hides the
  // fixture's, so that history and events start empty.
  for (const bool client_fails : {true, false}) {
    Rig rig;
    rig.keep_history = true;
    auto app = rig.make_app();
    bool cancel_seen = false;
    // Called from inside the upload while run_next_background is running, so the cancel arrives in
    // the middle of the request. The flag is read right after it and must already be set by then.
    rig.speech->during_upload = [&](UploadProgress& upload) {
      app->controller().cancel_recording();  // what the cancel key's dispatch runs
      cancel_seen = upload.cancelled;
    };
    if (client_fails) {
      rig.speech->transcribe = []() -> std::string {
        throw TranscriptionError("Network error during transcription: Cancelled");
      };
    }
    app->controller().on_hotkey_press();
    app->controller().on_hotkey_release();
    // Makes sure that the cancel below meets a dictation in processing and not one still
    // recording, which would drop the audio.
    ASSERT_EQ(app->dictation().state(), AppState::PROCESSING);
    rig.tasks->run_next_background();

    EXPECT_TRUE(cancel_seen) << "the client was not told";
    EXPECT_EQ(app->dictation().state(), AppState::IDLE) << client_fails;
    EXPECT_THAT(
        rig.desktop->events,
        ElementsAre("sound:Ping", "sound:Funk",
                    "notify:Voice to Text|Dictation cancelled: the recording is kept (Retry "
                    "Last Failed sends it)"))
        << client_fails;
    ASSERT_EQ(rig.history->entries.size(), 1u);
    const HistoryEntry& entry = rig.history->entries[0];
    // Kept as failed, the outcome that Retry Last Failed looks for, with the reason telling it
    // apart from a service error.
    EXPECT_EQ(entry.outcome, DictationOutcome::failed);
    EXPECT_EQ(entry.reason, "cancelled while processing");
    EXPECT_TRUE(rig.recordings->files.contains(entry.audio_path)) << "the recording went";
    EXPECT_TRUE(rig.stats->recorded.empty());
    EXPECT_TRUE(rig.speech->refined.empty()) << "a cancelled transcript went on to refinement";
  }
}

// The transcript already exists here and the refinement returns it unchanged, so there is text to
// paste. The cancel therefore has to be noticed after the refinement as well. No history was asked
// for, and the message promises no kept recording.
TEST_F(Upload, EscapeDuringTheRefinementPastesNothingEither) {
  rig.speech->refine = [&](const std::string& raw) {
    app->controller().cancel_recording();
    return raw;
  };
  app->controller().on_hotkey_press();
  app->controller().on_hotkey_release();
  rig.tasks->run_next_background();
  EXPECT_EQ(state(), AppState::IDLE);
  EXPECT_THAT(rig.desktop->events,
              ElementsAre("sound:Ping", "sound:Funk", "notify:Voice to Text|Dictation cancelled"));
}

TEST_F(Upload, ACancelledDictationLeavesTheNextOneAlone) {
  app->controller().on_hotkey_press();
  app->controller().on_hotkey_release();
  // The processing is queued but has not begun. The cancel must stick to this dictation alone:
  // carried over, it would stop the second one from pasting.
  app->controller().cancel_recording();
  rig.tasks->run_next_background();
  ASSERT_EQ(state(), AppState::IDLE);
  rig.desktop->events.clear();
  app->controller().on_hotkey_press();
  app->controller().on_hotkey_release();
  rig.tasks->run_next_background();
  EXPECT_THAT(rig.desktop->events, ElementsAre("sound:Ping", "paste:hello world", "sound:Pop"));
}

// A retry sends the kept recording from its file, never read whole into memory here; one the
// service cannot take is a failed entry that says why.
TEST(UploadRetry, SendsTheKeptFileAndSaysWhyOneIsRefused) {
  Rig rig;
  rig.keep_history = true;
  auto app = rig.make_app();
  rig.speech->transcribe = []() -> std::string { throw TranscriptionError("Network error"); };
  app->controller().on_hotkey_press();
  app->controller().on_hotkey_release();
  rig.tasks->run_next_background();
  rig.tasks->run_timers();
  // Taken before the retry, to compare with the path the client is given later.
  const std::string path = rig.history->only().audio_path;
  ASSERT_FALSE(path.empty());

  // A different error from the first one, so the reason and the notification checked below can
  // only come from the retry.
  rig.speech->transcribe = []() -> std::string {
    throw TranscriptionError(
        "Recording too large to upload: 1.4 GB, over the service's 25 MB limit for one request");
  };
  app->controller().retry_last_failed();
  rig.tasks->run_next_background();
  rig.tasks->run_timers();
  EXPECT_THAT(rig.speech->files, ElementsAre(path));
  EXPECT_EQ(rig.history->only().outcome, DictationOutcome::failed);
  EXPECT_THAT(rig.history->only().reason, ::testing::HasSubstr("Recording too large"));
  EXPECT_THAT(rig.desktop->notifications.back(), ::testing::HasSubstr("too large"));
}

TEST_F(Upload, WithTheOverlayOffTheTooltipStillFollowsTheUpload) {
  ASSERT_FALSE(app->overlay().enabled());
  // The first report has no speed to go by and shows no time. One second later 150000 bytes have
  // gone, which leaves 150000 at 150 kB/s, about 1 s. The third report is still at 50% and adds no
  // entry, and the last one clears the tooltip with an empty text.
  rig.speech->during_upload = [&](UploadProgress& upload) {
    upload.report(0, 300000);
    rig.clock->advance(1.0);
    upload.report(150000, 300000);
    upload.report(150001, 300000);  // less than a percent on: nothing new to say
    upload.report(300000, 300000);
  };
  app->controller().on_hotkey_press();
  app->controller().on_hotkey_release();
  rig.tasks->run_next_background();
  EXPECT_THAT(rig.shell->progress,
              ElementsAre("uploading 0 of 300 kB", "uploading 150 of 300 kB, about 1 s left", ""));
}

// The percentage is rounded down, so 299000 of 300000 is 99% and not 100% while bytes remain. The
// time left follows the average speed: 100000 bytes in 2 s is 50 kB/s, and the other 200000 take 4
// s. A remainder of a fraction of a second still reads 1 s, and with nothing sent there is no
// estimate.
TEST(UploadLabels, SayWhatIsSentAndTheTimeLeftWhileBytesRemain) {
  const struct {
    std::uint64_t sent, total;
    double elapsed;
    const char* overlay;
    const char* tooltip;
  } cases[] = {
      {0, 0, 1.0, "", ""},  // not begun
      {0, 300000, 0.5, "\u2191 0%", "uploading 0 of 300 kB"},
      {100000, 300000, 2.0, "\u2191 33% \u00B7 4 s", "uploading 100 of 300 kB, about 4 s left"},
      {299000, 300000, 3.0, "\u2191 99% \u00B7 1 s", "uploading 299 of 300 kB, about 1 s left"},
      {300000, 300000, 3.0, "", ""},  // all sent: the service is at work
  };
  for (const auto& c : cases) {
    const auto labels = OverlayTicker::upload_labels(c.sent, c.total, c.elapsed);
    EXPECT_EQ(labels.overlay, c.overlay) << c.sent;
    EXPECT_EQ(labels.tooltip, c.tooltip) << c.sent;
  }
}

// An upload still running after the release shows on the overlay and in the tooltip, and keeps
// the refresh going until all is sent.
TEST_F(Upload, TheOverlayAndTheTooltipFollowTheUpload) {
  // The overlay starts switched off, so this turns it on before the hold begins.
  app->menu().toggle_hud();
  std::vector<HudUpdate> shown;
  std::vector<bool> running;
  rig.speech->during_upload = [&](UploadProgress& upload) {
    for (const std::uint64_t sent : {0, 150000, 300000}) {
      upload.report(sent, 300000);
      // The clock moves between the report and the tick, so the labels count that second too: at
      // the tick for 150000 bytes 2 s have passed, which makes 75 kB/s and 2 s left.
      rig.clock->advance(1.0);
      // Cleared so that the update picked up below is one this tick made.
      rig.hud->updates.clear();
      app->overlay().tick();
      shown.push_back(rig.hud->updates.back());
      // Read after the tick, which decides whether the refresh goes on. It stops once all bytes
      // are sent, when the status is a bare ellipsis.
      running.push_back(app->overlay().timer_running());
    }
  };
  app->controller().on_hotkey_press();
  app->controller().on_hotkey_release();
  rig.tasks->run_next_background();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].status, "\u2191 0%");
  EXPECT_EQ(shown[1].status, "\u2191 50% \u00B7 2 s");
  EXPECT_EQ(shown[2].status, "\u2026");
  EXPECT_EQ(shown[1].status_tone, "processing");
  EXPECT_THAT(running, ElementsAre(true, true, false));
  EXPECT_THAT(rig.shell->progress,
              ElementsAre("uploading 0 of 300 kB", "uploading 150 of 300 kB, about 2 s left", ""));
}

}  // namespace
}  // namespace tovira
