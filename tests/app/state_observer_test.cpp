#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/service_errors.h"
#include "fakes.h"

namespace tovira {
namespace {

using ::testing::ElementsAreArray;
using testing::Rig;

// The states an observer is told during one dictation, each run of repeats (overlay phase
// changes) counted once: whoever waits for the idle state after work must see it arrive.
TEST(StateObserver, ToldEachStateOfADictationEndingIdle) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::vector<AppState> expected;
  };
  const std::vector<Case> cases = {
      {"pasted",
       [](Rig& rig) { rig.speech->transcribe = [] { return std::string("hello world"); }; },
       {AppState::RECORDING, AppState::PROCESSING, AppState::IDLE}},
      {"failed transcription",
       [](Rig& rig) {
         rig.speech->transcribe = []() -> std::string { throw TranscriptionError("offline"); };
       },
       {AppState::RECORDING, AppState::PROCESSING, AppState::ERROR, AppState::IDLE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    std::vector<AppState> told;
    AppServices services = rig.services();
    services.state_observer = [&told](AppState state) {
      if (told.empty() || told.back() != state) told.push_back(state);
    };
    VoiceToTextApp app(std::move(services), "Linux");
    told.clear();  // start-up is not the dictation
    app.controller().on_hotkey_press();
    app.controller().on_hotkey_release();
    rig.tasks->run_next_background();
    rig.tasks->run_timers();
    EXPECT_THAT(told, ElementsAreArray(c.expected));
  }
}

}  // namespace
}  // namespace tovira
