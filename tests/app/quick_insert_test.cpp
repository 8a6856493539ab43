// Low-latency release mode: the quick insert of the draft and its verified replacement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "common/service_errors.h"
#include "fakes.h"

namespace tovira {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Rig;

// Dictates against fake services and checks what becomes of a draft pasted on release once the
// final transcript arrives: swapped by undo and paste, left alone, or kept while the final text
// goes to the clipboard. A dictation here is a press, a preview text set by hand, a release, and
// then the one background task the release queued, which the test runs itself. The transcript is
// fetched on another thread meanwhile, so fakes that depend on the draft wait for its paste.
// Desktop events are compared as an ordered list, and clipboard restores wait in a timer list
// until a test runs them.
const std::string DRAFT = "this is the quick draft text";
// Differs from the draft in its words, not only in case or spacing, so a replacement is due. The
// lengths, 28 and 23, appear in a log line checked below.
const std::string FINAL = "This is the final text.";

// The full transcript is asked for while the draft goes in: a fake transcription that stands for
// something happening while the transcript is awaited waits for the draft's paste first.
void wait_for_the_draft(Rig& rig) {
  // Gives up after 5000 sleeps of 1 ms, so at least 5 seconds, and records a failure; the fake
  // transcription then still returns and the test ends instead of hanging.
  for (int tries = 0; tries < 5000; ++tries) {
    {
      // Held only for the search and released before the sleep, so that the pasting thread can get
      // at the desktop in between.
      const std::lock_guard lock(rig.desktop->mutex);
      const auto& events = rig.desktop->events;
      if (std::find(events.begin(), events.end(), "paste:" + DRAFT) != events.end()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the draft was never pasted";
}

// Gives each test a fresh app on its own fakes, with low-latency mode on and FINAL as the
// transcript unless the test sets another one.
class QuickInsert : public ::testing::Test {
 protected:
  void SetUp() override {
    app = rig.make_app();
    app->dictation().fast_insert_enabled.store(true);
    rig.speech->transcribe = [] { return FINAL; };
  }
  // One hold in low-latency mode whose preview produced `partial`.
  void dictate(const std::string& partial = DRAFT) {
    app->controller().on_hotkey_press();
    // A failed ASSERT leaves only this helper; the calling test carries on with its own checks.
    ASSERT_TRUE(app->preview().quick_insert_allowed());
    // Emptied so that the task queued by the release is the only one left, which the size check
    // below relies on.
    rig.tasks->background.clear();  // the preview worker is tested on its own
    app->preview().set_partial_text(partial);
    app->controller().on_hotkey_release();
    ASSERT_EQ(rig.tasks->background.size(), 1u);
    // The tests look at events, statistics and state right after dictate(), so the whole
    // processing has to be finished when this call returns.
    rig.tasks->run_next_background();
  }
  // Declared before app, so it is destroyed after the app that was built from it.
  Rig rig;
  std::unique_ptr<VoiceToTextApp> app;
};

// The full successful path: the draft goes in, is undone, and the final text takes its place. The
// exact event list also shows that neither text is pasted twice.
TEST_F(QuickInsert, ReplacesTheDraftInPlaceAndRestoresTheClipboardLater) {
  dictate();
  EXPECT_THAT(rig.desktop->events,
              ElementsAre("sound:Ping", "paste:" + DRAFT, "undo", "paste:" + FINAL,
                          "notify:Tovira|Updated text with final transcript", "sound:Pop"));
  EXPECT_THAT(rig.desktop->paste_args,
              ElementsAre(std::make_pair(0.02, 2), std::make_pair(0.02, 3)));
  EXPECT_THAT(rig.desktop->undo_args, ElementsAre(std::make_pair(2, 0.05)));
  EXPECT_THAT(rig.clock->sleeps, Contains(0.04));
  // After the swap the record holds the final text and no longer the draft, in step with what is
  // now in the document.
  EXPECT_EQ(app->quick_insert().optimistic_insert_text(), FINAL);
  EXPECT_EQ(app->quick_insert().replace_skip_reason(), "");
  EXPECT_EQ(app->dictation().hud_record().phase, HudState::FINAL_VERIFIED);
  // One entry for the whole dictation although two texts were pasted; the draft is not counted as
  // well.
  EXPECT_THAT(rig.stats->recorded, ElementsAre(std::make_pair(FINAL, "TextEdit")));
  EXPECT_EQ(app->dictation().state(), AppState::IDLE);
  for (const char* line : {"[Quick] Inserted optimistic text: this is the quick draft text",
                           "[Final] Quick vs final check | quick_len=28 final_len=23",
                           "[Replace] Success: final text replaced in place"}) {
    EXPECT_TRUE(rig.logged(line)) << line;
  }

  // The user's clipboard from before the dictation (not the draft that the quick paste left
  // there) comes back only after the final paste has had time to read it.
  ASSERT_EQ(rig.tasks->timers.size(), 1u);
  EXPECT_DOUBLE_EQ(rig.tasks->timers.front().first, 0.2);
  EXPECT_EQ(rig.desktop->clipboard, FINAL) << "restored too early";
  rig.tasks->run_timers();
  EXPECT_EQ(rig.desktop->clipboard, "user clipboard");
}

// The copy happens between the draft's paste and the final one. The value restored must therefore
// be the one found after the wait, not "user clipboard" from before the dictation.
TEST_F(QuickInsert, AClipboardChangedAfterTheQuickPasteIsTheOneRestored) {
  rig.speech->transcribe = [this] {
    wait_for_the_draft(rig);
    rig.desktop->copy_to_clipboard("copied while waiting");
    return FINAL;
  };
  dictate();
  ASSERT_EQ(rig.tasks->timers.size(), 1u);
  rig.tasks->run_timers();
  EXPECT_EQ(rig.desktop->clipboard, "copied while waiting");
}

// Texts that differ only in case and runs of spaces count as equal, so there is no undo, second
// paste or notification. The statistics still get the transcript as it was returned, not the
// draft.
TEST_F(QuickInsert, EquivalentFinalTextIsLeftAlone) {
  rig.speech->transcribe = [] { return std::string("This is the   QUICK draft text"); };
  dictate();
  EXPECT_THAT(rig.desktop->events, ElementsAre("sound:Ping", "paste:" + DRAFT, "sound:Pop"));
  EXPECT_TRUE(rig.logged("[Final] Quick text already matches final text"));
  EXPECT_EQ(app->dictation().hud_record().phase, HudState::FINAL_VERIFIED);
  EXPECT_THAT(rig.stats->recorded,
              ElementsAre(std::make_pair("This is the   QUICK draft text", "TextEdit")));
}

// One reason to refuse the swap. The reason is expected in two log lines, while message is the
// notification's text after its "Tovira" title.
struct SkipCase {
  const char* name;
  // Runs after the default transcript is set, so a case can override it, and before the press, so
  // its list of front applications already applies at the start.
  std::function<void(Rig&)> arrange;
  std::string reason;
  std::string message;
  std::vector<std::string> events_after_quick;  // desktop events after the quick paste
};

// Whatever stops the swap, the run ends the same way: the final text is copied, the user is
// notified, the final text is counted and the state returns to idle. Each case builds its own Rig
// because the cases change the clock, the applications and the paste results.
TEST(QuickInsertFallback, EveryRefusalCopiesTheFinalTextAndSaysWhy) {
  const std::string plain = "Final transcript copied to clipboard";
  const SkipCase cases[] = {
      {"too old",
       [](Rig& r) {
         // The draft has to be in before the clock moves, or the 13.5 seconds would not count
         // towards its age. With them it is past the 12 second limit.
         r.speech->transcribe = [&r] {
           wait_for_the_draft(r);
           r.clock->advance(13.5);
           return FINAL;
         };
       },
       "optimistic insert age 13.50s outside safety window (12.0s)",
       plain + " (replace timed out)",
       {}},
      {"focus changed",
       [](Rig& r) {
         // The names are handed out in turn: TextEdit when the dictation starts, Firefox when the
         // replacement checks the front application again.
         r.desktop->apps = {"TextEdit", "Firefox"};
       },
       "app focus changed from TextEdit to Firefox",
       plain + " (focus changed)",
       {}},
      {"front app unknown",
       [](Rig& r) {
         // A front application that can't be named gets its own reason in the log, but the user
         // sees the same "focus changed" note.
         r.desktop->apps = {"TextEdit", "Unknown"};
       },
       "could not resolve frontmost app",
       plain + " (focus changed)",
       {}},
      {"unsafe app",
       [](Rig& r) {
         // Starting from Unknown, the move to kitty is not reported as a focus change, so the rule
         // about unsafe applications is the one that decides.
         r.desktop->apps = {"Unknown", "kitty"};
       },
       "kitty is not safe for undo+paste replacement",
       plain + " (unsafe app)",
       {}},
      {"undo fails",
       [](Rig& r) { r.desktop->undo_result = false; },
       "undo failed",
       plain,
       {"undo", "copy:user clipboard"}},
      {"undo throws",
       [](Rig& r) { r.desktop->undo_throws = true; },
       "unexpected replacement error: undo exploded",
       plain,
       {"undo", "copy:user clipboard"}},
      {"final paste fails",
       [](Rig& r) {
         // The draft's paste succeeds and the final one fails. By then the undo has taken the
         // draft out, so it is pasted once more to leave the user with some text.
         r.desktop->paste_results = {true, false};
       },
       "final paste failed after undo",
       plain,
       {"undo", "paste:" + FINAL, "paste:" + DRAFT, "copy:user clipboard"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto app = rig.make_app();
    app->dictation().fast_insert_enabled.store(true);
    rig.speech->transcribe = [] { return FINAL; };
    c.arrange(rig);
    app->controller().on_hotkey_press();
    rig.tasks->background.clear();
    app->preview().set_partial_text(DRAFT);
    app->controller().on_hotkey_release();
    rig.tasks->run_next_background();

    std::vector<std::string> expected = {"sound:Ping", "paste:" + DRAFT};
    // For the failed final paste the list becomes start sound, draft, undo, final, draft again,
    // copy of the user's clipboard, then the three common events below.
    expected.insert(expected.end(), c.events_after_quick.begin(), c.events_after_quick.end());
    // Comes after any copy of the user's clipboard, so the final text is what the clipboard holds
    // when the notification says so.
    expected.push_back("copy:" + FINAL);
    expected.push_back("notify:Tovira|" + c.message);
    expected.push_back("sound:Pop");
    EXPECT_EQ(rig.desktop->events, expected);
    EXPECT_TRUE(rig.logged("[Replace] Skip: " + c.reason));
    EXPECT_TRUE(rig.logged("[Replace] Fallback to clipboard: " + c.reason));
    EXPECT_EQ(app->dictation().hud_record().phase, HudState::FALLBACK_COPIED);
    EXPECT_EQ(rig.stats->recorded.size(), 1u);
    EXPECT_EQ(rig.stats->recorded.front().first, FINAL);
    EXPECT_EQ(app->dictation().state(), AppState::IDLE);
    // A delayed restore would overwrite the final text the user has just been told to find on the
    // clipboard.
    EXPECT_THAT(rig.tasks->timers, IsEmpty()) << "nothing to restore later";
  }
}

// Calls the replacement directly, without a dictation, so the active application and the insert
// record are set by hand. Each row is refused before any undo or paste.
TEST_F(QuickInsert, ReplacementRefusesStaleOrInconsistentRecords) {
  app->dictation().active_app.set("TextEdit");
  const double now = rig.clock->now();
  const struct {
    // quick and final_text are passed to the call, while optimistic is what was recorded as
    // inserted. A final text of blanks alone counts as missing.
    std::string quick, final_text, optimistic;
    // 0.0 means that no insert time was recorded. A time one second ahead of the clock gives an
    // age of -1.00, which is refused just like one above 12 seconds.
    double inserted_at;
    std::string reason;
  } cases[] = {
      {"", FINAL, DRAFT, now, "missing quick/final text"},
      {DRAFT, "  ", DRAFT, now, "missing quick/final text"},
      {DRAFT, "THIS is the quick  draft text", DRAFT, now, "texts are equivalent"},
      {DRAFT, FINAL, "something else", now, "optimistic insert no longer matches quick text"},
      {DRAFT, FINAL, DRAFT, 0.0, "missing optimistic insert timestamp"},
      {DRAFT, FINAL, DRAFT, now + 1.0,
       "optimistic insert age -1.00s outside safety window (12.0s)"},
  };
  for (const auto& c : cases) {
    app->quick_insert().record_optimistic_insert(c.optimistic, c.inserted_at);
    EXPECT_FALSE(app->quick_insert().attempt_safe_in_place_replace(c.quick, c.final_text));
    EXPECT_EQ(app->quick_insert().replace_skip_reason(), c.reason);
  }
  EXPECT_THAT(rig.desktop->events, IsEmpty()) << "no check may touch the desktop";
}

// Once the draft is in, a failed transcription is no error for the user: the draft stays, is
// counted, and only the notification differs by exception type. Both rows use the same app, so the
// second also shows that a new dictation can start after the first failure.
TEST_F(QuickInsert, FailedFinalTranscriptionKeepsTheDraftWithoutTheErrorState) {
  const struct {
    std::function<std::string()> transcribe;
    std::string log, message;
  } cases[] = {
      {[]() -> std::string { throw TranscriptionError("Transcription API error 502: gateway"); },
       "[Warn] Final transcription failed after quick paste: Transcription API error 502: gateway",
       "Used low-latency text (final verification failed)"},
      {[]() -> std::string { throw std::runtime_error("socket closed"); },
       "[Warn] Processing failed after quick paste: socket closed", "Used low-latency text"},
  };
  for (const auto& c : cases) {
    rig.desktop->events.clear();
    rig.stats->recorded.clear();
    rig.speech->transcribe = c.transcribe;
    dictate();
    EXPECT_THAT(rig.desktop->events,
                ElementsAre("sound:Ping", "paste:" + DRAFT, "notify:Tovira|" + c.message));
    EXPECT_TRUE(rig.logged(c.log));
    EXPECT_THAT(rig.stats->recorded, ElementsAre(std::make_pair(DRAFT, "TextEdit")));
    EXPECT_EQ(app->dictation().hud_record().phase, HudState::QUICK_INSERTED);
    EXPECT_EQ(app->dictation().state(), AppState::IDLE);
    EXPECT_THAT(rig.tasks->timers, IsEmpty());
  }
}

// The statistics throw while the transcription failure is already being handled. The state must
// still return to idle and the notification must still be shown.
TEST_F(QuickInsert, BrokenStatisticsAfterAFailedVerificationStillFreeTheHotkey) {
  rig.stats->throws = true;
  rig.speech->transcribe = []() -> std::string { throw TranscriptionError("boom"); };
  dictate();
  EXPECT_EQ(app->dictation().state(), AppState::IDLE);
  EXPECT_EQ(rig.desktop->events.back(),
            "notify:Tovira|Used low-latency text (final verification failed)");
}

// A transcript of a single blank is treated as empty. The draft is neither undone nor replaced,
// and it is what the statistics count.
TEST_F(QuickInsert, EmptyFinalTranscriptCountsTheDraft) {
  rig.speech->transcribe = [] { return std::string(" "); };
  dictate();
  EXPECT_THAT(rig.desktop->events, ElementsAre("sound:Ping", "paste:" + DRAFT));
  EXPECT_THAT(rig.stats->recorded, ElementsAre(std::make_pair(DRAFT, "TextEdit")));
  EXPECT_EQ(app->dictation().hud_record().phase, HudState::QUICK_INSERTED);
  EXPECT_EQ(app->dictation().state(), AppState::IDLE);
}

TEST_F(QuickInsert, DraftIsRefinedFirstAndFallsBackOnRefineFailure) {
  rig.speech->refine = [](const std::string& raw) { return "[" + raw + "]"; };
  dictate();
  // Event 0 is the start sound, so event 1 is the draft's paste.
  EXPECT_EQ(rig.desktop->events[1], "paste:[" + DRAFT + "]");

  rig.desktop->events.clear();
  // A refused refinement costs only the refinement: the raw draft is pasted and the reason is
  // logged as a warning.
  rig.speech->refine = [](const std::string&) -> std::string { throw RefineError("refused"); };
  dictate();
  EXPECT_EQ(rig.desktop->events[1], "paste:" + DRAFT);
  EXPECT_TRUE(rig.logged("[Warn] Quick refine failed: refused"));
}

// The full transcript is on its way while the draft is refined and pasted, not asked for after.
TEST_F(QuickInsert, TheFullTranscriptIsAskedForWhileTheDraftGoesIn) {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  rig.speech->transcribe = [&] {
    {
      const std::lock_guard lock(mutex);
      asked = true;
    }
    changed.notify_all();
    return FINAL;
  };
  bool asked_before_the_draft = false;
  rig.speech->refine = [&](const std::string& raw) {
    // Only the draft's refinement waits; any other text passes straight through.
    if (raw == DRAFT) {
      std::unique_lock lock(mutex);
      // If the transcript were asked for only after the draft, this wait would run out after 5
      // seconds and yield false, failing the test rather than blocking it for good.
      asked_before_the_draft =
          changed.wait_for(lock, std::chrono::seconds(5), [&] { return asked; });
    }
    return raw;
  };
  dictate();
  EXPECT_TRUE(asked_before_the_draft);
  EXPECT_THAT(rig.desktop->events,
              ElementsAre("sound:Ping", "paste:" + DRAFT, "undo", "paste:" + FINAL,
                          "notify:Tovira|Updated text with final transcript", "sound:Pop"));
}

// Without a draft in the document the final text is pasted directly. There must be no undo, as it
// would take back something the user did before.
TEST_F(QuickInsert, NoQuickInsertWhenTheDraftIsTooShortOrItsPasteFails) {
  const struct {
    std::string partial;
    // In the second row the single false is used up by the draft's paste, so the paste of the
    // final text after it goes through.
    std::deque<bool> pastes;
  } cases[] = {{"too short draft", {}}, {DRAFT, {false}}};
  for (const auto& c : cases) {
    rig.desktop->events.clear();
    rig.desktop->paste_results = c.pastes;
    dictate(c.partial);
    EXPECT_EQ(rig.desktop->events.back(), "sound:Pop");
    EXPECT_EQ(rig.desktop->events[rig.desktop->events.size() - 2], "paste:" + FINAL);
    EXPECT_THAT(rig.desktop->events, ::testing::Not(Contains("undo")));
  }
  EXPECT_TRUE(rig.logged("[Final] No quick insert detected; doing full paste now"));
}

// The note is chosen by words found in the reason, in either case, as "request TIMEOUT" shows. A
// reason that matches nothing, or an empty one, leaves the plain message.
TEST(QuickInsertRules, NotificationTextFollowsTheReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"optimistic insert age 13.50s outside safety window (12.0s)", " (replace timed out)"},
      {"request TIMEOUT", " (replace timed out)"},
      {"app focus changed from A to B", " (focus changed)"},
      {"could not resolve frontmost app", " (focus changed)"},
      {"kitty is not safe for undo+paste replacement", " (unsafe app)"},
      {"undo failed", ""},
      {"", ""},
  };
  for (const auto& [reason, suffix] : cases) {
    EXPECT_EQ(final_copy_notification_message(reason),
              "Final transcript copied to clipboard" + suffix)
        << reason;
  }
}

// The delay of -1.0 becomes 0.0, yet the restore still goes through a timer instead of happening
// inside the call.
TEST_F(QuickInsert, NegativeRestoreDelayCountsAsZero) {
  app->quick_insert().restore_clipboard_delayed("earlier", -1.0);
  ASSERT_EQ(rig.tasks->timers.size(), 1u);
  EXPECT_DOUBLE_EQ(rig.tasks->timers.front().first, 0.0);
  rig.tasks->run_timers();
  EXPECT_EQ(rig.desktop->clipboard, "earlier");
}

// The whole name is compared without regard to case, so "terminal" is refused but "Terminals" is
// not. "Unknown" and an empty name pass here; the replacement has its own check for a front
// application it can't resolve.
TEST(QuickInsertRules, UnsafeApplicationsAreMatchedWhateverTheirCase) {
  for (const char* name : {"Warp", "iTerm", "iTerm2", "kitty", "Ghostty", "Terminal", "Alacritty",
                           "XTerm", "Gnome-terminal", "terminal", "Kitty"}) {
    EXPECT_FALSE(is_safe_app_for_undo_replace(name)) << name;
  }
  for (const char* name : {"TextEdit", "Unknown", "", "firefox", "Terminals"}) {
    EXPECT_TRUE(is_safe_app_for_undo_replace(name)) << name;
  }
}

}  // namespace
}  // namespace tovira
