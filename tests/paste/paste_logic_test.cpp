// The desktop actions' own logic (retries, pauses, results, log lines) over fake backends and a
// fake clock, and the macOS command path against stub programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/production/desktop_actions.h"
#include "common/clock.h"
#include "common/log.h"
#include "paste/desktop_backend.h"
#include "paste/macos/osascript_desktop.h"
#include "paste/qt/qt_clipboard.h"
#include "sound/sound.h"
#include "stats/active_app/macos/osascript_front_app.h"
#include "stub_programs.h"

namespace tovira {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Time here moves only through sleep and advance, so pauses cost no real time and a test can
// predict the exact length of each. The start value only has to be fixed; tests look at
// differences.
class FakeClock : public Clock {
 public:
  [[nodiscard]] double now() const override { return now_; }
  void sleep(double seconds) override {
    // Sleeping records the length and moves the clock by the same amount, so code that measures
    // elapsed time sees the pause as having really passed.
    sleeps.push_back(seconds);
    now_ += seconds;
  }
  // Time that passes without a sleep, as inside a round trip to the display server.
  void advance(double seconds) { now_ += seconds; }
  std::vector<double> sleeps;

 private:
  double now_ = 1000.0;
};

// Every event in call order, so tests see whether a sleep came before or after a keystroke.
struct Journal {
  // Shared by reference between the clipboard, keystroke and clock fakes, which is what gives
  // their events one common order.
  std::vector<std::string> events;
};

// Attempt outcomes for the fakes' scripts.
const Attempt OK = Attempt::succeeded();
// The two failures differ in what the retry loops do with them: AGAIN may be followed by another
// attempt, FINAL ends the loop.
const Attempt AGAIN = Attempt::worth_retrying("window went away");
const Attempt FINAL = Attempt::failed("no display");

// Plays the clipboard from a script: each call is journalled first, then answered from the fields
// the test has set. Those fields are public so that a test can change them between calls.
class FakeClipboard : public Clipboard {
 public:
  explicit FakeClipboard(Journal& journal) : journal_(journal) {}
  Attempt write(const std::string& text) override {
    journal_.events.push_back("write");
    if (!write_results.empty()) {
      const Attempt result = write_results.front();
      write_results.pop_front();
      // A scripted failure returns before the contents and the change count are touched, so a
      // failed write leaves the old text in place. A scripted OK falls through and stores the text
      // like an unscripted write.
      if (!result.ok()) return result;
    }
    contents = text;
    // A successful write counts as a change too, so after a paste the revision differs from one
    // noted earlier. An absent count stays absent.
    if (changes) ++*changes;
    return OK;
  }
  ClipboardText read() override {
    // Journalled before the throw, so a read that fails this way still shows up as attempted.
    journal_.events.push_back("read");
    if (read_throws) throw std::runtime_error("selection owner vanished");
    // The answer is copied before the hook runs. A hook that replaces read_result therefore acts
    // like a program copying just after the text was taken: this caller gets the old text, the
    // next read the new one.
    const ClipboardText result = read_result;
    if (on_read) on_read();
    return result;
  }
  std::optional<std::uint64_t> revision() const override { return changes; }
  std::deque<Attempt> write_results;  // consumed per call; success once empty
  std::optional<std::string> contents;
  ClipboardText read_result;
  bool read_throws = false;
  std::optional<std::uint64_t> changes;  // absent: this clipboard tells of no change
  std::function<void()> on_read;         // after the text is taken: another program copies

 private:
  Journal& journal_;
};

class FakeKeystrokes : public Keystrokes {
 public:
  explicit FakeKeystrokes(Journal& journal) : journal_(journal) {}
  Attempt paste(double timeout) override { return next("paste", timeout); }
  Attempt paste_into(const std::string& front_app, double timeout) override {
    fronts.push_back(front_app);
    return next("paste", timeout);
  }
  Attempt undo(double timeout) override { return next("undo", timeout); }
  void expect_keystroke() override {
    announced_after.push_back(journal_.events.size());
    if (announce_throws) throw std::runtime_error("display gone");
  }
  std::deque<Attempt> results;               // consumed per call; worth retrying once empty
  std::vector<std::size_t> announced_after;  // how many journal events came before each
  bool announce_throws = false;
  std::vector<double> timeouts;
  std::vector<std::string> fronts;  // what each paste_into was told is in front
  bool throws = false;

 private:
  // Common path of the three keystroke calls. The event and the timeout are recorded before
  // anything can fail, and a throw leaves the scripted results unconsumed.
  Attempt next(const std::string& what, double timeout) {
    journal_.events.push_back(what);
    timeouts.push_back(timeout);
    if (throws) throw std::runtime_error("display gone");
    // An empty script means failures that are worth retrying, so a case with no results drives a
    // loop to its retry limit.
    if (results.empty()) return AGAIN;
    const Attempt result = results.front();
    results.pop_front();
    return result;
  }
  Journal& journal_;
};

// Adds pauses to the journal. advance is left unjournalled, so time spent inside a query moves the
// clock without looking like a sleep.
class JournalClock : public FakeClock {
 public:
  explicit JournalClock(Journal& journal) : journal_(journal) {}
  void sleep(double seconds) override {
    FakeClock::sleep(seconds);
    // to_string prints six decimals, which rounds away floating-point noise, and the cut keeps two
    // of them: 0.05 becomes "0.050000" and then "0.05". This holds for pauses below ten seconds,
    // and shorter differences than 0.01 s do not show.
    journal_.events.push_back("sleep " + std::to_string(seconds).substr(0, 4));
  }

 private:
  Journal& journal_;
};

// Builds DesktopActions over the fakes with no notifier and no front application query; tests that
// need other parts replace desktop_ and go on using the same clipboard, keystrokes and journal.
class DesktopLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<JournalClock>(journal_);
    set_clock(clock_);
    set_log_sink([this](std::string_view line) {
      // The sink may be called from a thread other than the test's, so writing the lines and
      // copying them out in log() take the same lock.
      const std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
    clipboard_ = std::make_shared<FakeClipboard>(journal_);
    keys_ = std::make_shared<FakeKeystrokes>(journal_);
    desktop_ = std::make_unique<DesktopActions>(DesktopParts{clipboard_, keys_, nullptr, {}, {}});
  }
  void TearDown() override {
    // The clock and the sink are installed outside the fixture and the sink captures this, so both
    // must be taken out before the fixture is destroyed.
    set_clock(nullptr);
    set_log_sink({});
  }
  std::vector<std::string> log() {
    const std::lock_guard lock(log_mutex_);
    return log_;
  }
  // Runs each case on a fresh journal; `call` makes the call and returns its result.
  template <typename Case, typename Call>
  void expect_attempts(const std::vector<Case>& cases, const Call& call) {
    // The journal is emptied and the script replaced for each case, so results left over from one
    // case cannot leak into the next. Recorded timeouts are not cleared; they pile up for a check
    // over all cases at the end.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      journal_.events.clear();
      keys_->results = c.results;
      EXPECT_EQ(call(c), c.expected);
      EXPECT_THAT(journal_.events, ElementsAreArray(c.expected_events));
    }
  }

  // Declared ahead of the fakes because they hold references to it: members are destroyed in
  // reverse order, so the journal outlives the fixture's own hold on them.
  Journal journal_;
  std::shared_ptr<JournalClock> clock_;
  std::shared_ptr<FakeClipboard> clipboard_;
  std::shared_ptr<FakeKeystrokes> keys_;
  std::unique_ptr<DesktopActions> desktop_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// One call of a retrying action: its pause and retry count, what each keystroke attempt returns,
// and what it must return and do.
struct AttemptsCase {
  const char* name;
  double delay;
  // Counts the attempts after the first one: 2 allows three attempts. A negative number acts like
  // 0.
  int retries;
  // Consumed one per keystroke; when it runs out, the remaining attempts fail as worth retrying.
  std::deque<Attempt> results;
  bool expected;
  std::vector<std::string> expected_events;
};

// One attempt is write, the caller's delay, paste, and then a fixed pause: 0.03 s after a failed
// paste, 0.04 s after a successful one. The failure pause also follows the last attempt, so two
// retries that all fail give 3 x 4 = 12 events.
TEST_F(DesktopLogic, CopyAndPasteRewritesTheClipboardAndPausesAroundEachAttempt) {
  const std::vector<AttemptsCase> cases = {
      {"defaults, every paste fails: three attempts",
       0.05,
       2,
       {},
       false,
       {"write", "sleep 0.05", "paste", "sleep 0.03", "write", "sleep 0.05", "paste", "sleep 0.03",
        "write", "sleep 0.05", "paste", "sleep 0.03"}},
      {"first paste succeeds", 0.05, 2, {OK}, true, {"write", "sleep 0.05", "paste", "sleep 0.04"}},
      {"second paste succeeds",
       0.02,
       2,
       {AGAIN, OK},
       true,
       {"write", "sleep 0.02", "paste", "sleep 0.03", "write", "sleep 0.02", "paste",
        "sleep 0.04"}},
      {"no retries: one attempt",
       0.05,
       0,
       {},
       false,
       {"write", "sleep 0.05", "paste", "sleep 0.03"}},
      {"negative retries: one attempt",
       0.05,
       -4,
       {},
       false,
       {"write", "sleep 0.05", "paste", "sleep 0.03"}},
  };
  expect_attempts(cases, [this](const AttemptsCase& c) {
    const bool pasted = desktop_->copy_and_paste("héllo \"world\"", c.delay, c.retries);
    // Checked inside the call, so it holds for failed pastes as well as successful ones.
    EXPECT_EQ(clipboard_->contents, "héllo \"world\"");  // stays there afterwards
    return pasted;
  });
  // Covers the pastes of all five cases together, 3 + 1 + 2 + 1 + 1 = 8, since the timeouts were
  // never cleared between them.
  EXPECT_THAT(keys_->timeouts, ::testing::Each(5.0));
}

// The front application decides both the text's form (a terminal gets no line breaks) and the
// chord; asking the desktop twice costs a round trip per paste and could pick two different ones.
TEST_F(DesktopLogic, CopyAndPasteAsksForTheFrontApplicationOnceAndPastesIntoIt) {
  // The query gives a different answer from the second call on, so asking again would show up in
  // the count and could also put "gedit" among the fronts.
  int asked = 0;
  desktop_ = std::make_unique<DesktopActions>(DesktopParts{clipboard_,
                                                           keys_,
                                                           nullptr,
                                                           [&asked] {
                                                             ++asked;
                                                             return std::string(
                                                                 asked == 1 ? "XTerm" : "gedit");
                                                           },
                                                           {}});
  // The first paste must fail: only a second attempt can show whether the answer is kept across
  // retries.
  keys_->results = {AGAIN, OK};
  EXPECT_TRUE(desktop_->copy_and_paste("one\ntwo", 0.05, 2));
  EXPECT_EQ(asked, 1);
  EXPECT_THAT(keys_->fronts, ElementsAre("XTerm", "XTerm"));
  EXPECT_EQ(clipboard_->contents, "one two");  // the terminal's form
}

// The front application's answer shapes only a text with a line break: any other goes on the
// clipboard at once and the question is asked inside the pause, which counts from the write.
TEST_F(DesktopLogic, TheFrontApplicationIsAskedInsideThePauseUnlessTheTextNeedsItFirst) {
  const struct {
    const char* name;
    const char* text;
    bool keeping;        // copy_and_paste_keeping: the clipboard is read first
    // At 0.08 s the question outlasts the 0.05 s pause. The expected events then have no sleep
    // between front and paste, not even one of zero length, which would be journalled as "sleep
    // 0.00".
    double question;     // seconds the front application query takes
    const char* pasted;  // in the front application's (a terminal's) form
    std::vector<std::string> events;
  } cases[] = {
      {"plain text",
       "one two",
       false,
       0.01,
       "one two",
       {"write", "front", "sleep 0.04", "paste", "sleep 0.04"}},
      {"a line break: asked first",
       "one\ntwo",
       false,
       0.01,
       "one two",
       {"front", "write", "sleep 0.05", "paste", "sleep 0.04"}},
      {"a question longer than the pause",
       "one two",
       false,
       0.08,
       "one two",
       {"write", "front", "paste", "sleep 0.04"}},
      {"keeping: read before the write",
       "one two",
       true,
       0.01,
       "one two",
       {"read", "write", "front", "sleep 0.04", "paste", "sleep 0.04"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.events.clear();
    // The query is stored in desktop_, which lives longer than this iteration, so it captures a
    // copy of the number and not a reference to the case.
    const double question = c.question;
    desktop_ =
        std::make_unique<DesktopActions>(DesktopParts{clipboard_,
                                                      keys_,
                                                      nullptr,
                                                      [this, question] {
                                                        journal_.events.emplace_back("front");
                                                        // Moves the clock without a journal entry, so the
                                                        // sleep that follows shows only what was left of the
                                                        // pause.
                                                        clock_->advance(question);
                                                        return std::string("xterm");
                                                      },
                                                      {}});
    keys_->results = {OK};
    keys_->fronts.clear();
    // Filled only by the keeping variant; here only the order of its read matters, and the value
    // has its own tests.
    std::optional<std::string> replaced;
    EXPECT_TRUE(c.keeping ? desktop_->copy_and_paste_keeping(c.text, 0.05, 2, replaced)
                          : desktop_->copy_and_paste(c.text, 0.05, 2));
    EXPECT_THAT(journal_.events, ElementsAreArray(c.events));
    EXPECT_EQ(clipboard_->contents, c.pasted);
    EXPECT_THAT(keys_->fronts, ElementsAre("xterm"));
  }
}

TEST_F(DesktopLogic, ClipboardFailureStopsCopyAndPasteWithoutKeystrokeOrPause) {
  // This failure is not worth retrying, so a single write is expected although the default call
  // allows retries.
  clipboard_->write_results = {Attempt::failed("no owner")};
  EXPECT_FALSE(desktop_->copy_and_paste("text"));
  EXPECT_THAT(journal_.events, ElementsAre("write"));
  EXPECT_THAT(clock_->sleeps, IsEmpty());
  EXPECT_THAT(log(), ElementsAre("Error copying to clipboard: no owner"));
}

// The backend hears of each paste as soon as its clipboard write has succeeded, so it has the
// pause to get ready; a backend that cannot get ready still gets the keystroke.
TEST_F(DesktopLogic, EachPasteIsAnnouncedRightAfterItsClipboardWrite) {
  for (const bool announce_throws : {false, true}) {
    SCOPED_TRACE(announce_throws ? "the announcement throws" : "the announcement is taken");
    journal_.events.clear();
    keys_->announced_after.clear();
    keys_->announce_throws = announce_throws;
    clipboard_->write_results = {Attempt::worth_retrying("busy owner")};
    keys_->results = {AGAIN, OK};
    EXPECT_TRUE(desktop_->copy_and_paste("text", 0.05, 3));
    EXPECT_THAT(journal_.events,
                ElementsAre("write", "sleep 0.03", "write", "sleep 0.05", "paste", "sleep 0.03",
                            "write", "sleep 0.05", "paste", "sleep 0.04"));
    EXPECT_THAT(keys_->announced_after, ElementsAre(3, 7));
  }
}

// Undo has no pause before the keystroke and none after a success; the delay follows each failed
// attempt, the last one included. One retry that fails gives undo, sleep, undo, sleep.
TEST_F(DesktopLogic, UndoRetriesAndSleepsAfterEveryFailedAttempt) {
  const std::vector<AttemptsCase> cases = {
      {"defaults, both fail", 0.03, 1, {}, false, {"undo", "sleep 0.03", "undo", "sleep 0.03"}},
      {"first succeeds", 0.03, 1, {OK}, true, {"undo"}},
      {"replacement's call, third succeeds",
       0.05,
       2,
       {AGAIN, AGAIN, OK},
       true,
       {"undo", "sleep 0.05", "undo", "sleep 0.05", "undo"}},
      {"negative retries: one attempt", 0.03, -1, {}, false, {"undo", "sleep 0.03"}},
  };
  expect_attempts(cases, [this](const AttemptsCase& c) {
    return desktop_->undo_in_active_app(c.retries, c.delay);
  });
  EXPECT_THAT(keys_->timeouts, ::testing::Each(3.0));
  // The last case left the script empty, so both attempts of this call fail as retryable and it
  // ends at its limit.
  EXPECT_EQ(desktop_->undo_in_active_app(), false);  // the defaults: one retry, 0.03 s
}

// Only a failure that says another attempt can help is tried again, in either loop and for
// either part of copy-and-paste; a final one ends the loop at once, without a pause.
struct RetryRuleCase {
  const char* name;
  // One result per write; an empty list lets each write succeed, while an empty keystroke list
  // makes each paste fail as retryable.
  std::deque<Attempt> writes;
  std::deque<Attempt> keystrokes;
  bool expected;
  std::vector<std::string> expected_events;
};

// A retryable write failure skips the keystroke and the delay before it, takes the 0.03 s failure
// pause, and uses up one attempt from the same allowance as a failed paste. Three such writes
// therefore exhaust the default two retries without any paste.
TEST_F(DesktopLogic, CopyAndPasteRetriesOnlyWhatIsWorthRetrying) {
  const std::vector<RetryRuleCase> cases = {
      {"final paste failure: no second attempt",
       {},
       {FINAL},
       false,
       {"write", "sleep 0.05", "paste"}},
      {"retryable, then final",
       {},
       {AGAIN, FINAL},
       false,
       {"write", "sleep 0.05", "paste", "sleep 0.03", "write", "sleep 0.05", "paste"}},
      {"retryable clipboard write, then both succeed",
       {Attempt::worth_retrying("owner was slow")},
       {OK},
       true,
       {"write", "sleep 0.03", "write", "sleep 0.05", "paste", "sleep 0.04"}},
      {"retryable clipboard write every time: three writes, no keystroke",
       {AGAIN, AGAIN, AGAIN},
       {},
       false,
       {"write", "sleep 0.03", "write", "sleep 0.03", "write", "sleep 0.03"}},
      {"final clipboard write after a retryable paste",
       {OK, FINAL},
       {AGAIN},
       false,
       {"write", "sleep 0.05", "paste", "sleep 0.03", "write"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.events.clear();
    // Both scripts are assigned anew for each case, because a case may end with entries it never
    // reached.
    clipboard_->write_results = c.writes;
    keys_->results = c.keystrokes;
    EXPECT_EQ(desktop_->copy_and_paste("text"), c.expected);
    EXPECT_THAT(journal_.events, ElementsAreArray(c.expected_events));
  }
}

// Three retries would allow four attempts, so where a case stops sooner it is the attempt's result
// that stopped it and not the limit.
TEST_F(DesktopLogic, UndoRetriesOnlyWhatIsWorthRetrying) {
  const std::vector<AttemptsCase> cases = {
      {"final failure: no second attempt, no pause", 0.03, 3, {FINAL}, false, {"undo"}},
      {"retryable, then final", 0.03, 3, {AGAIN, FINAL}, false, {"undo", "sleep 0.03", "undo"}},
      {"retryable, then success", 0.03, 3, {AGAIN, OK}, true, {"undo", "sleep 0.03", "undo"}},
  };
  expect_attempts(cases, [this](const AttemptsCase& c) {
    return desktop_->undo_in_active_app(c.retries, c.delay);
  });
}

TEST_F(DesktopLogic, AThrowingBackendIsNotRetried) {
  // An exception says nothing about whether another try would help, so it is handled like a final
  // failure: no retry although two are allowed, and no pause after the keystroke.
  keys_->throws = true;
  EXPECT_FALSE(desktop_->copy_and_paste("text", 0.05, 2));
  EXPECT_FALSE(desktop_->undo_in_active_app(2, 0.03));
  // One journal covers both calls: the first three events are the copy-and-paste, the last is the
  // undo.
  EXPECT_THAT(journal_.events, ElementsAre("write", "sleep 0.05", "paste", "undo"));
}

// The quick insert puts back later what the user had on the clipboard: it must be read before the
// draft replaces it, and a clipboard that cannot be read must not stop the paste.
TEST_F(DesktopLogic, CopyAndPasteKeepingReadsTheClipboardBeforeReplacingIt) {
  const struct {
    const char* name;
    const char* text;   // null: none
    const char* error;  // null: none
    bool throws;
  } cases[] = {
      {"text", "the user's text", nullptr, false},
      {"no text", nullptr, nullptr, false},
      {"unreadable", nullptr, "timed out", false},
      {"owner vanished", nullptr, nullptr, true},
  };
  const auto maybe = [](const char* text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.events.clear();
    clipboard_->read_result = {maybe(c.text), maybe(c.error)};
    clipboard_->read_throws = c.throws;
    keys_->results = {OK};
    // Starts with a value so the test can tell an output that was cleared from one left untouched.
    // Where no text could be read, the caller must get an empty optional and not "stale", which it
    // might otherwise restore.
    std::optional<std::string> replaced = "stale";
    EXPECT_TRUE(desktop_->copy_and_paste_keeping("draft", 0.02, 2, replaced));
    EXPECT_EQ(replaced, maybe(c.text));
    EXPECT_THAT(journal_.events, ElementsAre("read", "write", "sleep 0.02", "paste", "sleep 0.04"));
    EXPECT_EQ(clipboard_->contents, "draft");
  }
}

// remember_clipboard reads ahead of the paste, so that the paste can skip its own read. The early
// text may be used only if the read succeeded and the revision shows no change since then; in the
// other cases the clipboard is read again before the write.
TEST_F(DesktopLogic, ATextReadDuringTheHoldStandsInOnlyWhileNothingHasChangedTheClipboard) {
  // Stands for another program's copy: the revision and the text change together. It needs a
  // revision to be present, which holds for the cases that use it.
  const auto another_copy = [this] {
    ++*clipboard_->changes;
    clipboard_->read_result = {std::string("copied later"), std::nullopt};
  };
  const struct {
    const char* name;
    bool told_of_changes;
    // The failing case carries a text as well as an error and expects no text back, so an error
    // outranks whatever came with it.
    std::optional<std::string> read_error;  // of the read during the hold
    bool copy_during_read;
    bool copy_after_read;
    std::vector<std::string> events_at_release;
    std::optional<std::string> replaced;
  } cases[] = {
      {"unchanged", true, {}, false, false, {"write"}, "held text"},
      {"copied after the read", true, {}, false, true, {"read", "write"}, "copied later"},
      {"copied during the read", true, {}, true, false, {"read", "write"}, "copied later"},
      {"read failed", true, "timed out", false, false, {"read", "write"}, std::nullopt},
      {"platform tells nothing", false, {}, false, false, {"read", "write"}, "held text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any start value would do, since only a difference counts. Without a revision an unchanged
    // clipboard cannot be told from a changed one, so the case expects a second read even though
    // the text is the same.
    clipboard_->changes = c.told_of_changes ? std::optional<std::uint64_t>(7) : std::nullopt;
    clipboard_->read_result = {std::string("held text"), c.read_error};
    // The hook fires after the text is taken but before read returns. The early text is then
    // already outdated, so a revision noted only after the read would miss this copy.
    clipboard_->on_read = c.copy_during_read ? std::function<void()>(another_copy) : nullptr;
    desktop_->remember_clipboard();
    // Taken off again so that the read at release does not count as one more copy by another
    // program.
    clipboard_->on_read = nullptr;
    if (c.copy_after_read) another_copy();
    // Drops the early read, so a "read" in the journal from here on belongs to the paste itself.
    journal_.events.clear();
    keys_->results = {OK};
    std::optional<std::string> replaced;
    EXPECT_TRUE(desktop_->copy_and_paste_keeping("draft", 0.02, 2, replaced));
    EXPECT_EQ(replaced, c.replaced);
    // Keeps the events up to and including the first write. What follows, the pause and the
    // keystroke, is covered by other tests.
    std::vector<std::string> until_write(
        journal_.events.begin(),
        std::find(journal_.events.begin(), journal_.events.end(), std::string("write")) + 1);
    EXPECT_THAT(until_write, ElementsAreArray(c.events_at_release));
  }
  // Taken once: the next paste asks the clipboard again.
  clipboard_->changes = 1;
  clipboard_->read_result = {std::string("held text"), std::nullopt};
  desktop_->remember_clipboard();
  std::optional<std::string> replaced;
  // Two pastes follow, and the script gives one success to each.
  keys_->results = {OK, OK};
  ASSERT_TRUE(desktop_->copy_and_paste_keeping("draft", 0.02, 2, replaced));
  // The revision was 1 when the text was remembered and the draft's write made it 2; going back to
  // 1 makes the revisions match again. A second paste that still reads must do so because the
  // remembered text was used up, not because a change was noticed.
  --*clipboard_->changes;  // as if the draft's own write had not been heard of
  journal_.events.clear();
  ASSERT_TRUE(desktop_->copy_and_paste_keeping("second", 0.02, 2, replaced));
  EXPECT_EQ(journal_.events.front(), "read");
}

// No text and no error is an ordinary answer and logs nothing, while a reported error and an
// exception both come back as no text with a log line of the same form.
TEST_F(DesktopLogic, ClipboardReadReportsTextAbsenceAndFailure) {
  clipboard_->read_result = {std::string("line one\nline two ✓"), std::nullopt};
  EXPECT_EQ(desktop_->get_clipboard_contents(), "line one\nline two ✓");

  clipboard_->read_result = {std::nullopt, std::nullopt};  // an image, say: nothing to restore
  EXPECT_EQ(desktop_->get_clipboard_contents(), std::nullopt);
  EXPECT_THAT(log(), IsEmpty());

  clipboard_->read_result = {std::nullopt, std::string("timed out")};
  EXPECT_EQ(desktop_->get_clipboard_contents(), std::nullopt);
  clipboard_->read_throws = true;
  EXPECT_EQ(desktop_->get_clipboard_contents(), std::nullopt);
  EXPECT_THAT(log(), ElementsAre("Error reading clipboard: timed out",
                                 "Error reading clipboard: selection owner vanished"));
}

// An exception from the backend turns into a false result and one log line with its message, for a
// plain paste as for an undo.
TEST_F(DesktopLogic, FailuresInsideABackendNeverReachTheCaller) {
  keys_->throws = true;
  EXPECT_FALSE(desktop_->paste_to_active_app());
  EXPECT_FALSE(desktop_->undo_in_active_app(0, 0.03));
  EXPECT_THAT(log(), ElementsAre("Keystroke error: display gone", "Keystroke error: display gone"));
}

TEST_F(DesktopLogic, WithoutBackendsEveryOperationFailsAndSaysSo) {
  // With each part absent, an operation must fail through its return value. The log check pins
  // only the beginning of each line, so the reason after it may be reworded.
  desktop_ = std::make_unique<DesktopActions>(DesktopParts{});
  EXPECT_FALSE(desktop_->copy_to_clipboard("x"));
  EXPECT_EQ(desktop_->get_clipboard_contents(), std::nullopt);
  EXPECT_FALSE(desktop_->paste_to_active_app());
  EXPECT_FALSE(desktop_->show_notification("Tovira", "hello"));
  EXPECT_THAT(log(),
              ElementsAre(StartsWith("Error copying to clipboard: "),
                          StartsWith("Error reading clipboard: "), StartsWith("Keystroke error: "),
                          StartsWith("Notification error: ")));
}

// A desktop without a notification service: the notice goes to the tray's balloon instead, and
// the log says so once.
TEST_F(DesktopLogic, ANoticeNoServiceCanShowGoesToTheTraysBalloon) {
  struct Refusing : Notifier {
    bool notify(const std::string&, const std::string&) override { return false; }
  };
  struct Throwing : Notifier {
    bool notify(const std::string&, const std::string&) override {
      throw std::runtime_error("bus gone");
    }
  };
  const std::shared_ptr<Notifier> notifiers[] = {nullptr, std::make_shared<Refusing>(),
                                                 std::make_shared<Throwing>()};
  for (const auto& notifier : notifiers) {
    std::vector<std::string> balloons;
    DesktopParts parts{clipboard_, keys_, notifier, {}, {}};
    parts.notice_fallback = [&balloons](const std::string& title, const std::string& message) {
      balloons.push_back(title + "|" + message);
      return true;
    };
    DesktopActions desktop(parts);
    EXPECT_TRUE(desktop.show_notification("Voice to Text", "Transcription failed: why"));
    EXPECT_TRUE(desktop.show_notification("Tovira", "again"));
    // The balloon has no buttons: a button's words stand in for it.
    EXPECT_TRUE(desktop.show_notification_with_action(
        "Voice to Text", "Key refused.", {"Open Settings", "Key refused.\nSee Settings.", {}}));
    EXPECT_THAT(balloons, ElementsAre("Voice to Text|Transcription failed: why", "Tovira|again",
                                      "Voice to Text|Key refused.\nSee Settings."));
  }
  const auto lines = log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[Notify] No notification service answered: notices show in the tray's "
                       "balloon"),
            3);
}

// A notifier that draws buttons gets the message and the button as they are, and the balloon
// is not asked.
TEST_F(DesktopLogic, ANotifierThatDrawsButtonsGetsTheMessageAndTheButton) {
  struct Drawing : Notifier {
    bool notify(const std::string&, const std::string&) override { return false; }
    bool notify_with_action(const std::string& title, const std::string& message,
                            const NoticeAction& action) override {
      shown.push_back(title + "|" + message + "|" + action.label);
      if (action.invoked) action.invoked();
      return true;
    }
    std::vector<std::string> shown;
  };
  auto notifier = std::make_shared<Drawing>();
  DesktopParts parts{clipboard_, keys_, notifier, {}, {}};
  int balloons = 0;
  parts.notice_fallback = [&balloons](const std::string&, const std::string&) {
    ++balloons;
    return true;
  };
  DesktopActions desktop(parts);
  int pressed = 0;
  EXPECT_TRUE(desktop.show_notification_with_action(
      "Voice to Text", "Key refused.",
      {"Open Settings", "Key refused.\nSee Settings.", [&] { ++pressed; }}));
  EXPECT_THAT(notifier->shown, ElementsAre("Voice to Text|Key refused.|Open Settings"));
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(balloons, 0);
}

// Every paste passes through the desktop actions: what goes on the clipboard has lost its
// controls, and its line breaks when a terminal (named in any case) is in front.
TEST_F(DesktopLogic, PastedTextLosesControlsAndInATerminalItsLineBreaks) {
  const struct {
    const char* front;
    std::string pasted;
  } cases[] = {
      {"firefox", "echo one\necho two [1m"},
      {"KITTY", "echo one echo two [1m"},
      {"Alacritty", "echo one echo two [1m"},
  };
  for (const auto& c : cases) {
    // The query gets a string of its own, because it stays in desktop_ after this iteration.
    const std::string front = c.front;
    desktop_ = std::make_unique<DesktopActions>(
        DesktopParts{clipboard_, keys_, nullptr, [front] { return front; }, {}});
    keys_->results = {OK};
    // The length is given because the text contains a NUL, at which a plain conversion would stop:
    // 8 + 2 + 8 characters, the NUL, a space, the escape and "[1m" make 24.
    EXPECT_TRUE(desktop_->copy_and_paste(std::string("echo one\r\necho two\0 \x1b[1m", 24)))
        << front;
    EXPECT_EQ(clipboard_->contents, c.pasted) << front;
  }
}

// The clipboard is given back after a paste when it still holds what the paste wrote (the text
// made fit for pasting, not the dictated one); a newer copy stays.
TEST_F(DesktopLogic, PutBackComparesWithWhatThePasteWrote) {
  const std::string dictated = "one\x1b[1m";
  keys_->results = {OK};
  ASSERT_TRUE(desktop_->copy_and_paste(dictated));
  ASSERT_NE(clipboard_->contents, dictated);
  clipboard_->read_result.text = clipboard_->contents;
  EXPECT_TRUE(desktop_->put_back_clipboard("earlier", dictated));
  EXPECT_EQ(clipboard_->contents, "earlier");

  clipboard_->contents = clipboard_->read_result.text = "newer copy";
  EXPECT_TRUE(desktop_->put_back_clipboard("earlier", dictated));
  EXPECT_EQ(clipboard_->contents, "newer copy");
}

// A display server that stopped answering leaves the query hanging: after its time limit the
// application counts as unknown, and the hung query finishes on its own later.
TEST_F(DesktopLogic, AFrontApplicationQueryThatHangsAnswersUnknown) {
  std::promise<void> answer;
  // A shared future can be copied, and the lambda that captures it has to be copyable to be stored
  // as a std::function; a plain future can only be moved.
  std::shared_future<void> answered = answer.get_future().share();
  desktop_ =
      std::make_unique<DesktopActions>(DesktopParts{clipboard_,
                                                    keys_,
                                                    nullptr,
                                                    [answered] {
                                                      // The wait is bounded, so the query ends by itself
                                                      // even if nobody answers. Had the caller waited for
                                                      // it, the result would be "Hung" and not "Unknown".
                                                      answered.wait_for(std::chrono::seconds(30));
                                                      return std::string("Hung");
                                                    },
                                                    {}});
  EXPECT_EQ(desktop_->get_active_app(), "Unknown");
  // Lets the abandoned query return. It holds its own copy of the future and refers to nothing in
  // the test, so it may finish after the test has ended.
  answer.set_value();
}

TEST_F(DesktopLogic, QtClipboardWithoutApplicationFailsInsteadOfCrashing) {
  // Uses the real Qt clipboard with no application object created. Its failure is final, so the
  // write error is logged once and the journal shows neither a keystroke nor a pause.
  desktop_ = std::make_unique<DesktopActions>(
      DesktopParts{std::make_shared<QtClipboard>(), keys_, nullptr, {}, {}});
  EXPECT_FALSE(desktop_->copy_and_paste("text"));
  EXPECT_EQ(desktop_->get_clipboard_contents(), std::nullopt);
  EXPECT_THAT(journal_.events, IsEmpty());
  EXPECT_THAT(log(), ElementsAre("Error copying to clipboard: no application instance",
                                 "Error reading clipboard: no application instance"));
}

// --- the macOS command path, against stub programs ---

class OsascriptPath : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_sink([this](std::string_view line) {
      const std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override { set_log_sink({}); }
  std::vector<std::string> log() {
    const std::lock_guard lock(log_mutex_);
    return log_;
  }
  // The script's lines without indentation and blank lines, which carry no meaning to AppleScript.
  static std::vector<std::string> script_lines(const std::string& script) {
    std::vector<std::string> lines;
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);) {
      const auto start = line.find_first_not_of(" \t");
      if (start != std::string::npos) lines.push_back(line.substr(start));
    }
    return lines;
  }

  // Declared before desktop_, so the stubs are in place before the actions are built and are
  // removed after them. A behaviour is the exit status, the output and the seconds the program
  // runs.
  StubPrograms stubs_;
  DesktopActions desktop_{DesktopParts{nullptr,
                                       std::make_shared<OsascriptKeystrokes>(),
                                       std::make_shared<OsascriptNotifier>(),
                                       {},
                                       {}}};
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(OsascriptPath, ExitStatusDecidesTheResultQuietly) {
  for (const int status : {0, 1, 7}) {
    SCOPED_TRACE(status);
    // Adding a stub again replaces how it behaves but keeps its recorded calls, so the loop after
    // this one sees the arguments of all three runs.
    stubs_.add("osascript", {status, "ignored output", 0});
    EXPECT_EQ(_run_osascript("return 1"), status == 0);
  }
  // A program that ran and returned a non-zero status is a plain false; log lines are for runs
  // that could not start or timed out.
  EXPECT_THAT(log(), IsEmpty());
  for (const auto& call : stubs_.calls("osascript")) {
    EXPECT_THAT(call, ElementsAre("-e", "return 1"));
  }
}

TEST_F(OsascriptPath, KeystrokeProgramsAddressSystemEvents) {
  stubs_.add("osascript", {0, "", 0});
  EXPECT_TRUE(desktop_.paste_to_active_app());
  auto calls = stubs_.calls("osascript");
  ASSERT_EQ(calls.size(), 1U);
  // The first argument is "-e", so the script itself is at index 1.
  EXPECT_THAT(script_lines(calls[0].at(1)),
              ElementsAre("tell application \"System Events\"",
                          "keystroke \"v\" using command down", "end tell"));

  stubs_.add("osascript", {1, "", 0});
  // A non-zero exit counts as worth retrying, so one retry means two runs; the delay of 0 keeps
  // the test from really waiting between them.
  EXPECT_FALSE(desktop_.undo_in_active_app(1, 0.0));
  calls = stubs_.calls("osascript");
  ASSERT_EQ(calls.size(), 3U);  // the paste above and two undo runs
  int undo_runs = 0;
  for (const auto& call : calls) {
    if (call.at(1).find("keystroke \"z\" using command down") != std::string::npos) ++undo_runs;
  }
  EXPECT_EQ(undo_runs, 2);
}

TEST_F(OsascriptPath, NotificationTextsBecomeAppleScriptLiterals) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\temp\)", R"("C:\\temp\\")"},
      {R"(\")", R"("\\\"")"},
      {"two\nlines 🎤", "\"two\nlines 🎤\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(applescript_string_literal(c.text), c.literal);
  }

  stubs_.add("osascript", {0, "", 0});
  // The title comes first in the call but last in the script, and both are escaped separately.
  EXPECT_TRUE(desktop_.show_notification(R"(Test "Failed")", R"(path C:\x said "no")"));
  const auto calls = stubs_.calls("osascript");
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].at(1),
            R"(display notification "path C:\\x said \"no\"" with title "Test \"Failed\"")");
}

TEST_F(OsascriptPath, TimeLimitKillsTheRunAndSaysWhy) {
  // The stub would run for 30 s against a limit of 0.3 s. The bound of 1.3 s leaves one second for
  // starting and killing, so it fails if the run is waited out.
  stubs_.add("osascript", {0, "", 30});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(_run_osascript("delay 30", 0.3));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1300));
  EXPECT_THAT(log(), ElementsAre(AllOf(StartsWith("AppleScript error: "), HasSubstr("timed out"))));
}

// No stub is added, so osascript cannot be started. Undo is called with no retries and thus logs
// once, which makes three lines from the four operations.
TEST_F(OsascriptPath, MissingOsascriptFailsEveryOperation) {
  EXPECT_FALSE(desktop_.paste_to_active_app());
  EXPECT_FALSE(desktop_.undo_in_active_app(0, 0.0));
  EXPECT_FALSE(desktop_.show_notification("Tovira", "hello"));
  EXPECT_EQ(osascript_front_app(), "Unknown");
  const auto lines = log();
  ASSERT_EQ(lines.size(), 3U);  // the front-application query prints nothing
  for (const auto& line : lines)
    EXPECT_THAT(line, StartsWith("AppleScript error: cannot start"));
}

// Surrounding blanks are trimmed, and empty output from a successful run is passed on as an empty
// name. "Unknown" stands for a failed or timed-out run, whose output is ignored even when it looks
// like a name.
TEST_F(OsascriptPath, FrontApplicationQuery) {
  struct Case {
    StubPrograms::Behaviour stub;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{0, "  Safari \n", 0}, "Safari"},
      {{0, "", 0}, ""},
      {{1, "Finder", 0}, "Unknown"},
      {{0, "Mail", 5}, "Unknown"},  // past the 2-second limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    stubs_.add("osascript", c.stub);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(osascript_front_app(), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));  // limit + 1 s
  }
  const auto calls = stubs_.calls("osascript");
  ASSERT_FALSE(calls.empty());
  EXPECT_THAT(script_lines(calls[0].at(1)),
              ElementsAre("tell application \"System Events\"",
                          "set frontApp to name of first application process whose frontmost is "
                          "true",
                          "end tell", "return frontApp"));
  EXPECT_THAT(log(), IsEmpty());
}

// --- sounds ---

std::set<pid_t> threads_of_this_process() {
  // Linux lists each thread of the process as a directory named by its id. The set is a snapshot:
  // threads may start or end right after it is taken, so callers compare two of them.
  std::set<pid_t> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    threads.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return threads;
}

bool wait_until(const std::function<bool()>& done) {
  // Uses the real clock, because it waits for real processes and threads. The condition is called
  // repeatedly and must allow that; running out of time returns false, so the caller can say what
  // was missing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct PlayedSound {
  std::chrono::steady_clock::duration call;            // how long play_system_sound kept its caller
  std::vector<std::vector<std::string>> player_calls;  // every call of the player so far
};

// Plays a sound, then waits until the stub `player` has ended and been collected and every
// thread the call started has ended: only then has the program said all it will say about it.
PlayedSound play_and_wait_for_player(const SoundPlayer& sound_player, const std::string& sound,
                                     const StubPrograms& stubs, const std::string& player) {
  // The same player may have run earlier in the test, so a new run is recognised by a process id
  // that is not in this set.
  const auto players_before = stubs.pids(player);
  // A sanitizer runtime starts a helper thread of its own at the first thread creation of the
  // process and keeps it; let that happen before counting.
  std::thread([] {}).join();
  // Taken after the throwaway thread has been joined, so a helper thread it triggered counts as
  // already there and is not waited for later.
  const auto threads_before = threads_of_this_process();
  const auto started = std::chrono::steady_clock::now();
  sound_player.play(sound);
  // The time is taken straight after play returns, before any waiting, so it covers only what the
  // caller had to sit through.
  PlayedSound played{std::chrono::steady_clock::now() - started, {}};
  std::vector<pid_t> started_threads;
  // Remembers the threads that are new since the call, to wait for exactly these. One that has
  // already ended is missing here and needs no waiting.
  for (const pid_t thread : threads_of_this_process()) {
    if (!threads_before.contains(thread)) {
      started_threads.push_back(thread);
    }
  }

  std::vector<pid_t> players;
  const bool player_started = wait_until([&] {
    // The condition runs once per poll, so the list is rebuilt each time and holds no duplicates.
    players.clear();
    for (const pid_t pid : stubs.pids(player)) {
      if (std::find(players_before.begin(), players_before.end(), pid) == players_before.end()) {
        players.push_back(pid);
      }
    }
    return !players.empty();
  });
  EXPECT_TRUE(player_started) << player << " never started";
  const bool player_collected = wait_until([&] {
    return std::all_of(players.begin(), players.end(), [](pid_t pid) {
      // Signal 0 delivers nothing and only tests whether the process exists. An ended child that
      // nobody has waited for still exists, so ESRCH means it has been collected as well.
      return ::kill(pid, 0) != 0 && errno == ESRCH;  // neither running nor ended uncollected
    });
  });
  EXPECT_TRUE(player_collected) << player << " was never collected";
  // Waiting for the threads too makes a following check for an empty log meaningful: none of them
  // can still add a line.
  const bool threads_ended = wait_until([&] {
    const auto now = threads_of_this_process();
    return std::none_of(started_threads.begin(), started_threads.end(),
                        [&](pid_t thread) { return now.contains(thread); });
  });
  EXPECT_TRUE(threads_ended) << "a thread started for " << player << " is still running";
  played.player_calls = stubs.calls(player);
  return played;
}

TEST_F(OsascriptPath, SoundPlaysInTheBackground) {
  const SoundPlayer player(macos_sound_commands);
  // Two seconds of playing against a bound of one second for the call: a play that waited for its
  // player would fail clearly, and a slow machine still has room.
  stubs_.add("afplay", {0, "", 2});
  const auto ping = play_and_wait_for_player(player, "Ping", stubs_, "afplay");
  // The player takes 2 s; the caller must not have waited for it.
  EXPECT_LT(ping.call, std::chrono::seconds(1));
  EXPECT_THAT(ping.player_calls, ElementsAre(ElementsAre("/System/Library/Sounds/Ping.aiff")));
  EXPECT_THAT(log(), IsEmpty());

  // The player started, so its non-zero exit is not reported; only a player that cannot be started
  // leaves a log line.
  stubs_.add("afplay", {1, "", 0});  // what afplay does with a file that does not exist
  play_and_wait_for_player(player, "NoSuchSound", stubs_, "afplay");
  EXPECT_THAT(log(), IsEmpty());
}

TEST_F(OsascriptPath, SoundPlayerThatCannotStartIsReported) {
  // No afplay stub exists here. The log is checked right after the call without waiting, so the
  // failure to start must be reported before play returns.
  SoundPlayer(macos_sound_commands).play("Basso");
  EXPECT_THAT(log(), ElementsAre(StartsWith("[Sound] Failed to play Basso: cannot start afplay")));
}

TEST_F(OsascriptPath, LinuxSoundsUseTheFreedesktopThemeAndFallBackToPwPlay) {
  const std::string stereo = "/usr/share/sounds/freedesktop/stereo/";
  // Both candidates get the same file, with paplay tried first, so a fallback changes the program
  // and not the sound.
  for (const auto& [name, file] :
       std::vector<std::pair<std::string, std::string>>{{"Ping", "message-new-instant.oga"},
                                                        {"Pop", "complete.oga"},
                                                        {"Basso", "dialog-error.oga"},
                                                        {"Funk", "bell.oga"}}) {
    EXPECT_THAT(linux_sound_commands(name), ElementsAre(ElementsAre("paplay", stereo + file),
                                                        ElementsAre("pw-play", stereo + file)));
  }
  // Only the second candidate can be started. The empty log at the end shows that a failed first
  // candidate is not reported once a later one plays.
  stubs_.add("pw-play", {0, "", 0});  // no paplay on this system
  EXPECT_THAT(play_and_wait_for_player(SoundPlayer(linux_sound_commands), "Pop", stubs_, "pw-play")
                  .player_calls,
              ElementsAre(ElementsAre(stereo + "complete.oga")));
  EXPECT_THAT(log(), IsEmpty());
}

}  // namespace
}  // namespace tovira
