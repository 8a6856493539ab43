// The status item's menu and every command behind it, driven through fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "app/app.h"
#include "common/service_errors.h"
#include "fakes.h"

namespace tovira {
namespace {

using ::testing::ElementsAre;
using testing::FAKE_HOTKEY_TEXT;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Rig;
using Kind = MenuEntry::Kind;

// Kept as a constant because find compares whole titles: the symbol and the suffix must match the
// menu's text exactly.
const std::string AUTO = "Auto-detect \u26A0\uFE0F (Beta)";
// The three status titles follow the state: the microphone when idle, the red circle while
// recording, the hourglass while processing. A test recording passes through them in that order
// and back to the first.
const std::string MIC = "\U0001F3A4";
const std::string RED = "\U0001F534";
const std::string WAIT = "\u23F3";

// One line per entry: kind, title and check mark; submenus list their children indented.
void describe(const std::vector<MenuEntry>& entries, const std::string& indent,
              std::vector<std::string>& lines) {
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case Kind::Separator:
        lines.push_back(indent + "---");
        break;
      case Kind::Label:
        lines.push_back(indent + "label " + entry.title);
        break;
      case Kind::Action:
        lines.push_back(indent + "command " + entry.title);
        break;
      case Kind::Toggle:
        // Only toggles show a mark, and it is the one stored in the entry when the menu was built.
        // Marks the app sends later arrive in the fake shell's checked map, which this listing
        // does not read.
        lines.push_back(indent + (entry.checked ? "[x] " : "[ ] ") + entry.title);
        break;
      case Kind::Submenu:
        lines.push_back(indent + "submenu " + entry.title);
        // Two more spaces for each level, so "  [x] English" in TOP is a child of the Language
        // submenu.
        describe(entry.children, indent + "  ", lines);
        break;
    }
  }
}

// Starts the recursive overload without indent and returns its lines, ready to compare with a list
// of expected strings.
std::vector<std::string> describe(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> lines;
  describe(entries, "", lines);
  return lines;
}

// The entry of that title, searched through the submenus.
const MenuEntry* find(const std::vector<MenuEntry>& entries, const std::string& title) {
  for (const auto& entry : entries) {
    // An entry is tested before its children and the search goes in menu order, so the first of
    // several equal titles wins. The pointer refers into the vector passed in and does not outlive
    // it.
    if (entry.kind != Kind::Separator && entry.title == title) return &entry;
    if (const MenuEntry* child = find(entry.children, title)) return child;
  }
  return nullptr;
}

class Menu : public ::testing::Test {
 protected:
  // The app is built before the test body runs, so settings it reads at start-up must be changed
  // earlier, as Gateway does in its own SetUp. Tests that need other start settings use a plain
  // TEST with a Rig of their own.
  void SetUp() override { app = rig.make_app(); }
  void click(const std::string& title) {
    // Looked up in the shell's menu on each click, so a title that has gone from the menu fails
    // here with its name.
    const MenuEntry* entry = find(rig.shell->menu, title);
    ASSERT_NE(entry, nullptr) << title;
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(entry->action) << title;
    entry->action();
  }
  Rig rig;
  // Declared after the rig, so the app is destroyed before the fakes it uses.
  std::unique_ptr<VoiceToTextApp> app;
};

// Expected lines in the format of describe. The menu is TOP followed by BOTTOM, and GATEWAY is put
// between them when the gateway setting is on, without changing either.
const std::vector<std::string> TOP = {
    std::string("label Hold ") + FAKE_HOTKEY_TEXT + " to dictate",
    "---",
    "submenu Language",
    "  [x] English",
    "  [ ] Polish",
    "  [ ] " + AUTO,
};
// The marks here are the start values under the rig's default settings: overlay and low latency
// off, refining on. Other tests rely on them when they toggle an item once and expect the
// opposite.
const std::vector<std::string> BOTTOM = {
    "[ ] Show HUD overlay",
    "[ ] Low-latency release mode",
    "[x] Refine text (grammar, punctuation)",
    "---",
    "command Show Stats",
    "command Test Recording",
    "command About",
    "---",
    "command Quit",
};
// Both profiles are unmarked here although the test makes "work" active: the entries are built
// without marks, and the app sets them afterwards through the shell.
const std::vector<std::string> GATEWAY = {
    "submenu Gateway",
    "  [ ] Personal",
    "  [ ] Work",
    "  ---",
    "  command Set API key (personal)\u2026",
    "  command Set Base URL (personal)\u2026",
    "  command Set transcription model (personal)\u2026",
    "  command Set refine model (personal)\u2026",
    "  ---",
    "  command Set API key (work)\u2026",
    "  command Set Base URL (work)\u2026",
    "  command Set transcription model (work)\u2026",
    "  command Set refine model (work)\u2026",
};

TEST(MenuStructure, TopToBottomWithAndWithoutTheGatewaySubmenu) {
  for (bool gateway : {false, true}) {
    SCOPED_TRACE(gateway ? "gateway menu on" : "gateway menu off");
    Rig rig;
    rig.settings->gateway = gateway;
    // Set in both runs, so the run without the gateway menu also shows that an active profile
    // alone leads to no check marks.
    rig.settings->active_profile = "work";
    auto app = rig.make_app();
    std::vector<std::string> expected = TOP;
    if (gateway) expected.insert(expected.end(), GATEWAY.begin(), GATEWAY.end());
    expected.insert(expected.end(), BOTTOM.begin(), BOTTOM.end());
    EXPECT_EQ(describe(rig.shell->menu), expected);
    if (gateway) {
      // The profile check marks come from the active profile right after the menu is built.
      EXPECT_EQ(rig.shell->checked,
                (std::map<std::string, bool>{{"Personal", false}, {"Work", true}}));
      // A later refresh finds the same two entries again.
      rig.shell->checked.clear();
      // The map was emptied just before, so both marks seen below must come from this call.
      app->menu().refresh_gateway_menu_state();
      EXPECT_EQ(rig.shell->checked,
                (std::map<std::string, bool>{{"Personal", false}, {"Work", true}}));
    } else {
      EXPECT_THAT(rig.shell->checked, IsEmpty());
      app->menu().refresh_gateway_menu_state();
      EXPECT_THAT(rig.shell->checked, IsEmpty()) << "no gateway entries to mark";
    }
  }
}

TEST(MenuStructure, TheEngineThatTranscribesIsNamedUnderTheHotkeyAndInAbout) {
  Rig rig;
  rig.settings->engine = "Speech: built-in engine (whisper-base)";
  auto app = rig.make_app();
  const auto menu = describe(rig.shell->menu);
  ASSERT_GE(menu.size(), 2U);
  // Index 1 is the line right under the hotkey label. With the rig's default settings the
  // separator stands there, as in TOP.
  EXPECT_EQ(menu[1], "label Speech: built-in engine (whisper-base)");
  app->menu().show_about();
  ASSERT_EQ(rig.shell->alerts.size(), 1U);
  // The leading line break in the expected text checks that the engine starts a line of its own in
  // the About message.
  EXPECT_THAT(rig.shell->alerts[0], HasSubstr("\nSpeech: built-in engine (whisper-base)"));
}

TEST(MenuStructure, StartLanguageIsCheckedAndDeveloperSwitchesKeepTheMarksInStep) {
  Rig rig;
  rig.settings->language = "auto";
  auto app = rig.make_app();
  // Read from the entry itself, since the start language is marked while the menu is being built.
  EXPECT_TRUE(find(rig.shell->menu, AUTO)->checked);
  EXPECT_FALSE(find(rig.shell->menu, "English")->checked);

  // The first argument switches low latency on and the second switches refining off. All three
  // marks are sent, the overlay's too, although it keeps its value.
  app->set_start_toggles(true, false);
  EXPECT_EQ(rig.shell->checked,
            (std::map<std::string, bool>{{"Show HUD overlay", false},
                                         {"Low-latency release mode", true},
                                         {"Refine text (grammar, punctuation)", false}}));
}

TEST_F(Menu, LanguageChoiceMovesTheCheckMarkAndNotifies) {
  struct Case {
    std::string code, title, notification;
  };
  const std::vector<Case> cases = {
      {"pl", "Polish", "Language|Set to Polish"},
      {"auto", AUTO, "Language|Set to " + AUTO + " - results may vary"},
      {"en", "English", "Language|Set to English"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    rig.desktop->notifications.clear();
    rig.shell->checked.clear();
    click(c.title);
    EXPECT_EQ(app->dictation().language.get(), c.code);
    // Each choice sends a mark for every language, with exactly one of them on. After "Polish" the
    // map is English false, Polish true and Auto-detect false, so the old mark cannot linger.
    std::map<std::string, bool> marks = {{"English", false}, {"Polish", false}, {AUTO, false}};
    marks[c.title] = true;
    EXPECT_EQ(rig.shell->checked, marks);
    EXPECT_THAT(rig.desktop->notifications, ElementsAre(c.notification));
  }
  // The choice applies to the next dictation.
  click("Polish");
  app->controller().on_hotkey_press();
  app->controller().on_hotkey_release();
  rig.tasks->run_next_background();
  // The fake speech service notes the language code it is given, which shows that the choice
  // reached the transcription and not just the menu.
  EXPECT_THAT(rig.speech->languages, ElementsAre("pl"));

  // A code the table lacks is named by itself.
  rig.desktop->notifications.clear();
  // Polish is marked from the click above; a code without an entry has to take that mark away and
  // leave no language marked.
  app->menu().set_language("xx");
  EXPECT_THAT(rig.desktop->notifications, ElementsAre("Language|Set to xx"));
  EXPECT_FALSE(rig.shell->checked["Polish"]);
}

TEST_F(Menu, RefineToggleFlipsQuietly) {
  click("Refine text (grammar, punctuation)");
  EXPECT_FALSE(app->dictation().refine_enabled.load());
  EXPECT_FALSE(rig.shell->checked["Refine text (grammar, punctuation)"]);
  click("Refine text (grammar, punctuation)");
  EXPECT_TRUE(app->dictation().refine_enabled.load());
  EXPECT_TRUE(rig.shell->checked["Refine text (grammar, punctuation)"]);
  // Refining shows its new value by the check mark alone, unlike the low-latency item, which
  // notifies in both directions.
  EXPECT_THAT(rig.desktop->notifications, IsEmpty());
}

TEST(MenuRefine, WithoutAKeyTheItemSaysWhatRefiningNeedsAndKeepsTheChoice) {
  Rig rig;
  rig.settings->api_key = "";
  // The combination matters: the built-in engine is chosen and the key is empty, so the app starts
  // but refining has no service to call.
  rig.settings->local = true;
  auto app = rig.make_app();
  // Without a key the ordinary item is not in the menu at all; another entry with its own title
  // takes its place.
  EXPECT_EQ(find(rig.shell->menu, TrayMenu::REFINE_ITEM), nullptr);
  const MenuEntry* item = find(rig.shell->menu, TrayMenu::REFINE_UNAVAILABLE_ITEM);
  ASSERT_NE(item, nullptr);
  EXPECT_FALSE(item->checked);
  // The action here explains instead of toggling. It sends one notification and leaves
  // refine_enabled as it was, so the unchecked mark says that refining is unavailable, not that
  // the user turned it off.
  item->action();
  ASSERT_EQ(rig.desktop->notifications.size(), 1U);
  EXPECT_THAT(rig.desktop->notifications[0], HasSubstr("needs a speech service's API key"));
  // The user's choice comes back as it was once a key is there.
  EXPECT_TRUE(app->dictation().refine_enabled.load());
}

TEST_F(Menu, LowLatencyOffDuringARecordingStopsThePreviewAndEndsAsAnOrdinaryDictation) {
  click("Low-latency release mode");
  EXPECT_TRUE(app->dictation().fast_insert_enabled.load());
  EXPECT_TRUE(rig.shell->checked["Low-latency release mode"]);

  app->controller().on_hotkey_press();
  ASSERT_TRUE(app->preview().quick_insert_allowed());
  // A draft is waiting and quick insert is allowed, the situation in which a release could paste
  // preview text. Switching the mode off must clear the draft and withdraw that permission.
  app->preview().set_partial_text("draft words");
  // Remembered to show that switching off moves the number on; a preview worker started under the
  // old one then counts as outdated.
  const auto generation = app->preview().generation();

  click("Low-latency release mode");
  EXPECT_FALSE(app->dictation().fast_insert_enabled.load());
  EXPECT_FALSE(rig.shell->checked["Low-latency release mode"]);
  // The stop request tells a running worker to end, while the higher generation below keeps it
  // from counting as current until it does.
  EXPECT_TRUE(app->preview().stop_requested());
  EXPECT_GT(app->preview().generation(), generation) << "the running worker stays current";
  EXPECT_EQ(app->preview().partial_text(), "");
  EXPECT_FALSE(app->preview().quick_insert_allowed());
  EXPECT_THAT(rig.desktop->notifications, ElementsAre("Tovira|Low-latency release mode enabled",
                                                      "Tovira|Low-latency release mode disabled"));

  // The release pastes only the final transcript.
  rig.tasks->background.clear();  // the preview worker, now outdated
  app->controller().on_hotkey_release();
  // With the preview worker removed from the queue, the next task is the final transcription,
  // which pastes the fake service's default text.
  rig.tasks->run_next_background();
  EXPECT_THAT(rig.desktop->events, ::testing::Contains("paste:hello world"));
  EXPECT_THAT(rig.desktop->events, ::testing::Not(::testing::Contains("paste:draft words")));
}

TEST_F(Menu, StatsAreLoggedBetweenBlankLinesAndShownInAnAlert) {
  rig.stats->summary = "Total words: 42\nTextEdit: 42";
  click("Show Stats");
  // The fake shell records an alert as its title, a bar and the message; notifications are
  // recorded in the same form.
  EXPECT_THAT(rig.shell->alerts, ElementsAre("Dictation Stats|Total words: 42\nTextEdit: 42"));
  EXPECT_THAT(rig.log, ElementsAre("", "Total words: 42\nTextEdit: 42", ""));
}

// Keeps each result the window was asked to show.
struct FakeTestRecordingWindow : TestRecordingUi {
  void show_result(const TestRecordingResult& result) override { shown.push_back(result); }
  std::vector<TestRecordingResult> shown;
};

TEST_F(Menu, TestRecordingRecordsForThreeSecondsThenShowsRawAndRefinedTextInItsWindow) {
  // Long enough for a shortened copy to be noticed: all 100 characters have to reach the window.
  const std::string long_refined(100, 'r');
  struct Case {
    std::string name;
    bool refine;
    std::function<std::string(const std::string&)> refiner;
    // No value means that no refined text exists, and unrefined_because then gives the reason.
    // When there is a refined text, the reason is empty.
    std::optional<std::string> refined;
    std::string unrefined_because;
  };
  const std::vector<Case> cases = {
      {"refined", true, [](const std::string&) { return std::string("Hello, world."); },
       "Hello, world.", ""},
      {"refine off", false, nullptr, std::nullopt, "Refinement is off"},
      {"refine fails", true,
       [](const std::string&) -> std::string { throw std::runtime_error("down"); }, std::nullopt,
       "Refinement failed: down"},
      {"long text whole", true, [&](const std::string&) { return long_refined; }, long_refined, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto window = std::make_shared<FakeTestRecordingWindow>();
    auto services = rig.services();
    // Shared between the services and the test, so the results can be read from the fake after the
    // app has shown them.
    services.test_recording_ui = window;
    VoiceToTextApp app(services, "Linux");
    app.dictation().refine_enabled.store(c.refine);
    // A case without a refiner leaves the fake's default in place; "refine off" never needs one.
    if (c.refiner) rig.speech->refine = c.refiner;
    // Moves the clock on so that a recorded start time can be told from 0.0, which the record
    // holds when nothing is being recorded.
    rig.clock->advance(10.0);
    app.menu().test_recording();
    EXPECT_THAT(rig.shell->alerts, ElementsAre("Test Recording|Click OK, then speak for a few "
                                               "seconds.\nThe result will show in a window."));
    EXPECT_EQ(app.dictation().state(), AppState::RECORDING);
    EXPECT_EQ(rig.recorder->starts, 1);
    // A start time and the recording phase: the overlay shows the clock and the level.
    EXPECT_EQ(app.dictation().hud_record().recording_started_at, rig.clock->now());
    EXPECT_EQ(app.dictation().hud_record().phase, HudState::RECORDING);
    ASSERT_EQ(rig.tasks->timers.size(), 1u);
    // The first member of a timer is its delay in seconds: the recording is to end by itself after
    // 3.0, with no key pressed.
    EXPECT_EQ(rig.tasks->timers.front().first, 3.0);

    // This one call carries the test from the stop through transcription and refining to the shown
    // result, so no background task has to be run here.
    rig.tasks->run_timers();
    EXPECT_EQ(rig.recorder->stops, 1);
    EXPECT_EQ(app.dictation().state(), AppState::IDLE);
    EXPECT_EQ(app.dictation().hud_record().recording_started_at, 0.0);
    EXPECT_EQ(app.dictation().hud_record().phase, HudState::IDLE);
    // The first microphone is set at start-up; the other three follow the recording, the
    // processing and the return to idle.
    EXPECT_THAT(rig.shell->titles, ElementsAre(MIC, RED, WAIT, MIC));
    ASSERT_EQ(window->shown.size(), 1u);
    EXPECT_EQ(window->shown[0].raw, "hello world");
    // Compared as optionals, so a missing refined text is not the same as an empty one.
    EXPECT_EQ(window->shown[0].refined, c.refined);
    EXPECT_EQ(window->shown[0].unrefined_because, c.unrefined_because);
    // The user's clipboard is left alone, and the window is the only report.
    EXPECT_THAT(rig.desktop->events, IsEmpty());
    EXPECT_EQ(rig.desktop->clipboard, "user clipboard");
    // A test recording is not a dictation: its words do not enter the statistics.
    EXPECT_THAT(rig.stats->recorded, IsEmpty());
    EXPECT_THAT(rig.speech->languages, ElementsAre("en"));
  }
}

TEST_F(Menu, TestRecordingWithoutItsWindowNotifiesBothTextsAndLeavesTheClipboard) {
  rig.speech->refine = [](const std::string&) { return std::string("Hello, world."); };
  app->dictation().refine_enabled.store(true);
  app->menu().test_recording();
  // This fixture's app has no test recording window, so the last sentence of the prompt promises a
  // notification instead of a window.
  EXPECT_THAT(rig.shell->alerts, ElementsAre("Test Recording|Click OK, then speak for a few "
                                             "seconds.\nThe result will show in a notification."));
  rig.tasks->run_timers();
  // The whole event list is compared, so one notification with both texts is all that happens: no
  // paste and no sound.
  EXPECT_THAT(rig.desktop->events,
              ElementsAre("notify:Test Complete|Heard: hello world\nRefined: Hello, world."));
  EXPECT_EQ(app->dictation().state(), AppState::IDLE);
}

TEST_F(Menu, TestRecordingFailuresNotifyAndAlwaysEndIdle) {
  struct Case {
    std::string name;
    // Becomes the fake recorder's stop result. No value and an empty buffer are different results
    // of a stop, but both must be reported as "No audio recorded".
    std::optional<WavBytes> wav;
    std::function<std::string()> transcribe;
    std::string notification;
  };
  const std::vector<Case> cases = {
      {"no audio", std::nullopt, nullptr, "Test Failed|No audio recorded"},
      {"empty audio", WavBytes{}, nullptr, "Test Failed|No audio recorded"},
      {"service error", WavBytes{1, 2},
       []() -> std::string {
         // The notification keeps the text before the colon and replaces the detail with an
         // ellipsis: "Transcription API error 401: xxx…" is shown as "Transcription API error
         // 401…", so the 80 characters do not fill it.
         throw TranscriptionError("Transcription API error 401: " + std::string(80, 'x'));
       },
       "Test Failed|Transcription API error 401\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto app = rig.make_app();
    rig.recorder->stop_result = c.wav;
    // The cases without audio set no function, as their stop result ends the test before a
    // transcript is needed.
    if (c.transcribe) rig.speech->transcribe = c.transcribe;
    app->menu().test_recording();
    rig.tasks->run_timers();
    EXPECT_THAT(rig.desktop->notifications, ElementsAre(c.notification));
    // A failed test recording reports through its notification alone; no sound goes with it.
    EXPECT_THAT(rig.desktop->sounds, IsEmpty());
    EXPECT_EQ(app->dictation().state(), AppState::IDLE);
  }
}

TEST(MenuAbout, NamesTheVersionPlatformHotkeyLanguageProfileAndBaseUrl) {
  const std::string platform =
      std::string("Version ") + TOVIRA_VERSION + "\nVoice-to-text for Linux.";
  // The part after the hotkey's name. Each case puts its own verb and key text in front, "Hold"
  // here and "Press" for the next one.
  const std::string hold = " to record.\nRelease to transcribe and paste.";
  const std::string press = " to start recording.\nPress it again to transcribe and paste.";
  struct Case {
    std::string name;
    bool listener;
    std::string profile;
    bool gateway;
    std::string mode;
    std::string expected_how, expected_gateway;
  };
  // An empty profile name is shown as "personal". The gateway line depends on the gateway setting
  // and not on the profile, so the third case has "work" active and still expects no such line.
  for (const Case& c : std::vector<Case>{
           {"running listener: its own text", true, "work", true, "hold",
            std::string("Hold ") + FAKE_HOTKEY_TEXT + hold, "\nGateway: work"},
           {"no listener, no profile: the fallback text", false, "", true, "hold",
            "Hold \u2318 + \u21e7 + Space" + hold, "\nGateway: personal"},
           // The profile is no news without the gateway menu; toggle mode is pressed, not held.
           {"no gateway menu, toggle mode", true, "work", false, "toggle",
            std::string("Press ") + FAKE_HOTKEY_TEXT + press, ""}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.settings->gateway = c.gateway;
    rig.settings->active_profile = c.profile;
    // Stored as a code but shown by title: the message must say "Polish", not "pl".
    rig.settings->language = "pl";
    rig.settings->hotkey_mode = c.mode;
    auto services = rig.services();
    // Without a factory there is no hotkey object to ask for its text, so the message names the
    // built-in fallback combination.
    if (!c.listener) services.hotkey_factory = nullptr;
    VoiceToTextApp app(services, "Linux");
    app.menu().show_about();
    // The alert is compared as a whole, which also fixes the order: version and platform, how to
    // dictate, language, gateway if present, then the base URL.
    EXPECT_THAT(rig.shell->alerts, ElementsAre("Tovira|" + platform + "\n\n" + c.expected_how +
                                               "\n\nLanguage: Polish" + c.expected_gateway +
                                               "\nBase URL: https://api.example.test/v1\n"
                                               "AI-powered transcription and refinement"));
  }
}

TEST(MenuFirstLine, SaysHowTheHotkeyDictatesInTheChosenMode) {
  // The first menu line and the tooltip are worded alike and must change together with the mode:
  // in hold mode "Hold" opens the line while the tooltip has "hold" after the program's name.
  for (const auto& [mode, line, tip] :
       {std::tuple{"hold", std::string("Hold ") + FAKE_HOTKEY_TEXT + " to dictate",
                   std::string("Tovira \u2014 hold ") + FAKE_HOTKEY_TEXT + " to dictate"},
        std::tuple{"toggle",
                   std::string("Press ") + FAKE_HOTKEY_TEXT + " to start dictating, again to stop",
                   std::string("Tovira \u2014 press ") + FAKE_HOTKEY_TEXT +
                       " to start dictating, again to stop"}}) {
    SCOPED_TRACE(mode);
    Rig rig;
    rig.settings->hotkey_mode = mode;
    auto app = rig.make_app();
    ASSERT_FALSE(rig.shell->menu.empty());
    EXPECT_EQ(rig.shell->menu.front().title, line);
    EXPECT_EQ(rig.shell->tooltip, tip);
  }
}

class Gateway : public Menu {
 protected:
  void SetUp() override {
    // Must precede Menu::SetUp, which builds the app: the submenu is only there if the setting is
    // already on by then.
    rig.settings->gateway = true;
    Menu::SetUp();
    // Building the menu has already marked the profiles; the map is emptied so that a test sees
    // just the marks its own clicks cause.
    rig.shell->checked.clear();
  }
};

TEST_F(Gateway, SwitchingProfileSavesMovesTheCheckMarkAndNotifies) {
  click("Work");
  // A switch writes only which profile is active; no value belonging to a profile is saved along
  // with it.
  EXPECT_THAT(rig.settings->writes, ElementsAre("active=work"));
  EXPECT_EQ(rig.shell->checked, (std::map<std::string, bool>{{"Personal", false}, {"Work", true}}));
  click("Personal");
  EXPECT_EQ(rig.shell->checked, (std::map<std::string, bool>{{"Personal", true}, {"Work", false}}));
  EXPECT_THAT(rig.desktop->notifications,
              ElementsAre("Gateway|Switched to work", "Gateway|Switched to personal"));
}

TEST_F(Gateway, InputWindowsAskSaveTrimmedValuesAndNotify) {
  // Stored with stray spaces, and the refine model with a line break, so the default texts
  // expected below show that old values are trimmed before they are offered for editing.
  rig.settings->profiles["work.base_url"] = "  https://old.example.test/v1 ";
  rig.settings->profiles["personal.refine_model"] = " gpt-old\n";
  struct Case {
    std::string item;
    std::optional<std::string> answer;
    std::string title, default_text;
    bool secret;
    std::string write, notification;
  };
  const std::vector<Case> cases = {
      {"Set API key (personal)\u2026", "  sk-new \n", "Set API key (personal)", "", true,
       "personal.api_key=sk-new", "Gateway|Saved API key for personal"},
      {"Set API key (work)\u2026", "   ", "Set API key (work)", "", true,
       "work.api_key=", "Gateway|Saved API key for work"},
      {"Set Base URL (work)\u2026", " https://gw.example.test/v1/// ", "Set Base URL (work)",
       "https://old.example.test/v1", false, "work.base_url=https://gw.example.test/v1",
       "Gateway|Saved Base URL for work"},
      {"Set Base URL (personal)\u2026", "https://api.example.test/v1", "Set Base URL (personal)",
       "", false, "personal.base_url=https://api.example.test/v1",
       "Gateway|Saved Base URL for personal"},
      {"Set transcription model (work)\u2026", " whisper-x ", "Set Transcription model (work)", "",
       false, "work.transcription_model=whisper-x", "Gateway|Saved transcription model for work"},
      {"Set refine model (personal)\u2026", "gpt-new", "Set Refine model (personal)", "gpt-old",
       false, "personal.refine_model=gpt-new", "Gateway|Saved refine model for personal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // One rig serves all the cases, so its records are emptied to let each case count from zero.
    rig.shell->requests.clear();
    rig.settings->writes.clear();
    rig.desktop->notifications.clear();
    // The scripted reply for the one window this click opens.
    rig.shell->answers = {c.answer};
    click(c.item);
    ASSERT_EQ(rig.shell->requests.size(), 1u);
    const TextInputRequest& request = rig.shell->requests.front();
    EXPECT_EQ(request.title, c.title);
    EXPECT_EQ(request.default_text, c.default_text);
    EXPECT_EQ(request.ok_label, "Save");
    EXPECT_EQ(request.cancel_label, "Cancel");
    EXPECT_EQ(request.secret, c.secret);
    EXPECT_THAT(rig.settings->writes, ElementsAre(c.write));
    EXPECT_THAT(rig.desktop->notifications, ElementsAre(c.notification));
    EXPECT_EQ(rig.shell->checked["Personal"], true) << "check marks refreshed";
  }
  EXPECT_EQ(rig.shell->requests.size(), 1u);
}

TEST_F(Gateway, CancelledInputsAndUnknownKeysChangeNothing) {
  for (const std::string item :
       {"Set API key (personal)\u2026", "Set Base URL (work)\u2026",
        "Set transcription model (personal)\u2026", "Set refine model (work)\u2026"}) {
    // No value stands for the Cancel button. A blank text would be an answer and would be saved,
    // as the test above shows for the API key.
    rig.shell->answers = {std::nullopt};
    click(item);
  }
  // Each of the four items did open its window, so the empty write list below comes from the
  // cancels and not from items that did nothing.
  EXPECT_EQ(rig.shell->requests.size(), 4u);
  app->menu().prompt_set_profile_model("work", "api_key");
  EXPECT_EQ(rig.shell->requests.size(), 4u) << "no window for a key other than the models";
  EXPECT_THAT(rig.settings->writes, IsEmpty());
  EXPECT_THAT(rig.desktop->notifications, IsEmpty());
}

TEST_F(Gateway, ProfileMessagesExplainWhatToEnter) {
  // One cancelled answer for each of the three clicks, as this test reads only the wording of the
  // windows.
  rig.shell->answers = {std::nullopt, std::nullopt, std::nullopt};
  click("Set API key (work)\u2026");
  click("Set Base URL (work)\u2026");
  click("Set refine model (work)\u2026");
  ASSERT_EQ(rig.shell->requests.size(), 3u);
  EXPECT_EQ(rig.shell->requests[0].message, "Paste the API key.");
  // MatchesRegex must match the whole message, hence the open pattern at both ends. What it asks
  // for is two example addresses, each ending in /v1.
  EXPECT_THAT(rig.shell->requests[1].message,
              ::testing::MatchesRegex(".*https://[^ ]+/v1 .*https://[^ ]+/v1.*"));
  EXPECT_EQ(rig.shell->requests[2].message,
            "Paste the model id exactly as provided by your gateway.");
}

// The choices the menu makes are handed to the settings to be kept across runs.
class KeepingSettings : public testing::FakeSettings {
 public:
  // Toggles and languages go into one list, so a test can compare the order of the calls as well
  // as their values.
  void store_toggle(const std::string& name, bool on) override {
    kept.push_back(name + (on ? "=on" : "=off"));
  }
  void store_language(const std::string& code) override { kept.push_back("language=" + code); }
  std::vector<std::string> kept;
};

// Notes the focus argument of each call, which tells a test both how often the window was opened
// and at which field.
struct FakeSettingsUi : SettingsUi {
  void open(const std::string& focus) override { opened.push_back(focus); }
  std::vector<std::string> opened;
};

TEST(MenuChoices, LanguageIsOneChoiceAndEveryChoiceIsKept) {
  Rig rig;
  auto settings = std::make_shared<KeepingSettings>();
  // Replaced before make_app, so the app is built with the settings that keep the choices.
  rig.settings = settings;
  auto app = rig.make_app();
  const MenuEntry* languages = find(rig.shell->menu, "Language");
  ASSERT_NE(languages, nullptr);
  for (const MenuEntry& entry : languages->children) {
    // The languages are alternatives of which one is chosen, so each is marked exclusive; refining
    // is an independent switch and must not be.
    EXPECT_TRUE(entry.exclusive) << entry.title;
  }
  EXPECT_FALSE(find(rig.shell->menu, TrayMenu::REFINE_ITEM)->exclusive);

  app->menu().set_language("pl");
  app->menu().toggle_refine();
  app->menu().toggle_fast_insert();
  app->menu().toggle_hud();
  // Refining starts on, so its first toggle stores "off", while low latency and the overlay start
  // off and store "on". The stored names are not the method names: toggle_fast_insert is kept as
  // "low_latency" and toggle_hud as "overlay".
  EXPECT_THAT(settings->kept,
              ElementsAre("language=pl", "refine=off", "low_latency=on", "overlay=on"));
}

TEST(MenuSettings, FirstRunWithoutAKeyOpensTheWindowInsteadOfEndingTheProgram) {
  Rig rig;
  // A failed validation with its message. Here the app must go on and open the settings window
  // instead of throwing from its constructor.
  rig.settings->validation = {false, "TOVIRA_OPENAI_API_KEY is not set."};
  rig.settings->api_key = "";
  auto ui = std::make_shared<FakeSettingsUi>();
  auto services = rig.services();
  services.settings_ui = ui;
  // Declared outside the macro below, whose statement has a scope of its own; the app has to live
  // on for the menu check at the end.
  std::unique_ptr<VoiceToTextApp> app;
  ASSERT_NO_THROW(app = std::make_unique<VoiceToTextApp>(services, "Linux"));
  EXPECT_THAT(rig.shell->alerts, IsEmpty());
  // Opened exactly once during construction, with the focus on the field that is missing.
  EXPECT_THAT(ui->opened, ElementsAre("api_key"));
  // A first start is no fault: the log says what is happening, not that something is broken.
  EXPECT_TRUE(rig.logged("[Config] No API key yet: the settings window is open"));
  EXPECT_FALSE(rig.logged("[Config] TOVIRA_OPENAI_API_KEY is not set."));

  // The menu offers the window too, opened on its first field.
  const MenuEntry* entry = find(rig.shell->menu, TrayMenu::SETTINGS_ITEM);
  ASSERT_NE(entry, nullptr);
  entry->action();
  EXPECT_THAT(ui->opened, ElementsAre("api_key", ""));
}

TEST(MenuSettings, FirstRunWithTheBuiltInEngineAndNoModelSaysTheWindowIsThereToDownloadIt) {
  Rig rig;
  const std::string missing =
      "The model openai/whisper-base is not downloaded yet (missing: model.safetensors).";
  rig.settings->validation = {false, missing};
  rig.settings->api_key = "";
  // The key is empty here as well, so it is the chosen engine that decides what the log asks for:
  // a model to download, not an API key.
  rig.settings->local = true;
  auto ui = std::make_shared<FakeSettingsUi>();
  auto services = rig.services();
  services.settings_ui = ui;
  std::unique_ptr<VoiceToTextApp> app;
  ASSERT_NO_THROW(app = std::make_unique<VoiceToTextApp>(services, "Linux"));
  EXPECT_THAT(rig.shell->alerts, IsEmpty());
  EXPECT_TRUE(rig.logged("[Config] No model yet: the settings window is open to download it"));
  // The engine logs the missing files itself; the same sentence twice reads like two faults.
  EXPECT_FALSE(rig.logged("[Config] " + missing));
  // The hint about the key must stay out, since the built-in engine does not wait for one.
  EXPECT_FALSE(rig.logged("[Config] No API key yet: the settings window is open"));
}

}  // namespace
}  // namespace tovira
