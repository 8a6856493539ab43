// After a failure: a press in the error state starts the next dictation, and the failure
// notification says of the recording only what is true.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "common/service_errors.h"
#include "fakes.h"

namespace tovira {
namespace {

using ::testing::Contains;
using testing::Rig;

// A user presses again at once after a failure: the error state must not swallow that hold.
TEST(ControllerErrorState, APressInTheErrorStateStartsTheNextDictation) {
  // Each case breaks a different stage: the service throws, the recorder returns three seconds of
  // silence, or the recorder refuses to start. All three must end in the same ERROR state.
  const struct {
    const char* name;
    std::function<void(Rig&)> fail;
  } cases[] = {
      {"transcription failed",
       [](Rig& r) {
         r.speech->transcribe = []() -> std::string { throw TranscriptionError("429"); };
       }},
      {"nothing heard", [](Rig& r) { r.recorder->stop_result = testing::tone_wav(3.0, 0.0); }},
      {"microphone did not start", [](Rig& r) { r.recorder->start_result = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.keep_history = true;
    auto app = rig.make_app();
    c.fail(rig);
    app->controller().on_hotkey_press();
    app->controller().on_hotkey_release();
    // A case can fail before any work is queued, so the task runs only if there is one. ERROR is
    // required either way, or the second press would prove nothing.
    if (!rig.tasks->background.empty()) {
      rig.tasks->run_next_background();
    }
    ASSERT_EQ(app->dictation().state(), AppState::ERROR);

    // All three fakes are repaired, whichever one the case broke, so the second dictation can
    // succeed.
    rig.recorder->start_result = true;
    rig.recorder->stop_result = testing::tone_wav(1.0, 0.3);
    rig.speech->transcribe = [] { return std::string("said again"); };
    app->controller().on_hotkey_press();
    EXPECT_EQ(app->dictation().state(), AppState::RECORDING);
    // The failed attempt counts as a start too, even where the microphone did not come up, so the
    // new hold makes two.
    EXPECT_EQ(rig.recorder->starts, 2);
    EXPECT_EQ(app->dictation().hud_record().phase, HudState::RECORDING);
    // The failure's timer ends only the error state, not the hold that followed it.
    rig.tasks->run_timers();
    EXPECT_EQ(app->dictation().state(), AppState::RECORDING);
    app->controller().on_hotkey_release();
    // Exactly one queued task shows that the release led to one transcription and that the failed
    // run left nothing behind.
    ASSERT_EQ(rig.tasks->background.size(), 1u);
    rig.tasks->run_next_background();
    EXPECT_EQ(app->dictation().state(), AppState::IDLE);
    EXPECT_EQ(rig.desktop->events.back(), "sound:Pop");
    EXPECT_EQ(rig.desktop->clipboard, "said again");
  }
}

// The failed run is still telling the user when the next hold ends: its end must leave the new
// run's PROCESSING alone, or a third press would record while the second is processed.
TEST(ControllerErrorState, AFailedRunEndingLateLeavesTheNextRunItsState) {
  // Runs a hook from inside the notification call, which puts the test's own key presses in the
  // middle of the failing run, before that run has returned.
  class TellingDesktop : public testing::FakeDesktop {
   public:
    bool show_notification(const std::string& title, const std::string& message) override {
      const bool shown = FakeDesktop::show_notification(title, message);
      if (on_notify) {
        // The hook is emptied before it is called, so a further notification, even one raised
        // while the hook runs, cannot start another hold.
        std::exchange(on_notify, nullptr)();
      }
      return shown;
    }
    std::function<void()> on_notify;
  };
  Rig rig;
  rig.keep_history = true;
  // Handed to the rig before make_app so that the app uses this desktop; the typed pointer stays
  // here because on_notify is not part of the base fake.
  auto desktop = std::make_shared<TellingDesktop>();
  rig.desktop = desktop;
  auto app = rig.make_app();
  rig.speech->transcribe = []() -> std::string { throw TranscriptionError("down"); };
  // Press and release happen while the first run is still inside its notification, so the second
  // dictation is already queued when the first one finishes.
  desktop->on_notify = [&] {
    EXPECT_EQ(app->dictation().state(), AppState::ERROR);
    app->controller().on_hotkey_press();
    app->controller().on_hotkey_release();
  };
  app->controller().on_hotkey_press();
  app->controller().on_hotkey_release();
  // Runs only the first, failing task. The second hold takes place within this call and leaves its
  // own task waiting.
  rig.tasks->run_next_background();
  EXPECT_EQ(app->dictation().state(), AppState::PROCESSING);
  // The first failure's timer must not turn the second run's PROCESSING into IDLE either.
  rig.tasks->run_timers();
  EXPECT_EQ(app->dictation().state(), AppState::PROCESSING);

  // The third press must be ignored: the recorder stays at two starts, and the single queued task
  // checked below is the second dictation's.
  app->controller().on_hotkey_press();
  EXPECT_EQ(rig.recorder->starts, 2) << "a press while the second dictation is processed";
  // Changed only now, while the second task has yet to run, so that the first run fails and the
  // second succeeds.
  rig.speech->transcribe = [] { return std::string("second"); };
  ASSERT_EQ(rig.tasks->background.size(), 1u);
  rig.tasks->run_next_background();
  EXPECT_EQ(app->dictation().state(), AppState::IDLE);
  EXPECT_EQ(rig.desktop->clipboard, "second");
}

using Where = RecordingStore::Kept::Where;
using ::testing::HasSubstr;
using ::testing::Not;

// Serves as the expected text of the on-disk case and as the phrase that must be missing from the
// other three.
constexpr const char* KEPT = "The recording is kept";
// Stops at the opening parenthesis because the reason that follows differs from case to case. The
// bar separates title from message in the fake's record.
constexpr const char* TROUBLE = "Tovira|Recordings cannot be kept on disk (";

// Matches keep the order in which they were recorded, so back() is the latest one.
std::vector<std::string> notices_with(Rig& rig, const std::string& part) {
  std::vector<std::string> found;
  for (const auto& notice : rig.desktop->notifications) {
    if (notice.find(part) != std::string::npos) {
      found.push_back(notice);
    }
  }
  return found;
}

// Read-only folder, a dangling link, a full disk: the notification says where the recording
// really is, and why recordings cannot be kept is said once per run.
TEST(ControllerKeptRecording, TheFailureNotificationSaysOnlyWhatIsTrueOfTheRecording) {
  // Each row pairs where the recording ended up with the phrase the user must see and whether a
  // retry is possible. Only NOWHERE rules a retry out: a copy in memory or the 0.5 s that reached
  // the disk can still be transcribed.
  const struct {
    const char* name;
    RecordingStore::Kept kept;
    std::string says;
    bool retryable;
  } cases[] = {
      {"on disk", {Where::DISK, 0.0, ""}, KEPT, true},
      {"held: read-only folder",
       {Where::MEMORY, 1.0, "cannot create /rec/N.wav: Read-only file system"},
       "held until Tovira quits",
       true},
      {"nowhere: dangling link",
       {Where::NOWHERE, 0.0, "cannot create /rec/N.wav: No such file or directory"},
       "The recording could not be kept.",
       false},
      {"a part: full disk",
       {Where::PARTIAL, 0.5, "cannot write /rec/N.wav: No space left on device"},
       "Only 0.5 s of the recording could be saved",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.keep_history = true;
    auto app = rig.make_app();
    rig.speech->transcribe = []() -> std::string { throw TranscriptionError("down"); };
    // Two failures in one run are needed to tell what is said every time from what is said once.
    for (int dictation = 1; dictation <= 2; ++dictation) {
      const std::string path = "/rec/" + std::to_string(dictation) + ".wav";
      // Set before the press, under the path this dictation's recording will get; the numbering
      // starts at 1 for each rig.
      rig.recordings->kept_as[path] = c.kept;
      app->controller().on_hotkey_press();
      app->controller().on_hotkey_release();
      rig.tasks->run_next_background();
      rig.tasks->run_timers();
      const std::vector<std::string> failures = notices_with(rig, "Transcription failed");
      // The failure itself is announced each time, one notice after the first dictation and two
      // after the second, unlike the storage trouble counted after the loop.
      ASSERT_EQ(failures.size(), static_cast<std::size_t>(dictation));
      EXPECT_THAT(failures.back(), HasSubstr(c.says));
      if (c.kept.where != Where::DISK) {
        EXPECT_THAT(failures.back(), Not(HasSubstr(KEPT)));
      }
      EXPECT_EQ(rig.history->entries.back().retryable(), c.retryable);
    }
    // Why, once in the run, however many failures.
    const std::vector<std::string> trouble = notices_with(rig, TROUBLE);
    // An empty problem means that the recording was stored normally, so no storage warning may
    // appear at all.
    if (c.kept.problem.empty()) {
      EXPECT_THAT(trouble, ::testing::IsEmpty());
    } else {
      ASSERT_EQ(trouble.size(), 1u);
      EXPECT_THAT(trouble[0], HasSubstr(c.kept.problem));
    }
  }
}

// Transcription works here, so the warning cannot ride on a failure notice. Two dictations give
// one warning, and the last history entry is still plainly pasted: the storage trouble does not
// lower the outcome.
TEST(ControllerKeptRecording, ADeliveredDictationStillSaysOnceThatRecordingsCannotBeKept) {
  Rig rig;
  rig.keep_history = true;
  auto app = rig.make_app();
  for (int dictation = 1; dictation <= 2; ++dictation) {
    rig.recordings->kept_as["/rec/" + std::to_string(dictation) + ".wav"] = {
        Where::MEMORY, 1.0, "cannot create: Read-only file system"};
    app->controller().on_hotkey_press();
    app->controller().on_hotkey_release();
    rig.tasks->run_next_background();
    EXPECT_EQ(app->dictation().state(), AppState::IDLE);
  }
  EXPECT_EQ(notices_with(rig, TROUBLE).size(), 1u);
  EXPECT_EQ(rig.history->entries.back().outcome, DictationOutcome::pasted);
}

// After a restart only the part that reached the disk is left: its text is said to be of a part.
TEST(ControllerKeptRecording, ARetryOfAPartialRecordingSaysSoAndIsNoPlainSuccess) {
  Rig rig;
  rig.keep_history = true;
  auto app = rig.make_app();
  rig.speech->transcribe = []() -> std::string { throw TranscriptionError("down"); };
  // Half a second of a one-second recording is saved. Both numbers return in the reason and in the
  // notification below.
  rig.recordings->kept_as["/rec/1.wav"] = {Where::PARTIAL, 0.5, "No space left on device"};
  app->controller().on_hotkey_press();
  app->controller().on_hotkey_release();
  rig.tasks->run_next_background();
  rig.tasks->run_timers();

  // The service recovers before the retry, so what remains to report is the missing half, not a
  // second failure.
  rig.speech->transcribe = [] { return std::string("the first half"); };
  app->controller().retry_last_failed();
  rig.tasks->run_next_background();
  const HistoryEntry entry = rig.history->only();
  EXPECT_EQ(entry.final_text, "the first half");
  // The reason is filled in although the text arrived, which keeps the entry from reading as a
  // complete transcript.
  EXPECT_EQ(entry.reason, "only 0.5 s of the 1.0 s recording were saved");
  EXPECT_THAT(rig.desktop->notifications,
              Contains("Voice to Text|Retried from a partial recording: only 0.5 s of the 1.0 s "
                       "recording were saved"));
}

}  // namespace
}  // namespace tovira
