// Live typing through the controller: words typed while the key is held, the rest at the
// release, the clipboard put back, terminals left alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "fakes.h"

namespace tovira {
namespace {

using ::testing::ElementsAreArray;
using testing::Rig;

struct Hold {
  const char* why;
  bool option;
  const char* app;
  std::vector<std::string> previews;  // what each preview pass hears
  const char* final_text;
  std::vector<std::string> events;  // the desktop's, from the press to the put-back
  const char* logged;               // a line the log must hold ("" for none)
  const char* reason;               // the history entry's
  bool keys_apart = true;           // keystrokes leave the held hotkey alone
  const char* hotkey_mode = "hold";
};

class LiveTypingHold : public ::testing::TestWithParam<Hold> {};

TEST_P(LiveTypingHold, TypesTheAgreedWordsAndPastesTheRestAtTheRelease) {
  const Hold& hold = GetParam();
  Rig rig;
  rig.keep_history = true;
  rig.settings->live_typing = hold.option;
  rig.settings->hotkey_mode = hold.hotkey_mode;
  rig.desktop->keys_apart = hold.keys_apart;
  rig.desktop->apps = {hold.app};
  std::size_t next = 0;
  rig.speech->preview = [&] {
    return next < hold.previews.size() ? hold.previews[next++] : std::string();
  };
  rig.speech->transcribe = [&] { return std::string(hold.final_text); };
  auto app = rig.make_app();

  app->controller().on_hotkey_press();
  if (!rig.tasks->background.empty()) {
    auto worker = std::move(rig.tasks->background.front());
    rig.tasks->background.clear();
    rig.clock->on_sleep = [&] {
      if (rig.clock->sleeps.size() >= hold.previews.size()) app->preview().stop();
    };
    worker();
  }
  // In toggle mode the second press ends the recording.
  if (std::string(hold.hotkey_mode) == "toggle") {
    app->controller().on_hotkey_press();
  } else {
    app->controller().on_hotkey_release();
  }
  ASSERT_FALSE(rig.tasks->background.empty()) << hold.why;
  rig.tasks->run_next_background();
  rig.tasks->run_timers();
  EXPECT_THAT(rig.desktop->events, ElementsAreArray(hold.events)) << hold.why;
  if (*hold.logged != 0) {
    EXPECT_TRUE(rig.logged(hold.logged)) << hold.why;
  }
  ASSERT_EQ(rig.history->entries.size(), 1U) << hold.why;
  EXPECT_EQ(rig.history->entries[0].outcome, DictationOutcome::pasted) << hold.why;
  EXPECT_EQ(rig.history->entries[0].final_text, hold.final_text) << hold.why;
  EXPECT_EQ(rig.history->entries[0].reason, hold.reason) << hold.why;
}

const std::vector<std::string> GROWING = {"I want", "I want to go", "I want to go home"};

INSTANTIATE_TEST_SUITE_P(
    Holds, LiveTypingHold,
    ::testing::Values(
        Hold{"the final goes on from the typed words",
             true,
             "TextEdit",
             GROWING,
             "I want to go home now.",
             {"sound:Ping", "paste:I want", "paste: to go", "paste: home now.", "sound:Pop",
              "copy:user clipboard"},
             "",
             ""},
        Hold{"a final that disagrees: nothing deleted, its words from the difference on",
             true,
             "TextEdit",
             GROWING,
             "I wanted to go home.",
             {"sound:Ping", "paste:I want", "paste: to go", "paste: wanted to go home.",
              "sound:Pop", "copy:user clipboard"},
             "[Live] The final transcript differs from the typed words after 1 of 4; typed: \"I "
             "want to go\", final: \"I wanted to go home.\"",
             "typed live; the final transcript differs after 1 of the 4 typed words, and its "
             "words from there follow them"},
        Hold{"a final that adds nothing pastes nothing more",
             true,
             "TextEdit",
             {"I want to go", "I want to go"},
             "I want to go.",
             {"sound:Ping", "paste:I want to go", "sound:Pop", "copy:user clipboard"},
             "",
             ""},
        Hold{"refused in a terminal: one paste at the end",
             true,
             "XTerm",
             GROWING,
             "I want to go home.",
             {"sound:Ping", "paste:I want to go home.", "sound:Pop", "copy:user clipboard"},
             "[Live] Not typing live into a terminal: XTerm",
             ""},
        Hold{"off by default",
             false,
             "TextEdit",
             GROWING,
             "I want to go home.",
             {"sound:Ping", "paste:I want to go home.", "sound:Pop", "copy:user clipboard"},
             "",
             ""},
        Hold{"keystrokes that would lift the held hotkey wait for the release",
             true,
             "TextEdit",
             GROWING,
             "I want to go home.",
             {"sound:Ping", "paste:I want to go home.", "sound:Pop", "copy:user clipboard"},
             "[Live] Not typing while the hotkey is held: this desktop's keystrokes would lift it "
             "(HOTKEY_MODE=toggle types live)",
             "",
             false},
        Hold{"in toggle mode no key is held: typed there too",
             true,
             "TextEdit",
             GROWING,
             "I want to go home.",
             {"sound:Ping", "paste:I want", "paste: to go", "paste: home.", "sound:Pop",
              "copy:user clipboard"},
             "",
             "",
             false,
             "toggle"}),
    [](const ::testing::TestParamInfo<Hold>& info) { return "Hold" + std::to_string(info.index); });

// A rest that cannot be pasted leaves the whole text on the clipboard, and says so; the
// typed words stay, and the clipboard keeps the text rather than getting the old one back.
TEST(LiveTyping, RestThatCannotBePastedIsOnTheClipboard) {
  Rig rig;
  rig.keep_history = true;
  rig.settings->live_typing = true;
  std::size_t next = 0;
  rig.speech->preview = [&] { return next < GROWING.size() ? GROWING[next++] : std::string(); };
  rig.speech->transcribe = [] { return std::string("I want to go home now."); };
  auto app = rig.make_app();
  app->controller().on_hotkey_press();
  auto worker = std::move(rig.tasks->background.front());
  rig.tasks->background.clear();
  rig.clock->on_sleep = [&] {
    if (rig.clock->sleeps.size() >= GROWING.size()) app->preview().stop();
  };
  worker();
  rig.desktop->paste_results = {false};
  app->controller().on_hotkey_release();
  rig.tasks->run_next_background();
  rig.tasks->run_timers();
  EXPECT_THAT(rig.desktop->events,
              ElementsAreArray(std::vector<std::string>{
                  "sound:Ping", "paste:I want", "paste: to go", "paste: home now.",
                  "copy:I want to go home now.",
                  "notify:Voice to Text|Could not paste the rest: the whole text is on the "
                  "clipboard",
                  "sound:Pop"}));
  EXPECT_EQ(rig.desktop->clipboard, "I want to go home now.");
  ASSERT_FALSE(rig.history->entries.empty());
  EXPECT_EQ(rig.history->entries.back().outcome, DictationOutcome::clipboard);
}

// Escape while the rest is on its way: the typed words are in the application and stay, and
// neither the log nor the history claims that nothing was pasted.
TEST(LiveTyping, CancelAfterTypedWordsSaysTheyStay) {
  Rig rig;
  rig.keep_history = true;
  rig.settings->live_typing = true;
  std::size_t next = 0;
  rig.speech->preview = [&] { return next < GROWING.size() ? GROWING[next++] : std::string(); };
  auto app = rig.make_app();
  rig.speech->during_upload = [&](UploadProgress&) { app->controller().cancel_recording(); };
  app->controller().on_hotkey_press();
  auto worker = std::move(rig.tasks->background.front());
  rig.tasks->background.clear();
  rig.clock->on_sleep = [&] {
    if (rig.clock->sleeps.size() >= GROWING.size()) app->preview().stop();
  };
  worker();
  app->controller().on_hotkey_release();
  rig.tasks->run_next_background();
  rig.tasks->run_timers();
  EXPECT_TRUE(
      rig.logged("[Cancel] Dictation cancelled while processing; the 4 words typed while "
                 "speaking stay, nothing more was pasted"));
  EXPECT_FALSE(rig.logged("[Cancel] Dictation cancelled while processing; nothing was pasted"));
  ASSERT_EQ(rig.history->entries.size(), 1U);
  EXPECT_EQ(rig.history->entries[0].outcome, DictationOutcome::failed);
  EXPECT_EQ(rig.history->entries[0].reason,
            "cancelled while processing; 4 words typed while speaking stay");
}

}  // namespace
}  // namespace tovira
