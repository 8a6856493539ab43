// The upload of a dictation: its Ogg Opus encoded while the user speaks goes to the service with
// the WAV, and an encoding nobody will send is dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/app.h"
#include "fakes.h"

namespace tovira {
namespace {

using ::testing::ElementsAre;
using testing::Rig;

class Upload : public ::testing::Test {
 protected:
  void SetUp() override { app = rig.make_app(); }
  [[nodiscard]] AppState state() const { return app->dictation().state(); }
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
  rig.tasks->run_next_background();
  EXPECT_EQ(state(), AppState::IDLE);
  ASSERT_EQ(rig.speech->uploads.size(), 1u);
  EXPECT_EQ(rig.speech->uploads[0], *rig.upload_encoder->opus);
  EXPECT_THAT(rig.desktop->events, ElementsAre("sound:Ping", "paste:hello world", "sound:Pop"));
}

TEST_F(Upload, WithoutAnEncodingTheWavAloneGoesUp) {
  rig.upload_encoder->opus.reset();
  app->controller().on_hotkey_press();
  app->controller().on_hotkey_release();
  rig.tasks->run_next_background();
  ASSERT_EQ(rig.speech->uploads.size(), 1u);
  EXPECT_TRUE(rig.speech->uploads[0].empty());
  EXPECT_EQ(state(), AppState::IDLE);
}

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
    rig.upload_encoder->events.clear();
    rig.recorder->stop_result = c.recorded;
    app->controller().on_hotkey_press();
    if (c.cancel) {
      app->controller().cancel_recording();
    } else {
      app->controller().on_hotkey_release();
    }
    EXPECT_THAT(rig.upload_encoder->events, ElementsAre("begin", "discard")) << c.name;
    app->dictation().set_state(AppState::IDLE);
  }
  EXPECT_TRUE(rig.speech->uploads.empty());
}

}  // namespace
}  // namespace tovira
