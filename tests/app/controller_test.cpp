// The hold-to-talk cycle, its failure paths and recovery, driven through fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/history_menu.h"
#include "common/service_errors.h"
#include "fakes.h"

namespace tovira {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Rig;
using ::testing::SizeIs;

// Drives the whole application through fakes, from a hotkey press to the pasted text, and checks
// what the user would see, hear and find in the history. Press and release go straight to the
// controller; the processing they hand off waits in rig.tasks until a test runs it, and so do the
// timers, so states in between can be checked without real waiting. Results are read back from the
// fake shell, desktop, statistics, history and recordings. The last two tests use the real serial
// executor and real threads, hence their time limits. These glyphs are the status item titles.
const std::string MIC = "\U0001F3A4";
const std::string RED = "\U0001F534";
const std::string WAIT = "\u23F3";
const std::string WARN = "\u26A0\uFE0F";

class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the app is built. Tests that make their own Rig must set it themselves, or no
    // retry hint and no history entry can be expected.
    rig.keep_history = true;
    app = rig.make_app();
  }
  AppState state() const { return app->dictation().state(); }
  // Press, release and run the processing thread.
  void dictate() {
    app->controller().on_hotkey_press();
    app->controller().on_hotkey_release();
    // The job runs here on the test's thread. Timers are left alone, so a failed dictation stays
    // in ERROR until the test calls run_timers.
    rig.tasks->run_next_background();
  }
  // Declared before app so that it is destroyed after it: members go in reverse order, and the app
  // still has its fakes while it shuts down.
  Rig rig;
  std::unique_ptr<VoiceToTextApp> app;
};

TEST(ControllerStartup, BuildsTheStatusItemMenuAndListener) {
  Rig rig;
  auto app = rig.make_app();
  EXPECT_EQ(rig.shell->created, "Voice to Text");
  EXPECT_THAT(rig.shell->titles, ElementsAre(MIC));
  // Two entries at least, so that front and back below are different ones. It is an ASSERT because
  // either call on an empty vector is undefined.
  ASSERT_GE(rig.shell->menu.size(), 2u);
  EXPECT_EQ(rig.shell->menu.front().kind, MenuEntry::Kind::Label);
  EXPECT_EQ(rig.shell->menu.front().title,
            std::string("Hold ") + testing::FAKE_HOTKEY_TEXT + " to dictate");
  EXPECT_EQ(rig.shell->menu.back().title, "Quit");
  // The listener made only to name the hotkey is never started; the real one is, once.
  ASSERT_EQ(rig.hotkeys.size(), 2u);
  // Index 0 is the listener made to name the hotkey and index 1 the working one, which is why
  // other tests reach the working one through hotkeys.back().
  EXPECT_EQ(rig.hotkeys[0]->starts, 0);
  EXPECT_EQ(rig.hotkeys[1]->starts, 1);
  EXPECT_EQ(app->dictation().language.get(), "en");
  EXPECT_TRUE(app->dictation().refine_enabled.load());
  EXPECT_FALSE(app->dictation().fast_insert_enabled.load());
}

TEST(ControllerStartup, AHotkeyHeldByAnotherProgramIsSaidOnceAndShownInTheMenu) {
  const std::string hold = std::string("Hold ") + testing::FAKE_HOTKEY_TEXT + " to dictate";
  for (HotkeyState state : {HotkeyState::listening, HotkeyState::taken, HotkeyState::off}) {
    SCOPED_TRACE(static_cast<int>(state));
    Rig rig;
    // Must be set before make_app, because the listener is started while the app is being built.
    rig.hotkey_started_state = state;
    auto app = rig.make_app();
    EXPECT_EQ(app->controller().hotkey_state(), state);
    ASSERT_FALSE(rig.shell->menu.empty());
    // Only "taken" speaks up. A listener that is off keeps the ordinary "Hold ..." title and
    // notifies nobody, just like one that is listening.
    if (state == HotkeyState::taken) {
      EXPECT_THAT(rig.desktop->notifications,
                  ElementsAre(std::string("Tovira|Hotkey ") + testing::FAKE_HOTKEY_TEXT +
                              " is held by another program; quit it or choose another hotkey"));
      EXPECT_EQ(rig.shell->menu.front().title, std::string("Hotkey ") + testing::FAKE_HOTKEY_TEXT +
                                                   " unavailable: another program holds it");
    } else {
      EXPECT_THAT(rig.desktop->notifications, IsEmpty());
      EXPECT_EQ(rig.shell->menu.front().title, hold);
    }
    // Still one listener named the hotkey and one was started.
    EXPECT_EQ(rig.hotkeys.size(), 2u);
  }
}

TEST(ControllerStartup, InvalidConfigurationAlertsAndExitsUnlessTheGatewayMenuIsOn) {
  for (bool gateway : {false, true}) {
    Rig rig;
    // A failed validation with the message that the alert must carry word for word.
    rig.settings->validation = {false, "OPENAI_API_KEY is not set"};
    rig.settings->gateway = gateway;
    std::unique_ptr<VoiceToTextApp> app;
    if (gateway) {
      // With the gateway menu the same bad configuration must not stop start-up, since the user
      // needs the menu to put it right.
      EXPECT_NO_THROW(app = rig.make_app());
      EXPECT_TRUE(rig.shell->created.has_value());
    } else {
      try {
        rig.make_app();
        // Reached only if make_app returns. ADD_FAILURE does not throw, so the handler below
        // cannot mistake it for the expected abort.
        ADD_FAILURE() << "start-up went on";
      } catch (const StartupAborted& aborted) {
        EXPECT_EQ(aborted.exit_status, 1);
      }
      // The order matters: validation has to come before the status item is created, or an icon
      // would flash up and vanish.
      EXPECT_FALSE(rig.shell->created.has_value()) << "status item shown before exiting";
    }
    // The Gateway menu is named only where it exists.
    EXPECT_THAT(rig.shell->alerts,
                ElementsAre(gateway ? "Configuration Error|OPENAI_API_KEY is not set\n\n"
                                      "You can set it via Gateway menu."
                                    : "Configuration Error|OPENAI_API_KEY is not set"));
  }
}

TEST_F(Controller, OrdinaryDictationPastesCountsAndReturnsToIdle) {
  rig.desktop->apps = {"TextEdit"};
  rig.speech->transcribe = [] { return std::string("hello world"); };
  // The padding shows where trimming happens: the log keeps the spaces as the service returned
  // them, while the pasted and counted text is "Hello, world.".
  rig.speech->refine = [](const std::string&) { return std::string("  Hello, world.  "); };

  app->controller().on_hotkey_press();
  EXPECT_EQ(state(), AppState::RECORDING);
  EXPECT_EQ(rig.recorder->starts, 1);
  EXPECT_EQ(rig.speech->warm_ups, 1) << "the service's connection is readied while the user speaks";
  // Above zero only during the recording; the release sets it back to 0.0.
  EXPECT_GT(app->dictation().hud_record().recording_started_at, 0.0);
  EXPECT_EQ(app->dictation().hud_record().phase, HudState::RECORDING);

  app->controller().on_hotkey_release();
  EXPECT_EQ(state(), AppState::PROCESSING);
  EXPECT_EQ(app->dictation().hud_record().recording_started_at, 0.0);
  EXPECT_EQ(rig.recorder->stops, 1);
  ASSERT_EQ(rig.tasks->background.size(), 1u) << "release must hand off, not process inline";
  // Until this call the app stays in PROCESSING, which is what lets the checks above see the state
  // between release and result.
  rig.tasks->run_next_background();

  EXPECT_EQ(state(), AppState::IDLE);
  // The exact order is part of the check: "Ping" on the way in, then the paste, and "Pop" only
  // once the text has been pasted.
  EXPECT_THAT(rig.desktop->events, ElementsAre("sound:Ping", "paste:Hello, world.", "sound:Pop"));
  EXPECT_THAT(rig.desktop->paste_args, ElementsAre(std::make_pair(0.05, 2)));
  EXPECT_THAT(rig.stats->recorded, ElementsAre(std::make_pair("Hello, world.", "TextEdit")));
  EXPECT_THAT(rig.speech->languages, ElementsAre("en"));
  // The first microphone is from start-up, the last from the return to IDLE; the two between are
  // recording and processing.
  EXPECT_THAT(rig.shell->titles, ElementsAre(MIC, RED, WAIT, MIC));
  // The overlay's phase is kept apart from the application state: it still shows the success
  // although the state is already IDLE.
  EXPECT_EQ(app->dictation().hud_record().phase, HudState::FINAL_VERIFIED);
  // The log is compared whole, so each empty string is a blank line that must be there, and an
  // extra line anywhere fails the test.
  EXPECT_THAT(
      rig.log,
      ElementsAre("[State] Changed to recording - Icon: " + RED,
                  "[State] Changed to processing - Icon: " + WAIT, "",
                  "\U0001F4DD Input:  hello world", "\u2728 Output:   Hello, world.  ",
                  "[Final] No quick insert detected; doing full paste now",
                  "\U0001F4CD App: TextEdit", "", "[State] Changed to idle - Icon: " + MIC));
}

TEST_F(Controller, RefinementOffOrFailingPastesTheRawTranscript) {
  app->dictation().refine_enabled.store(false);
  rig.speech->transcribe = [] { return std::string("  raw words \n"); };
  dictate();
  EXPECT_THAT(rig.speech->refined, IsEmpty());
  // Index 1, because the "Ping" sound is event 0. The raw transcript is trimmed as well, losing
  // its spaces and newline.
  EXPECT_EQ(rig.desktop->events[1], "paste:raw words");

  app->dictation().refine_enabled.store(true);
  // A refinement error must cost only the refinement: the dictation still ends with "Pop" and
  // IDLE, is counted with its raw text, and leaves the cause in the log.
  rig.speech->refine = [](const std::string&) -> std::string {
    throw RefineError("Refine API error 500: down");
  };
  dictate();
  EXPECT_EQ(rig.desktop->events.back(), "sound:Pop");
  EXPECT_THAT(rig.stats->recorded, ElementsAre(std::make_pair("raw words", "TextEdit"),
                                               std::make_pair("raw words", "TextEdit")));
  EXPECT_TRUE(rig.logged("[Error] Refine failed: Refine API error 500: down"));
  EXPECT_EQ(state(), AppState::IDLE);
}

// A service without chat completions refuses every refinement: the user hears of it once per
// run, not per dictation, and the raw text goes in each time.
TEST_F(Controller, ARefusedRefinementIsToldOncePerRun) {
  rig.speech->transcribe = [] { return std::string("raw words"); };
  rig.speech->refine = [](const std::string&) -> std::string {
    throw RefineError("Refine failed with status 404: {\"error\":\"not found\"}");
  };
  // One dictation could not tell "once per run" from "once per dictation"; three must give three
  // pastes and a single notification.
  for (int i = 0; i < 3; ++i)
    dictate();
  EXPECT_EQ(std::count(rig.desktop->events.begin(), rig.desktop->events.end(), "paste:raw words"),
            3);
  ASSERT_EQ(rig.desktop->notifications.size(), 1u);
  EXPECT_EQ(rig.desktop->notifications[0],
            "Voice to Text|Refinement is unavailable (Refine failed with status 404: "
            "{\"error\":\"not found\"}): the text is pasted as transcribed. This is said once; "
            "turn \"Refine text\" off in the menu to stop trying.");
}

TEST_F(Controller, EmptyTranscriptReturnsToIdleQuietly) {
  for (const char* transcript : {"", "  \n\t "}) {
    // Both passes share the fixture's rig, so the first one's sound has to be cleared before the
    // second is checked.
    rig.desktop->events.clear();
    rig.speech->transcribe = [transcript] { return std::string(transcript); };
    dictate();
    EXPECT_EQ(state(), AppState::IDLE);
    // The lone "Ping" proves the quiet: notifications are recorded among these events too, so a
    // paste, a "Pop" or a message would show up here.
    EXPECT_THAT(rig.desktop->events, ElementsAre("sound:Ping")) << '"' << transcript << '"';
  }
  EXPECT_THAT(rig.stats->recorded, IsEmpty());
}

TEST_F(Controller, IgnoredEventsChangeNothing) {
  // A release with no accepted press.
  app->controller().on_hotkey_release();
  EXPECT_EQ(state(), AppState::IDLE);
  EXPECT_EQ(rig.recorder->stops, 0);

  // Presses while recording and processing (one in error starts a recording: below).
  for (AppState busy : {AppState::RECORDING, AppState::PROCESSING}) {
    // The state is forced without a recording behind it, so any call on the recorder in the checks
    // below could only come from an event that should have been ignored.
    app->dictation().store_state(busy);
    app->controller().on_hotkey_press();
    EXPECT_EQ(state(), busy);
  }
  // Releases while processing and in error.
  for (AppState busy : {AppState::PROCESSING, AppState::ERROR}) {
    app->dictation().store_state(busy);
    app->controller().on_hotkey_release();
    EXPECT_EQ(state(), busy);
  }
  // Checked once after both loops. The counters add up over all the events, so a single wrongly
  // accepted one is enough to fail.
  EXPECT_EQ(rig.recorder->starts, 0);
  EXPECT_EQ(rig.recorder->stops, 0);
  EXPECT_THAT(rig.desktop->events, IsEmpty());
  EXPECT_THAT(rig.tasks->background, IsEmpty());
}

TEST_F(Controller, MissingApiKeyWithGatewayMenuOnlyNotifies) {
  rig.settings->gateway = true;
  // Cleared after the app was built, so it is the press that must notice the missing key. It stops
  // before any sound or recording and leaves the state at IDLE, not ERROR.
  rig.settings->api_key = "";
  app->controller().on_hotkey_press();
  EXPECT_EQ(state(), AppState::IDLE);
  EXPECT_THAT(rig.desktop->events, ElementsAre("notify:Tovira|Set API key via Gateway menu"));
  EXPECT_EQ(rig.recorder->starts, 0);
}

// Each failure: the notification, ⚠️ for 2.0 s through a timer, "Basso", the ERROR phase, and
// what the history keeps of it (nothing when no recording was made).
struct FailureCase {
  const char* name;
  // Run after the app is built and before the press, so that start-up itself is never disturbed by
  // the fault.
  std::function<void(Rig&)> arrange;
  std::vector<std::string> notifications;
  // Left empty when the case has no particular log line to look for; the check is then skipped.
  std::string log_line;
  // No value means that the history must stay empty, as when the microphone never started.
  std::optional<DictationOutcome> outcome = std::nullopt;
  std::string reason = "";
  // Decides two checks together: the path stored in the history entry, and whether the file still
  // exists. An entry must not point to a deleted recording.
  bool audio_kept = false;
  bool sent = false;  // to the speech service
};

// Expected only for notified failures whose audio was kept; offering a retry after "Nothing heard"
// would promise something that cannot be done.
const std::string RETRY_HINT =
    "\nThe recording is kept: choose \"Retry Last Failed\" in the menu to send it again.";
const std::string NOTHING_HEARD = "Voice to Text|Nothing heard \u2014 check the microphone";

TEST_F(Controller, FailuresRecoverThroughTheErrorTimer) {
  // Eighty characters without a space. The notification gets 49 of them and an ellipsis, 50 in
  // all, while the log and the history keep all eighty.
  const std::string eighty(80, 'e');
  // Two raw literals that the compiler joins into one string. The user is shown just the message
  // inside the JSON; the log and the history keep the whole reply.
  const std::string server_json =
      R"(Transcription failed with status 401: {"error":{"message":"Incorrect API key )"
      R"(provided","code":"invalid_api_key"}})";
  // The tone cases differ in length and level: 3.0 at level 0.0 or 0.001 is reported as silence,
  // while 0.2 at level 0.3 is loud enough but too short. All of them end before anything is sent
  // to the speech service.
  const FailureCase cases[] = {
      {"microphone",
       [](Rig& r) { r.recorder->start_result = false; },
       {"Voice to Text|Failed to start recording"},
       ""},
      {"no audio",
       [](Rig& r) { r.recorder->stop_result = std::nullopt; },
       {"Voice to Text|No audio recorded"},
       "",
       DictationOutcome::nothing_heard,
       "no audio recorded"},
      {"empty audio",
       [](Rig& r) { r.recorder->stop_result = WavBytes{}; },
       {"Voice to Text|No audio recorded"},
       "",
       DictationOutcome::nothing_heard,
       "no audio recorded"},
      {"digital silence",
       [](Rig& r) { r.recorder->stop_result = testing::tone_wav(3.0, 0.0); },
       {NOTHING_HEARD},
       "",
       DictationOutcome::nothing_heard,
       "silence"},
      {"hum under the silence gate",
       [](Rig& r) { r.recorder->stop_result = testing::tone_wav(3.0, 0.001); },
       {NOTHING_HEARD},
       "",
       DictationOutcome::nothing_heard,
       "silence"},
      {"speech-level but too short",
       [](Rig& r) { r.recorder->stop_result = testing::tone_wav(0.2, 0.3); },
       {NOTHING_HEARD},
       "",
       DictationOutcome::nothing_heard,
       "too short"},
      {"transcription",
       [&](Rig& r) {
         // The text is captured by reference. That holds because it is a local of the test and
         // outlives each rig that calls this.
         r.speech->transcribe = [&]() -> std::string { throw TranscriptionError(eighty); };
       },
       // No word boundary to cut at: the cut falls mid-word, and says so.
       {"Voice to Text|Transcription failed: " + std::string(49, 'e') + "\u2026" + RETRY_HINT},
       "Transcription error: " + eighty,
       DictationOutcome::failed,
       eighty,
       true,
       true},
      {"server's own message",
       [&](Rig& r) {
         // Status 401 also brings the advice on changing the key. It stands in the text itself
         // here, as no settings window was supplied for a button to open.
         r.speech->transcribe = [&]() -> std::string { throw TranscriptionError(server_json); };
       },
       {"Voice to Text|Transcription failed: Incorrect API key provided\nTo change the key, "
        "choose \"Settings\u2026\" in Tovira's menu." +
        RETRY_HINT},
       "Transcription error: " + server_json,
       DictationOutcome::failed,
       server_json,
       true,
       true},
      {"other",
       [](Rig& r) {
         // Not a TranscriptionError, so the user gets only the general "Processing failed", while
         // the exception's own text goes to the log and the history.
         r.speech->transcribe = []() -> std::string { throw std::logic_error("bad state"); };
       },
       {"Voice to Text|Processing failed" + RETRY_HINT},
       "Processing error: bad state",
       DictationOutcome::failed,
       "bad state",
       true,
       true},
      {"release handler",
       [](Rig& r) { r.tasks->fail_next = true; },
       {},
       "Error in hotkey release: cannot start thread",
       DictationOutcome::failed,
       "cannot start thread",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, hiding nothing from outside: one case's sounds, timers and history
    // entries must not count towards the next.
    Rig rig;
    rig.keep_history = true;
    auto app = rig.make_app();
    c.arrange(rig);
    app->controller().on_hotkey_press();
    // After a failed microphone start the state is already ERROR and this release is ignored, so
    // the case still ends with one notification.
    app->controller().on_hotkey_release();
    // Cases that fail before the hand-off leave no job queued, so the queue may be empty here.
    if (!rig.tasks->background.empty()) rig.tasks->run_next_background();

    EXPECT_EQ(app->dictation().state(), AppState::ERROR);
    EXPECT_EQ(rig.shell->titles.back(), WARN);
    EXPECT_EQ(rig.desktop->sounds.back(), "Basso");
    // Compared as a whole list. The case where no thread could be started expects it empty: that
    // failure shows only in the icon, the sound, the log and the history.
    EXPECT_EQ(rig.desktop->notifications, c.notifications);
    if (!c.log_line.empty()) {
      EXPECT_TRUE(rig.logged(c.log_line)) << c.log_line;
    }
    const auto record = app->dictation().hud_record();
    EXPECT_EQ(record.phase, HudState::ERROR);
    // The overlay lets go of the error after 1.35 seconds, sooner than the application state,
    // which stays in ERROR for 2.0.
    EXPECT_DOUBLE_EQ(record.hold_until, rig.clock->now() + 1.35);
    EXPECT_THAT(rig.stats->recorded, IsEmpty());
    if (c.outcome) {
      const HistoryEntry entry = rig.history->only();
      EXPECT_EQ(entry.outcome, *c.outcome);
      EXPECT_EQ(entry.reason, c.reason);
      EXPECT_EQ(entry.application, "TextEdit");
      EXPECT_EQ(entry.language, "en");
      EXPECT_EQ(entry.audio_path, c.audio_kept ? "/rec/1.wav" : "");
      EXPECT_EQ(rig.recordings->files.count("/rec/1.wav"), c.audio_kept ? 1u : 0u);
      // Nothing is sent when nothing was heard.
      EXPECT_EQ(rig.speech->languages.size(), c.sent ? 1u : 0u);
    } else {
      EXPECT_THAT(rig.history->entries, IsEmpty());
    }

    // ERROR for 2.0 seconds, then back.
    ASSERT_EQ(rig.tasks->timers.size(), 1u);
    EXPECT_DOUBLE_EQ(rig.tasks->timers.front().first, 2.0);
    rig.tasks->run_timers();
    EXPECT_EQ(app->dictation().state(), AppState::IDLE);
    EXPECT_EQ(rig.shell->titles.back(), MIC);
    EXPECT_TRUE(rig.logged("[State] Changed to error - Icon: " + WARN));
  }
}

// A refused key's notification carries a button to the key's field; where no button can show,
// the words say where to go. Other failures carry no button.
TEST(ControllerNotices, ARefusedKeyOffersToOpenTheSettingsOnTheKey) {
  const std::string key_json = R"({"error":{"message":"Incorrect API key provided: ***"}})";
  const std::string key_hint = "\nTo change the key, choose \"Settings\u2026\" in Tovira's menu.";
  const struct {
    // All four errors carry the same message and differ only in the status, so the button must
    // depend on 401 or 403 and not on the words.
    std::string error;
    bool button;
  } cases[] = {
      {"Transcription failed with status 401: " + key_json, true},
      {"Transcription failed with status 403: " + key_json, true},
      {"Transcription failed with status 500: " + key_json, false},
      {"Transcription failed with status 429: " + key_json, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Rig rig;
    rig.keep_history = true;
    // Shared, so the test can look into the window after the app has been given it.
    auto window = std::make_shared<testing::FakeSettingsWindow>();
    auto services = rig.services();
    services.settings_ui = window;
    // Built directly instead of through make_app, because the services had to be given the
    // settings window first.
    VoiceToTextApp app(services, "Linux");
    rig.speech->transcribe = [&]() -> std::string { throw TranscriptionError(c.error); };
    app.controller().on_hotkey_press();
    app.controller().on_hotkey_release();
    rig.tasks->run_next_background();

    const std::string shown = "Transcription failed: Incorrect API key provided: ***";
    // The same text for all four statuses. The advice on where to change the key is left out
    // because the button takes its place.
    ASSERT_THAT(rig.desktop->notifications, ElementsAre("Voice to Text|" + shown + RETRY_HINT));
    // The overlay and the tooltip get the cause alone.
    EXPECT_EQ(app.dictation().failure(), "Incorrect API key provided: ***");
    if (!c.button) {
      EXPECT_THAT(rig.desktop->buttons, IsEmpty());
      continue;
    }
    ASSERT_THAT(rig.desktop->buttons, SizeIs(1));
    const NoticeAction& button = rig.desktop->buttons.front();
    EXPECT_EQ(button.label, "Open Settings");
    // Carried along for a desktop that cannot show buttons. The key advice comes before the retry
    // hint.
    EXPECT_EQ(button.message_without_button, shown + key_hint + RETRY_HINT);
    EXPECT_THAT(window->opened, IsEmpty());
    // Calling an empty std::function would throw, so the test stops here if no callback was
    // attached.
    ASSERT_TRUE(button.invoked);
    button.invoked();
    // The window is told which field to open on, and it opens only after the button was used.
    EXPECT_THAT(window->opened, ElementsAre("api_key"));
  }
}

// The notification may show nowhere: the status item's tooltip keeps the reason until the next
// dictation starts. A service out of reach is named whole; other reasons end at a word.
TEST_F(Controller, AFailureReasonStaysForTheTooltipUntilTheNextDictation) {
  // The first reason is 57 characters long and still shown whole, since a cut address would help
  // nobody. The second is cut after "was": with "reached:" it would come to 56 characters, past
  // the limit of 50.
  const struct {
    std::string error, shown;
  } cases[] = {
      {"Can't reach http://127.0.0.1:8799/v1 (connection refused)",
       "Can't reach http://127.0.0.1:8799/v1 (connection refused)"},
      {"Network error during transcription: Timeout was reached: no data for 10 seconds",
       "Network error during transcription: Timeout was\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Rig rig;
    auto app = rig.make_app();
    rig.speech->transcribe = [&]() -> std::string { throw TranscriptionError(c.error); };
    app->controller().on_hotkey_press();
    app->controller().on_hotkey_release();
    rig.tasks->run_next_background();
    ASSERT_EQ(rig.desktop->notifications.size(), 1u);
    // No retry hint here, because this rig does not keep a history.
    EXPECT_EQ(rig.desktop->notifications.back(), "Voice to Text|Transcription failed: " + c.shown);
    EXPECT_THAT(rig.shell->failures, ElementsAre(c.shown));
    rig.tasks->run_timers();
    ASSERT_EQ(app->dictation().state(), AppState::IDLE);
    EXPECT_EQ(app->dictation().failure(), c.shown);
    // Still a single entry after the timer: returning to IDLE neither clears the reason nor sets
    // it again.
    EXPECT_THAT(rig.shell->failures, ElementsAre(c.shown));

    app->controller().on_hotkey_press();
    // The press itself clears the tooltip with an empty string, before it is known how the new
    // dictation ends.
    EXPECT_THAT(rig.shell->failures, ElementsAre(c.shown, ""));
    EXPECT_EQ(app->dictation().failure(), "");
  }
}

TEST_F(Controller, FailuresInsideFailurePathsStillGiveTheHotkeyBack) {
  // The notification service throws and no timer thread can be started: the state still returns
  // to IDLE, at once.
  rig.desktop->notify_throws = true;
  // The timer is what normally ends ERROR. When none can be started, the state has to be reset on
  // the spot, or the hotkey would stay dead.
  rig.tasks->fail_timers = true;
  rig.speech->transcribe = []() -> std::string { throw TranscriptionError("boom"); };
  dictate();
  // Checked without run_timers, so the reset must have happened within the dictation itself.
  EXPECT_EQ(state(), AppState::IDLE);

  // A statistics file that breaks the count after a successful paste.
  rig.tasks->fail_timers = false;
  rig.desktop->notify_throws = false;
  // The other faults are switched off first, so that the statistics failure alone leads to ERROR
  // and the timer can end it as usual.
  rig.stats->throws = true;
  rig.speech->transcribe = [] { return std::string("hello"); };
  dictate();
  EXPECT_EQ(state(), AppState::ERROR);
  rig.tasks->run_timers();
  EXPECT_EQ(state(), AppState::IDLE);
}

TEST_F(Controller, HudPhaseHoldsOnlyTransientStickyPhases) {
  // Read once for the whole table; the expected times rely on the fake clock standing still.
  const double now = rig.clock->now();
  const struct {
    HudState phase;
    // Asking for a hold is not enough: RECORDING and IDLE are set with it and still get 0.0, and
    // ERROR without it gets 0.0 as well.
    bool sticky;
    double hold;
  } cases[] = {
      {HudState::ERROR, true, now + 1.35},
      {HudState::QUICK_INSERTED, true, now + 1.35},
      {HudState::FINAL_VERIFIED, true, now + 1.35},
      {HudState::FALLBACK_COPIED, true, now + 1.35},
      {HudState::ERROR, false, 0.0},
      {HudState::RECORDING, true, 0.0},
      {HudState::PROCESSING, false, 0.0},
      {HudState::IDLE, true, 0.0},
  };
  for (const auto& c : cases) {
    app->dictation().set_hud_phase(c.phase, c.sticky);
    EXPECT_EQ(app->dictation().hud_record().phase, c.phase);
    EXPECT_DOUBLE_EQ(app->dictation().hud_record().hold_until, c.hold) << hud_value(c.phase);
  }
}

TEST_F(Controller, QuitStopsEverythingAndEndsTheLoop) {
  app->controller().on_hotkey_press();
  // Taken while recording, before the quit. Any increase will do, so the test does not depend on
  // how often the number is raised.
  const auto generation = app->preview().generation();
  app->_quit_app();
  EXPECT_EQ(rig.hotkeys.back()->stops, 1);
  // The running recording is cancelled, not stopped: quitting must not turn it into a dictation.
  EXPECT_EQ(rig.recorder->cancels, 1);
  EXPECT_GT(app->preview().generation(), generation);
  EXPECT_EQ(rig.shell->quits, 1);
}

// What the history keeps of a delivered dictation, and when: after the text is in place.
TEST_F(Controller, DeliveredDictationsEnterTheHistoryWithTheirTrueOutcome) {
  const struct {
    const char* name;
    // What the fake answers to each paste, in order; false plays a paste keystroke that failed.
    std::deque<bool> pastes;
    DictationOutcome outcome;
    std::string reason;
    std::string notification;
  } cases[] = {
      {"pasted", {true}, DictationOutcome::pasted, "", ""},
      {"keystroke failed",
       {false},
       DictationOutcome::clipboard,
       "the paste keystroke failed",
       "Voice to Text|Could not paste: the text is on the clipboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.keep_history = true;
    auto app = rig.make_app();
    rig.desktop->paste_results = c.pastes;
    rig.speech->transcribe = [] { return std::string("hello world"); };
    app->controller().on_hotkey_press();
    app->controller().on_hotkey_release();
    rig.tasks->run_next_background();
    const HistoryEntry entry = rig.history->only();
    // Both cases count as delivered. A failed keystroke is kept as "clipboard", not "failed", so
    // it is not offered for a retry.
    EXPECT_EQ(entry.outcome, c.outcome);
    EXPECT_EQ(entry.reason, c.reason);
    EXPECT_EQ(entry.raw_text, "hello world");
    EXPECT_EQ(entry.final_text, "hello world");
    EXPECT_EQ(entry.application, "TextEdit");
    EXPECT_EQ(entry.audio_path, "/rec/1.wav");
    EXPECT_NEAR(entry.duration, 1.0, 1e-3);
    EXPECT_EQ(entry.started_at, rig.clock->now());
    // True for the successful paste too: the text remains on the clipboard afterwards.
    EXPECT_EQ(rig.desktop->clipboard, "hello world");
    if (c.notification.empty()) {
      EXPECT_THAT(rig.desktop->notifications, IsEmpty());
    } else {
      EXPECT_THAT(rig.desktop->notifications, ElementsAre(c.notification));
    }
    // Retention after the dictation, keeping nothing that waits for a retry.
    EXPECT_THAT(rig.recordings->retention_keeps, ElementsAre(std::vector<std::string>{}));
    EXPECT_THAT(rig.recordings->events, ElementsAre("begin", "finish"));
    // One change per dictation. The menu relies on such changes to know whether it must be rebuilt
    // when it opens.
    EXPECT_EQ(app->controller().history_changes(), 1u);
  }
}

TEST_F(Controller, RetryLastFailedSendsTheKeptAudioAgainAndDeliversItWhereItBelongs) {
  rig.speech->transcribe = []() -> std::string { throw TranscriptionError("Network error"); };
  dictate();
  // Lets the error run out so that the retry starts from IDLE.
  rig.tasks->run_timers();
  ASSERT_EQ(rig.history->only().outcome, DictationOutcome::failed);
  EXPECT_THAT(rig.recordings->retention_keeps, IsEmpty()) << "no retention after a failure";

  // Still failing: the entry stays failed with the new reason.
  rig.speech->transcribe = []() -> std::string { throw TranscriptionError("still down"); };
  // A retry skips the recorder and goes directly to PROCESSING; the kept audio is sent in a
  // background job like any other.
  app->controller().retry_last_failed();
  EXPECT_EQ(state(), AppState::PROCESSING);
  rig.tasks->run_next_background();
  EXPECT_EQ(state(), AppState::ERROR);
  rig.tasks->run_timers();
  // Still one entry: a retry updates the failed dictation instead of adding another.
  EXPECT_EQ(rig.history->only().outcome, DictationOutcome::failed);
  EXPECT_EQ(rig.history->only().reason, "still down");

  // Back, with a different application in front: the text waits on the clipboard.
  rig.speech->transcribe = [] { return std::string("kept words"); };
  // The entry remembers TextEdit, so pasting now would put the words into the wrong application.
  // They are copied instead, and the reason names both applications.
  rig.desktop->apps = {"Kate"};
  app->controller().retry_last_failed();
  rig.tasks->run_next_background();
  EXPECT_EQ(state(), AppState::IDLE);
  HistoryEntry entry = rig.history->only();
  EXPECT_EQ(entry.outcome, DictationOutcome::clipboard);
  EXPECT_EQ(entry.reason, "focus changed from TextEdit to Kate");
  EXPECT_EQ(rig.desktop->clipboard, "kept words");
  EXPECT_EQ(rig.desktop->notifications.back(),
            "Voice to Text|Retried dictation copied to clipboard (TextEdit is no longer in front)");
  // Three requests: the dictation, the retry that failed and the one that succeeded.
  EXPECT_EQ(rig.speech->languages.size(), 3u);

  // Nothing left to retry.
  app->controller().retry_last_failed();
  // The entry is now "clipboard" and no longer counts as failed, so the user gets a message and no
  // job is queued.
  EXPECT_TRUE(rig.tasks->background.empty());
  EXPECT_EQ(rig.desktop->notifications.back(), "Voice to Text|No failed dictation to retry");
}

TEST_F(Controller, RetryPastesIntoTheApplicationDictatedIntoAndRefusesWhileBusy) {
  rig.speech->transcribe = []() -> std::string { throw TranscriptionError("down"); };
  dictate();
  rig.tasks->run_timers();
  rig.speech->transcribe = [] { return std::string("back again"); };

  app->controller().on_hotkey_press();
  app->controller().retry_last_failed();
  // Refused with a message, and the recording goes on undisturbed.
  EXPECT_EQ(rig.desktop->notifications.back(), "Voice to Text|Finish the current dictation first");
  EXPECT_EQ(state(), AppState::RECORDING);
  // Ends the interrupting dictation as "nothing heard", without a background job. Its entry is
  // newer than the failed one, so the retry below has to pass over it.
  rig.recorder->stop_result = std::nullopt;
  app->controller().on_hotkey_release();
  rig.tasks->run_timers();
  ASSERT_EQ(state(), AppState::IDLE);

  app->controller().retry_last_failed();
  rig.tasks->run_next_background();
  // Entries stand oldest first, so the front one is the failed dictation and not the "nothing
  // heard" that followed it.
  const HistoryEntry retried = rig.history->entries.front();
  EXPECT_EQ(retried.outcome, DictationOutcome::pasted);
  EXPECT_EQ(retried.final_text, "back again");
  EXPECT_EQ(rig.desktop->events.back(), "sound:Pop");
  EXPECT_EQ(rig.desktop->clipboard, "back again");
  // Its audio may go now.
  EXPECT_THAT(rig.recordings->retention_keeps.back(), IsEmpty());
}

TEST(ControllerStartup, RecordingsACrashLeftAreEnteredOnceAndSaidInOneNotification) {
  Rig rig;
  rig.keep_history = true;
  // Path, start time and length of each recording, set before the app is built because recovery is
  // part of start-up.
  rig.recordings->recovered = {{"/rec/a.wav", 1'699'999'000.0, 3.5},
                               {"/rec/b.wav", 1'699'999'100.0, 1.25}};
  auto app = rig.make_app();
  ASSERT_THAT(rig.history->entries, SizeIs(2));
  for (const auto& entry : rig.history->entries) {
    EXPECT_EQ(entry.outcome, DictationOutcome::recovered);
    EXPECT_TRUE(entry.retryable());
  }
  EXPECT_EQ(rig.history->entries[1].audio_path, "/rec/b.wav");
  EXPECT_EQ(rig.history->entries[1].duration, 1.25);
  EXPECT_EQ(rig.history->entries[1].started_at, 1'699'999'100.0);
  // The entries are in the history before this job runs; only telling the user is put off. One job
  // for two recordings keeps it to one notification.
  ASSERT_EQ(rig.tasks->background.size(), 1u);
  rig.tasks->run_next_background();
  ASSERT_THAT(rig.desktop->notifications, SizeIs(1));
  EXPECT_THAT(rig.desktop->notifications[0], ::testing::StartsWith("Voice to Text|Recovered 2 "));
}

// An open menu is never rebuilt under the user: a new entry reaches "Recent" as the menu opens.
TEST_F(Controller, TheMenuTakesANewHistoryEntryWhenItOpensAndOnlyThen) {
  // Reads the first line under "Recent" from the menu as last set. at(0) throws on an empty
  // submenu, where an index would be undefined.
  const auto recent = [&] {
    for (const auto& entry : rig.shell->menu)
      if (entry.title == RECENT_MENU) return entry.children.at(0).title;
    return std::string("no Recent menu");
  };
  rig.shell->open_menu();
  // Counted after the first opening, so that builds done at start-up do not matter.
  const int builds = rig.shell->menu_sets;
  EXPECT_EQ(recent(), "No dictations yet");

  rig.speech->transcribe = [] { return std::string("hello world"); };
  dictate();
  // The dictation is already in the history at this point, and still the menu must not have been
  // touched.
  EXPECT_EQ(rig.shell->menu_sets, builds) << "rebuilt while it may be open";
  rig.shell->open_menu();
  EXPECT_EQ(recent(), "hello world");
  const int after = rig.shell->menu_sets;
  rig.shell->open_menu();
  EXPECT_EQ(rig.shell->menu_sets, after) << "rebuilt though the history did not change";
}

TEST(HistoryMenu, RecentShowsTheLastTextsShortenedAndRetryIsOffered) {
  Rig rig;
  // Added oldest first. The empty text becomes a failed entry below, which has nothing to paste
  // and must not appear under "Recent".
  for (const char* text : {"first", "", "same", "same",
                           "a rather long dictation that goes on well past what a menu shows"}) {
    HistoryEntry entry;
    entry.final_text = text;
    entry.outcome = *text ? DictationOutcome::pasted : DictationOutcome::failed;
    rig.history->add(entry);
  }
  std::vector<std::string> pasted;
  int retries = 0, windows = 0;
  const auto entries = history_menu_entries(
      rig.history.get(), {[&](const std::string& text) { pasted.push_back(text); },
                          [&] { ++retries; }, [&] { ++windows; }});
  ASSERT_THAT(entries, SizeIs(3));
  EXPECT_EQ(entries[0].title, RECENT_MENU);
  std::vector<std::string> titles;
  for (const auto& child : entries[0].children)
    titles.push_back(child.title);
  // Newest first. The long text is cut to 39 characters and an ellipsis, 40 in all. Of two equal
  // texts the newer keeps the plain title and the older gets "(2)", so that titles stay distinct.
  EXPECT_THAT(titles, ElementsAre("a rather long dictation that goes on we\u2026", "same",
                                  "same (2)", "first"));
  // The title is shortened, but the action must hand over the full text.
  entries[0].children[0].action();
  EXPECT_THAT(pasted,
              ElementsAre("a rather long dictation that goes on well past what a menu shows"));
  EXPECT_EQ(entries[1].title, HISTORY_WINDOW_ITEM);
  entries[1].action();
  EXPECT_EQ(windows, 1);
  EXPECT_EQ(entries[2].title, RETRY_LAST_FAILED_ITEM);
  entries[2].action();
  EXPECT_EQ(retries, 1);

  // No window: no entry for it.
  const auto none = history_menu_entries(nullptr, {});
  EXPECT_EQ(none[0].children.at(0).title, "No dictations yet");
  EXPECT_EQ(none[1].title, RETRY_LAST_FAILED_ITEM);
}

TEST(SerialExecutor, RunsReportsInOrderAndSurvivesAFailingOne) {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> order;
  {
    // Declared after the mutex, the condition and the list, which its handlers use, so it is
    // destroyed before them.
    SerialExecutor executor;
    // A slow press must not be overtaken by the release posted after it.
    executor.post([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::lock_guard lock(mutex);
      order.push_back("press");
    });
    // An exception from a handler must not end the worker; otherwise the release posted next would
    // never run.
    executor.post([] { throw std::runtime_error("handler failed"); });
    executor.post([&] {
      std::lock_guard lock(mutex);
      order.push_back("release");
      done.notify_all();
    });
    // Declared after the executor and so released first when the block ends: the executor is not
    // destroyed while this thread holds the mutex.
    std::unique_lock lock(mutex);
    // The predicate covers a handler that finishes before the wait begins, and the ten seconds
    // keep a lost handler from hanging the test run.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() == 2; }));
  }
  EXPECT_THAT(order, ElementsAre("press", "release"));
}

TEST(SerialExecutor, HandlersOfOneHoldRunInOrderThroughTheListenerDispatch) {
  // The real dispatch handed to the listener: a press that takes long (the front-application
  // query) followed at once by the release must still end the recording.
  Rig rig;
  HotkeyDispatch dispatch;
  rig.settings->language = "en";
  AppServices services = rig.services();
  // Called for each listener the app makes. Every call overwrites the captured handlers, so those
  // of the last one remain, which is the listener that gets started.
  services.hotkey_factory = [&](HotkeyHandler press, HotkeyHandler release, HotkeyDispatch d) {
    rig.on_press = std::move(press);
    rig.on_release = std::move(release);
    dispatch = std::move(d);
    return std::make_unique<testing::FakeHotkey>();
  };
  VoiceToTextApp app(services, "Linux");
  std::promise<void> released;
  dispatch([&] {
    // Holds up the press long enough for the release to be queued behind it. Run side by side, the
    // release would come first, find no recording and be ignored.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rig.on_press();
  });
  dispatch([&] {
    rig.on_release();
    // Set after on_release has returned, so once the future is ready the state and the stop count
    // below are settled.
    released.set_value();
  });
  ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // PROCESSING and not IDLE, because the background job is never run here. It shows that the press
  // was accepted first and the release then ended its recording.
  EXPECT_EQ(app.dictation().state(), AppState::PROCESSING);
  EXPECT_EQ(rig.recorder->stops, 1);
}

}  // namespace
}  // namespace tovira
