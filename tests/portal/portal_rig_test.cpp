// The portal backends against the real xdg-desktop-portal front end on the rig's bus, with the
// test back end behind it playing the desktop: its consent, its binds, its shortcut signals.
#include "portal_rig.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "config/credential_store.h"
#include "hotkey/hotkey.h"
#include "portal/portal_keystrokes.h"
#include "portal/portal_shortcuts_source.h"

namespace tovira {
namespace {

using portal_test::PortalRig;
using portal_test::wait_until;
using namespace std::chrono_literals;

// Must be called while a test runs, since there is no current test otherwise. The name leaves out
// the suite and becomes part of the rig's directory, so two tests with the same name would share
// one.
std::string test_name() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Counts what the listener reports, on whichever thread reports it.
struct Reports {
  // Atomic because the listener's thread counts while the test's thread polls.
  std::atomic<int> presses{0};
  std::atomic<int> releases{0};

  // The callbacks hold a pointer to this object, so it has to outlive the listener; the tests
  // declare Reports first for that reason.
  std::unique_ptr<HotkeyListener> listener(std::shared_ptr<KeyboardSource> source) {
    HotkeyListenerOptions options;
    options.source = std::move(source);
    options.hotkey_modifiers = std::vector<std::string>{"cmd", "shift"};
    options.hotkey_key = "space";
    // Runs each report at once on the thread that made it, so no event loop has to turn for the
    // counts to move.
    options.dispatch = [](const HotkeyCallback& report) { report(); };
    return std::make_unique<HotkeyListener>([this] { ++presses; }, [this] { ++releases; },
                                            std::move(options));
  }
};

class PortalRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new rig for each test, so consent, bind mode and recorded keysyms start afresh.
    rig_ = std::make_unique<PortalRig>(test_name());
    ASSERT_EQ(rig_->failure(), "");
  }
  void TearDown() override {
    // The logs are printed on failure only, while the rig still exists.
    if (HasFailure() && rig_) {
      std::cerr << rig_->logs();
    }
  }
  // Starting and binding are separate steps: the listener says it is listening right after start,
  // but a shortcut signal has a session to reach only once the source is Bound. The assertions
  // here leave just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  static void listen_until_bound(HotkeyListener& listener, const PortalShortcutsSource& source) {
    listener.start();
    ASSERT_EQ(listener.status(), HotkeyStatus::listening);
    ASSERT_TRUE(wait_until([&] { return source.state() == PortalShortcutsSource::State::Bound; }));
  }
  void shortcut_signal(bool activated) {
    // Emit answers how many sessions it reached; 0 would mean the signal went nowhere and the test
    // would wait in vain.
    ASSERT_EQ(rig_->control("Emit", {activated, QString("dictate")}).toUInt(), 1U)
        << "one shortcuts session at the back end";
  }

  std::unique_ptr<PortalRig> rig_;
};

TEST_F(PortalRigTest, HoldToTalkGivesOnePressAndOneRelease) {
  // Guards changes, which the callback fills from another thread.
  std::mutex lock;
  std::vector<std::string> changes;
  PortalShortcutsOptions options;
  options.on_trigger_changed = [&](const std::string& trigger) {
    std::lock_guard guard(lock);
    changes.push_back(trigger);
  };
  auto source = make_portal_shortcuts_source(options);
  Reports reports;
  auto listener = reports.listener(source);
  ASSERT_NO_FATAL_FAILURE(listen_until_bound(*listener, *source));
  // The back end binds what it was asked for: the configured combination, in portal syntax.
  EXPECT_EQ(source->bound_trigger(), "LOGO+SHIFT+space");

  shortcut_signal(true);
  shortcut_signal(true);  // a desktop that repeats the activation while held
  ASSERT_TRUE(wait_until([&] { return reports.presses == 1; }));
  shortcut_signal(false);
  ASSERT_TRUE(wait_until([&] { return reports.releases == 1; }));
  // A second end with nothing held: it must not count as a release.
  shortcut_signal(false);
  // A second hold after the first.
  shortcut_signal(true);
  shortcut_signal(false);
  ASSERT_TRUE(wait_until([&] { return reports.releases == 2; }));
  // Three activations were sent, and the repeated one must not count, which leaves two.
  EXPECT_EQ(reports.presses, 2);

  // The user rebinds it in the desktop's settings: the new trigger is what the program reports.
  rig_->control("ChangeTrigger", {QString("Ctrl+Alt+D")});
  ASSERT_TRUE(wait_until([&] { return source->bound_trigger() == "Ctrl+Alt+D"; }));
  // ... and what the menu shows for the hotkey.
  EXPECT_EQ(listener->get_hotkey_string(), "Ctrl+Alt+D");
  std::lock_guard guard(lock);
  // Exactly one entry: the trigger given at the first bind is not reported as a change.
  EXPECT_EQ(changes, std::vector<std::string>{"Ctrl+Alt+D"});
}

// Both ways a bind can fail must look to the user like a combination that is taken, with the
// difference kept in the reason. The source is started directly first, because the listener's
// status does not carry the reason.
TEST_F(PortalRigTest, RefusedOrPartialBindLeavesTheHotkeyOff) {
  const std::map<std::string, std::string> reasons = {
      {"refuse", "dialog refused LOGO+SHIFT+space"},
      {"partial", "bound none of the shortcut"},
  };
  for (const auto& [mode, reason] : reasons) {
    rig_->control("SetBindMode", {QString::fromStdString(mode)});
    auto source = make_portal_shortcuts_source();
    KeyboardSource::Listening listening;
    listening.modifiers = {SpecialKey::cmd, SpecialKey::shift};
    listening.trigger = SpecialKey::space;
    // The refusal is already in the return value, so there is no waiting for a state here.
    const KeyboardSource::Started started = source->start(listening);
    EXPECT_EQ(started.outcome, KeyboardSource::Started::Outcome::combination_taken) << mode;
    EXPECT_NE(started.reason.find(reason), std::string::npos) << started.reason;
    EXPECT_EQ(source->state(), PortalShortcutsSource::State::Failed) << mode;

    Reports reports;
    // The same source is started a second time, now by the listener, with the bind mode unchanged:
    // a failed source can be tried again and fails the same way.
    auto listener = reports.listener(source);
    listener->start();
    EXPECT_EQ(listener->status(), HotkeyStatus::taken) << mode;
  }
}

TEST_F(PortalRigTest, AHoldWhoseEndNeverComesEndsAtTheLimit) {
  std::atomic<int> expired{0};
  PortalShortcutsOptions options;
  // Short enough for the test to wait out.
  options.hold_limit = 300ms;
  options.on_hold_expired = [&] { ++expired; };
  auto source = make_portal_shortcuts_source(options);
  Reports reports;
  auto listener = reports.listener(source);
  ASSERT_NO_FATAL_FAILURE(listen_until_bound(*listener, *source));

  shortcut_signal(true);
  // The user is told right after the release is reported, on the portal's thread.
  ASSERT_TRUE(wait_until([&] { return reports.releases == 1 && expired == 1; }));
  EXPECT_EQ(reports.presses, 1);
  // The late Deactivated finds nothing held.
  shortcut_signal(false);
  // A hold after an expired one works as usual. Its end follows at once, well inside the 300 ms,
  // so it must be the signal and not the limit that releases it.
  shortcut_signal(true);
  shortcut_signal(false);
  ASSERT_TRUE(wait_until([&] { return reports.releases == 2; }));
  // Still one: the second hold ended in time.
  EXPECT_EQ(expired, 1);
}

TEST_F(PortalRigTest, PortalLeavingMidHoldReleasesAndSaysSo) {
  // Guards lost, which is written by the callback and read here.
  std::mutex lock;
  std::string lost;
  PortalShortcutsOptions options;
  options.on_portal_lost = [&](const std::string& reason) {
    std::lock_guard guard(lock);
    lost = reason;
  };
  auto source = make_portal_shortcuts_source(options);
  Reports reports;
  auto listener = reports.listener(source);
  ASSERT_NO_FATAL_FAILURE(listen_until_bound(*listener, *source));
  shortcut_signal(true);
  // The press has to be in before the portal goes, or there would be no hold to release.
  ASSERT_TRUE(wait_until([&] { return reports.presses == 1; }));

  rig_->stop_front_end();
  ASSERT_TRUE(wait_until([&] { return source->state() == PortalShortcutsSource::State::Lost; }));
  // Checked without waiting, so the source has to report the release before it shows itself as
  // Lost. Otherwise a dictation could go on with nothing left to end it.
  EXPECT_EQ(reports.releases, 1);
  // With the portal gone the old combination no longer works, so it must not be shown as bound.
  EXPECT_EQ(source->bound_trigger(), "");
  std::lock_guard guard(lock);
  EXPECT_NE(lost.find("desktop portal left"), std::string::npos) << lost;
}

// Each expected line is a keysym and its state, 1 for down and 0 for up. With "foot" in front the
// chord gains a second modifier, which goes down after the first and comes up before it, so the
// chord is nested around the letter.
TEST_F(PortalRigTest, PasteAndUndoAreKeysymChordsWithModifiersReleasedLast) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Unknown", {"65507 1", "118 1", "118 0", "65507 0"}},
      {"foot", {"65507 1", "65505 1", "118 1", "118 0", "65505 0", "65507 0"}},
  };
  for (const auto& [app, expected] : cases) {
    PortalKeystrokesOptions options;
    // The copy made in the capture gives the callback a string of its own, and a structured
    // binding cannot be captured directly in C++17.
    options.front_app = [app = app] { return app; };
    auto keys = make_portal_keystrokes(options);
    keys->start();
    ASSERT_TRUE(wait_until([&] { return keys->state() == PortalKeystrokes::State::Ready; }))
        << keys->problem();
    // The recording grows over the whole test, so each round compares only what came after this
    // count.
    const std::size_t before = rig_->keysyms().size();
    ASSERT_TRUE(keys->paste(5.0).ok()) << app;
    EXPECT_EQ(rig_->keysyms_after(before, expected.size()), expected) << app;
  }
  auto keys = make_portal_keystrokes();
  keys->start();
  ASSERT_TRUE(wait_until([&] { return keys->state() == PortalKeystrokes::State::Ready; }));
  const std::size_t before = rig_->keysyms().size();
  ASSERT_TRUE(keys->undo(5.0).ok());
  EXPECT_EQ(rig_->keysyms_after(before, 4),
            (std::vector<std::string>{"65507 1", "122 1", "122 0", "65507 0"}));
}

TEST_F(PortalRigTest, RefusedConsentMakesPasteFailWithTheReason) {
  // Set before start, because start is what makes the request for consent.
  rig_->control("SetConsent", {false});
  auto keys = make_portal_keystrokes();
  keys->start();
  ASSERT_TRUE(wait_until([&] { return keys->state() == PortalKeystrokes::State::Refused; }));
  const Attempt paste = keys->paste(2.0);
  EXPECT_EQ(paste.outcome(), Attempt::Outcome::Failed);
  EXPECT_NE(paste.reason().find("refused"), std::string::npos) << paste.reason();
  // Nothing may reach the desktop after a refusal, not even part of a chord.
  EXPECT_TRUE(rig_->keysyms().empty());
}

// An in-memory credential store that remembers what it was given.
class MemoryStore : public CredentialStore {
 public:
  CredentialRead read(const std::string& profile) override {
    std::lock_guard guard(lock_);
    // Counts lookups that find nothing too, so a test can prove the store was not consulted at
    // all.
    ++reads;
    auto found = entries.find(profile);
    if (found == entries.end()) {
      return {std::nullopt, true, {}};
    }
    return {found->second, false, {}};
  }
  CredentialOutcome write(const std::string& profile, const std::string& secret) override {
    std::lock_guard guard(lock_);
    entries[profile] = secret;
    return {true, {}};
  }
  CredentialOutcome remove(const std::string& profile) override {
    std::lock_guard guard(lock_);
    entries.erase(profile);
    return {true, {}};
  }
  // The test's own view of the store: it leaves reads alone and gives an empty string when there
  // is no entry.
  std::string entry(const std::string& profile) {
    std::lock_guard guard(lock_);
    auto found = entries.find(profile);
    return found == entries.end() ? std::string() : found->second;
  }
  std::map<std::string, std::string> entries;
  int reads = 0;

 private:
  // Lets a test poll entry() while the keystrokes object writes from another thread.
  std::mutex lock_;
};

// xdg-desktop-portal 1.16 serves RemoteDesktop version 1, without restore tokens: nothing is
// asked for, nothing kept, and each start asks for consent again.
TEST_F(PortalRigTest, WithoutRestoreTokensEachStartAsksAgain) {
  auto store = std::make_shared<MemoryStore>();
  for (int run = 1; run <= 2; ++run) {
    PortalKeystrokesOptions options;
    options.credentials = store;
    // A new object per round stands for a new start of the program; the previous one is destroyed
    // at the end of its round.
    auto keys = make_portal_keystrokes(options);
    keys->start();
    ASSERT_TRUE(wait_until([&] { return keys->state() == PortalKeystrokes::State::Ready; }));
    // The count runs on over both rounds: 1 after the first start, 2 after the second.
    EXPECT_EQ(rig_->control("ConsentDialogs").toUInt(), static_cast<unsigned>(run));
  }
  EXPECT_TRUE(store->entries.empty());
  // The store is not even asked, since a stored token would be of no use here.
  EXPECT_EQ(store->reads, 0);
}

// Where the portal offers restore tokens, consent is asked once: the token goes to the credential
// store, comes back at the next start, and is replaced by the fresh one; it never reaches the log.
TEST(PortalRestoreTokenTest, KeptInTheStoreAndReusedAtTheNextStart) {
  PortalRig rig(test_name(), PortalRig::Front::RemoteDesktopV2);
  ASSERT_EQ(rig.failure(), "");
  std::mutex lock;
  std::string log;
  // Collects the whole log so the end of the test can search it for tokens.
  set_log_sink([&](std::string_view line) {
    std::lock_guard guard(lock);
    log.append(line).append("\n");
  });
  auto store = std::make_shared<MemoryStore>();
  PortalKeystrokesOptions options;
  options.credentials = store;
  // The first start has no token, brings up the dialog and stores token-1. The second presents
  // token-1, needs no dialog and stores token-2 in its place, so the dialog count is 1 in both
  // rounds.
  for (int run = 1; run <= 2; ++run) {
    auto keys = make_portal_keystrokes(options);
    keys->start();
    ASSERT_TRUE(wait_until([&] { return keys->state() == PortalKeystrokes::State::Ready; }))
        << keys->problem();
    EXPECT_EQ(rig.control("ConsentDialogs").toUInt(), 1U) << "start " << run;
    const std::string expected = "token-" + std::to_string(run);
    // Waited for, because Ready may be visible before the token has been written.
    ASSERT_TRUE(wait_until([&] { return store->entry(options.token_entry) == expected; }));
    ASSERT_TRUE(keys->paste(5.0).ok());
  }
  // One token seen for two starts: the first had none to show.
  EXPECT_EQ(rig.control("TokensSeen").toStringList(), QStringList{"token-1"});
  // Two pastes of four lines each.
  EXPECT_EQ(rig.keysyms_after(0, 8).size(), 8U);
  // Taken out before log and lock go out of scope.
  set_log_sink({});
  std::lock_guard guard(lock);
  // The shared beginning covers both tokens.
  EXPECT_EQ(log.find("token-"), std::string::npos) << log;
}

// The back end is on the bus but the portal's own name is not. Both users of the portal must name
// that as the cause: the shortcuts source in what start returns, the keystrokes in their state and
// then in the failed paste.
TEST(PortalAbsentTest, NoFrontEndOnTheBusIsAClearFailure) {
  PortalRig rig(test_name(), PortalRig::Front::None);
  ASSERT_EQ(rig.failure(), "");
  auto source = make_portal_shortcuts_source();
  KeyboardSource::Listening listening;
  listening.trigger = SpecialKey::f9;
  const KeyboardSource::Started started = source->start(listening);
  // Kept apart from combination_taken: choosing another combination would not help here.
  EXPECT_EQ(started.outcome, KeyboardSource::Started::Outcome::no_desktop);
  EXPECT_NE(started.reason.find("no desktop portal is running"), std::string::npos)
      << started.reason;

  auto keys = make_portal_keystrokes();
  keys->start();
  ASSERT_TRUE(wait_until([&] { return keys->state() == PortalKeystrokes::State::Failed; }));
  const Attempt paste = keys->paste(2.0);
  EXPECT_EQ(paste.outcome(), Attempt::Outcome::Failed);
  EXPECT_NE(paste.reason().find("no desktop portal is running"), std::string::npos)
      << paste.reason();
}

}  // namespace
}  // namespace tovira

// googletest goes first because it removes its own flags from argv; the Qt application then sees
// what is left and lives until the last test has run.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);  // QtDBus wants one; its connections run on their own thread
  return RUN_ALL_TESTS();
}
