/*
 * Drives a HotkeyListener with scripted key-downs and key-ups and checks what it reports, how it
 * words its combination, which settings it refuses and how it starts and stops. An event string
 * goes through play, which turns each token into a key and hands it to the FakeKeyboardSource; the
 * listener's callbacks append to a Recorder, whose joined text is compared with the expected one.
 * Recorder's options make dispatch a direct call, so a report is already stored when the press or
 * release that caused it returns. The config object and the log sink outlive a single test, so the
 * tests that set them reset them afterwards.
 */
#include "hotkey/hotkey.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "config/config.h"
#include "fake_keyboard_source.h"

namespace tovira {
namespace {

using testing::FakeKeyboardSource;

// "cmd_l" names a special key, "'A'" a character key, "?Text" a key without a character that
// prints as Text.
Key key_named(const std::string& token) {
  // Takes all bytes between the quotes, not just one, because a character such as 'ä' is several
  // bytes in UTF-8. The minimum size of 3 keeps size() - 2 from wrapping on a lone quote.
  if (token.size() >= 3 && token.front() == '\'' && token.back() == '\'') {
    return Key::of_character(token.substr(1, token.size() - 2));
  }
  // A bare "?" is valid here too and gives a key whose printed text is empty.
  if (!token.empty() && token.front() == '?') return Key::unnamed(token.substr(1));
  // The position in the name table is cast straight to SpecialKey, so the table has to keep the
  // enum's order for a name to give the right key.
  for (std::size_t i = 0; i < detail::SPECIAL_KEY_NAMES.size(); ++i) {
    if (detail::SPECIAL_KEY_NAMES[i] == token) return Key::named(static_cast<SpecialKey>(i));
  }
  // Throwing makes a misspelt token end the test; otherwise it could pass for a key that matches
  // nothing in the cases that expect no report.
  throw std::invalid_argument("no key named " + token);
}

// Records the reports in order, each with the number of the key event that caused it.
struct Recorder {
  std::vector<std::string> reports;
  // Set by play and read by the callbacks when they run, so the numbers are right as long as
  // reports are dispatched before the next key.
  int event = 0;

  // Leaves the modifiers and the key unset: the caller fills them in, or the listener takes them
  // from config.
  HotkeyListenerOptions options(std::shared_ptr<KeyboardSource> source) {
    HotkeyListenerOptions options;
    options.source = std::move(source);
    // Runs the report inside press or release, on the test's thread. That keeps event at the
    // causing key and lets reports be filled without a lock.
    options.dispatch = [](const HotkeyCallback& report) { report(); };
    return options;
  }
  // The callback keeps a pointer to this recorder, so the recorder must outlive the listener; the
  // tests declare it first. The label is copied, but event is read at the time of the report.
  HotkeyCallback on(const std::string& what) {
    return [this, what] { reports.push_back(what + "@" + std::to_string(event)); };
  }
  // Two reports give "P@2 R@3"; none give an empty string, which is what cases expecting silence
  // compare with.
  std::string joined() const {
    std::string text;
    for (const auto& report : reports)
      text += (text.empty() ? "" : " ") + report;
    return text;
  }
};

// Plays "+key" / "-key" events, space separated, numbering them from 0.
void play(FakeKeyboardSource& source, Recorder& recorder, const std::string& events) {
  std::istringstream stream(events);
  std::string token;
  // The number moves on after the key is delivered, so "+cmd_l +shift_l +space" delivers space as
  // event 2. Each call starts again at 0 but keeps the earlier reports.
  for (recorder.event = 0; stream >> token; ++recorder.event) {
    const Key key = key_named(token.substr(1));
    // Fails when the source is not listening, so a script cannot pass by being ignored. The
    // assertion leaves play alone; the calling test goes on.
    ASSERT_TRUE(token[0] == '+' ? source.press(key) : source.release(key)) << token;
  }
}

// One row of the table below: a configured combination, the keys played against it and the reports
// expected. Empty reports cover two outcomes, a refused setting and a combination that is not
// completed.
struct RuleCase {
  const char* name;
  std::vector<std::string> modifiers;
  std::string key;
  std::string events;
  std::string reports;  // "P@n" / "R@n": press / release report at event n
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in RuleCase's namespace.
// Failures then show the case name instead of the raw bytes of the struct.
void PrintTo(const RuleCase& rule, std::ostream* out) {
  *out << rule.name;
}

class HotkeyRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(HotkeyRules, ReportsOnlyTheEdgesOfTheCombination) {
  const RuleCase& c = GetParam();
  auto source = std::make_shared<FakeKeyboardSource>();
  Recorder recorder;
  HotkeyListenerOptions options = recorder.options(source);
  options.hotkey_modifiers = c.modifiers;
  options.hotkey_key = c.key;
  HotkeyListener listener(recorder.on("P"), recorder.on("R"), options);
  listener.start();
  // Both conditions matter. A case that expects reports but was refused goes on to play and fails
  // there, while one that expects none but is listening still has to stay silent through its
  // events.
  if (c.reports.empty() && !source->listening()) {
    // Refused: no key reaches it.
    EXPECT_EQ(listener.status(), HotkeyStatus::refused);
    return;
  }
  play(*source, recorder, c.events);
  EXPECT_EQ(recorder.joined(), c.reports);
}

const std::vector<std::string> CMD_SHIFT = {"cmd", "shift"};

// Reports mark the change from incomplete to complete and back. In RepeatedKeyDownsReportNothing,
// events 3 to 6 repeat held keys and the second -space at 8 finds the combination already ended,
// leaving P@2 and R@7. Left and right keys fold into one modifier: in TwoShiftKeysAreOneShift,
// letting go of shift_r at event 3 + 1 ends the combination although shift_l is still down. The
// names become test names, so they must be unique and without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Combinations, HotkeyRules,
    ::testing::Values(
        RuleCase{"DefaultHoldAndLetGo", CMD_SHIFT, "space",
                 "+cmd_l +shift_l +space -space -shift_l -cmd_l", "P@2 R@3"},
        RuleCase{"AnyOrderCompletesAtTheLastKey", CMD_SHIFT, "space", "+space +shift_r +cmd_l",
                 "P@2"},
        RuleCase{"ModifierLetGoFirstEndsIt", CMD_SHIFT, "space",
                 "+cmd_l +shift_l +space -cmd_l -space -shift_l", "P@2 R@3"},
        RuleCase{"ExtraModifiersDoNotMatter", CMD_SHIFT, "space",
                 "+cmd_l +shift_l +alt_l +ctrl_r +space -alt_l -space", "P@4 R@6"},
        RuleCase{"ExtraCharacterKeysDoNotMatter", CMD_SHIFT, "space",
                 "+cmd_l +shift_l +space +'x' -'x' -space", "P@2 R@5"},
        RuleCase{"RightCommandCounts", CMD_SHIFT, "space", "+cmd_r +shift_r +space", "P@2"},
        RuleCase{"GenericModifierKeysCount", CMD_SHIFT, "space", "+cmd +shift +space -shift",
                 "P@2 R@3"},
        RuleCase{"TwoShiftKeysAreOneShift", CMD_SHIFT, "space",
                 "+cmd_l +shift_l +shift_r +space -shift_r -shift_l", "P@3 R@4"},
        RuleCase{"RepeatedKeyDownsReportNothing", CMD_SHIFT, "space",
                 "+cmd_l +shift_l +space +space +space +cmd_l +shift_l -space -space -cmd_l",
                 "P@2 R@7"},
        RuleCase{"PressingAgainWhileOthersAreHeld", CMD_SHIFT, "space",
                 "+cmd_l +shift_l +space -space +space -space +space -cmd_l",
                 "P@2 R@3 P@4 R@5 P@6 R@7"},
        RuleCase{"IncompleteCombination", CMD_SHIFT, "space", "+cmd_l +space -space +shift_l", ""},
        RuleCase{"KeyUpsWhileInactive", CMD_SHIFT, "space", "-space -cmd_l -shift_l +cmd_l", ""},
        RuleCase{"WrongTriggerKey", CMD_SHIFT, "space", "+cmd_l +shift_l +enter +tab +'a'", ""},
        RuleCase{"SettingsAreTrimmedAndCaseBlind",
                 {" CMD ", "Shift\t"},
                 " Space ",
                 "+cmd_l +shift_l +space",
                 "P@2"},
        RuleCase{"SuperWinMetaAndLogoNameCommand",
                 {"super", "win", "meta", "logo"},
                 "space",
                 "+cmd_l +space",
                 "P@1"},
        RuleCase{
            "SuperShiftNeedsBoth", {"super", "shift"}, "space", "+shift_l +space +cmd_r", "P@2"},
        RuleCase{"UnknownModifierRefusesTheWholeCombination",
                 {"hyper", "cmd"},
                 "space",
                 "+cmd_l +space +'x'",
                 ""},
        RuleCase{
            "CmdAndCommandRequireCommandOnce", {"cmd", "command"}, "space", "+cmd_r +space", "P@1"},
        RuleCase{"ControlAndOptionNames",
                 {"control", "option"},
                 "space",
                 "+ctrl_l +space -space +alt_r +space",
                 "P@4"},
        RuleCase{"ReturnIsEnter", CMD_SHIFT, "return", "+cmd_l +shift_l +enter", "P@2"},
        RuleCase{"EscapeIsEsc", {"ctrl"}, "escape", "+ctrl_l +esc -esc", "P@1 R@2"},
        RuleCase{"TabTrigger", {"alt"}, "tab", "+alt_l +tab", "P@1"},
        RuleCase{"FunctionKeyTrigger", CMD_SHIFT, "f5", "+cmd_l +shift_l +'5' +f15 +f5 -f5",
                 "P@4 R@5"},
        RuleCase{"FunctionKeyBeyondTheListenersIsRefused", CMD_SHIFT, "f99",
                 "+cmd_l +shift_l -shift_l", ""},
        RuleCase{"FunctionKeyWithLeadingZeroIsRefused", {"ctrl"}, "f05", "+f5 +ctrl_l", ""},
        RuleCase{"LetterFAloneIsACharacter", {"ctrl"}, "f", "+ctrl_l +f1 +'f'", "P@2"},
        RuleCase{
            "ShiftedCharacterMatchesItsLowerCase", {"shift"}, "a", "+shift_l +'A' -'A'", "P@1 R@2"},
        RuleCase{"UpperCaseSettingIsLowerCased", {"shift"}, "A", "+shift_r +'a' -'A'", "P@1 R@2"},
        RuleCase{"NonAsciiCharacterTrigger", {"shift"}, "Ä", "+shift_l +'Ä' -'ä'", "P@1 R@2"},
        RuleCase{"KeyWithoutCharacterNeverMatches", {"ctrl"}, "a", "+ctrl_l +?a +?", ""},
        RuleCase{"ModifiersAloneAreACombination", CMD_SHIFT, "", "+shift_l +cmd_l -cmd_l",
                 "P@1 R@2"},
        RuleCase{"NothingAtAllIsRefused", {}, "", "+'x' +space", ""},
        RuleCase{"ModifierNameAsKeyIsRefused", {"ctrl"}, "shift", "+ctrl_l +shift_l", ""},
        RuleCase{"LongerTextIsRefused", {"ctrl"}, "ab", "+ctrl_l", ""},
        RuleCase{"LetterWithoutModifierIsRefused", {}, "a", "+'a' -'a'", ""},
        RuleCase{"SpaceWithoutModifierIsRefused", {}, "space", "+space -space", ""},
        RuleCase{"FunctionKeyAloneIsAllowed", {}, "f9", "+f9 -f9", "P@0 R@1"},
        // A key counts as a modifier when its printed name carries a modifier word; ctrl wins
        // over shift over alt over cmd.
        RuleCase{"PrintedNamesCarryModifierWords",
                 {"alt", "shift"},
                 "space",
                 "+alt_gr +?ISO_Level5_Shift +space -?iso_level5_shift",
                 "P@2 R@3"},
        RuleCase{"CtrlWinsOverAlt", {"alt"}, "space", "+?Ctrl_Alt +space", ""},
        RuleCase{"CtrlWordCountsAsCtrl", {"ctrl"}, "space", "+?Ctrl_Alt +space", "P@1"},
        RuleCase{"ShiftWinsOverCommand", {"cmd"}, "space", "+?CommandShift +space", ""},
        RuleCase{"OptionAndCommandWords",
                 {"alt", "cmd"},
                 "space",
                 "+?Option +?MyCommandKey +space",
                 "P@2"}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

struct TextCase {
  std::vector<std::string> modifiers;
  std::string key;
  std::string text;
};

// The text follows the configured list, not the set of distinct modifiers: "ALT" and "option" mean
// the same key and still show as two ⌥. The styles also differ in key names, with "return" shown
// as Enter in words and as RETURN in symbols.
TEST(HotkeyString, ShowsTheConfiguredCombinationInThePlatformsStyle) {
  const std::vector<TextCase> words = {
      {CMD_SHIFT, "space", "Super+Shift+Space"},
      {{"super", "shift"}, "space", "Super+Shift+Space"},
      {{" Control ", "ALT", "win"}, "f12", "Ctrl+Alt+Super+F12"},
      {{"meta"}, "return", "Super+Enter"},
      {{"logo"}, "escape", "Super+Esc"},
      {{"shift"}, "ä", "Shift+Ä"},
      {{"ctrl", "alt"}, "", "Ctrl+Alt"},
  };
  const std::vector<TextCase> symbols = {
      {CMD_SHIFT, "space", "⌘ + ⇧ + Space"},
      {{" Control ", "ALT", "option", "shift"}, "f12", "⌃ + ⌥ + ⌥ + ⇧ + F12"},
      {CMD_SHIFT, " SPACE ", "⌘ + ⇧ + Space"},
      {{"super"}, "return", "⌘ + RETURN"},
  };
  // Pairs of a style and a pointer to its table, so the tables are not copied and both pairs have
  // the one type that the braced list needs.
  for (const auto& [labels, cases] :
       {std::pair{HotkeyLabels::words, &words}, std::pair{HotkeyLabels::symbols, &symbols}}) {
    for (const TextCase& c : *cases) {
      HotkeyListenerOptions options;
      options.source = std::make_shared<FakeKeyboardSource>();
      options.hotkey_modifiers = c.modifiers;
      options.hotkey_key = c.key;
      options.labels = labels;
      // The listener is neither started nor given handlers: the text comes from the settings
      // alone.
      EXPECT_EQ(HotkeyListener({}, {}, options).get_hotkey_string(), c.text) << c.key;
    }
  }
}

struct RefusalCase {
  std::vector<std::string> modifiers;
  std::string key;
  std::string named;  // what the message must quote; empty: the setting is accepted
};

// The message quotes the value after trimming, so " Shfit " must appear as "Shfit", and a bare key
// in its display form, so "a" appears as "A".
TEST(HotkeyCheck, RefusesUnknownNamesAndBareTypingKeysNamingTheBadValue) {
  const std::vector<RefusalCase> cases = {
      {{"super", "shift"}, "space", ""},
      {{"Win"}, "F35", ""},
      {{}, "f1", ""},
      {{}, "escape", ""},
      {{"ctrl"}, "7", ""},
      {{"hyper", "shift"}, "space", "\"hyper\""},
      {{"super", " Shfit "}, "space", "\"Shfit\""},
      {{"ctrl"}, "foo", "\"foo\""},
      {{"ctrl"}, "f36", "\"f36\""},
      {{"ctrl"}, "f0", "\"f0\""},
      {{"ctrl", "alt"}, "", ""},
      {{}, "", "no key"},
      {{}, "a", "\"A\" has no modifier"},
      {{}, " Space ", "\"Space\" has no modifier"},
  };
  for (const RefusalCase& c : cases) {
    const std::optional<std::string> problem = hotkey_setting_problem(c.modifiers, c.key);
    // Accepted settings end here without building a listener. F35 passes this check although the
    // fake source offers just 24 function keys by default.
    if (c.named.empty()) {
      EXPECT_FALSE(problem) << c.key << ": " << problem.value_or("");
      continue;
    }
    // Guards the dereferences of problem below; a failure here ends the whole test, not just this
    // case.
    ASSERT_TRUE(problem) << c.key;
    EXPECT_NE(problem->find(c.named), std::string::npos) << *problem;

    // The listener built on it says the same on the log and listens to nothing.
    auto source = std::make_shared<FakeKeyboardSource>();
    HotkeyListenerOptions options;
    options.source = source;
    options.hotkey_modifiers = c.modifiers;
    options.hotkey_key = c.key;
    std::vector<std::string> lines;
    // Installed before the listener is built, so a line logged by the constructor would be counted
    // as well as one logged by start.
    set_log_sink([&lines](std::string_view line) { lines.emplace_back(line); });
    HotkeyListener listener({}, {}, options);
    listener.start();
    // The sink refers to lines, which dies at the end of this iteration, so it has to be removed
    // before then. Doing it ahead of the assertions also covers an early return.
    set_log_sink({});
    EXPECT_EQ(listener.problem(), *problem);
    EXPECT_EQ(listener.status(), HotkeyStatus::refused);
    EXPECT_FALSE(source->listening());
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find(*problem), std::string::npos) << lines[0];
  }
}

TEST(HotkeySettings, ComeFromConfigWhenNotGiven) {
  // The list is split at the comma and the space after it dropped, so "ctrl, alt" gives two
  // modifiers.
  config.load_from_environment({{"HOTKEY_MODIFIERS", "ctrl, alt"}, {"HOTKEY_KEY", "F9"}},
                               /*frozen=*/false);
  auto source = std::make_shared<FakeKeyboardSource>();
  Recorder recorder;
  // These options carry no modifiers and no key, which is what makes the listener turn to config.
  HotkeyListener listener(recorder.on("P"), recorder.on("R"), recorder.options(source));
  EXPECT_EQ(listener.get_hotkey_string(), "Ctrl+Alt+F9");
  listener.start();
  ASSERT_TRUE(source->listening());
  // Compared as a set, so the order in which the modifiers were configured does not count.
  EXPECT_EQ(source->listening()->modifiers, (std::set{SpecialKey::ctrl, SpecialKey::alt}));
  EXPECT_EQ(source->listening()->trigger, TriggerKey(SpecialKey::f9));
  play(*source, recorder, "+ctrl_l +alt_l +f9 -f9");
  EXPECT_EQ(recorder.joined(), "P@2 R@3");
  // Loads an empty environment so that this combination does not carry over into later tests.
  config.load_from_environment({}, false);
}

// The source gets the normalised form rather than the configured words: "super" arrives as cmd and
// "Q" as the character "q".
TEST(HotkeySource, IsToldWhichCombinationToConsume) {
  auto source = std::make_shared<FakeKeyboardSource>();
  HotkeyListenerOptions options;
  options.source = source;
  options.hotkey_modifiers = {"shift", "super"};
  options.hotkey_key = "Q";
  HotkeyListener listener({}, {}, options);
  listener.start();
  ASSERT_TRUE(source->listening());
  EXPECT_EQ(source->listening()->modifiers, (std::set{SpecialKey::cmd, SpecialKey::shift}));
  EXPECT_EQ(source->listening()->trigger, TriggerKey(std::string("q")));
}

// GoogleTest builds a new fixture for each test, so the start and stop counts begin at 0. Source
// and recorder are members and therefore outlive a listener made in the test body.
class HotkeyLifecycle : public ::testing::Test {
 protected:
  std::shared_ptr<FakeKeyboardSource> source = std::make_shared<FakeKeyboardSource>();
  Recorder recorder;
  HotkeyListenerOptions options() {
    HotkeyListenerOptions options = recorder.options(source);
    options.hotkey_modifiers = CMD_SHIFT;
    options.hotkey_key = "space";
    return options;
  }
};

// A second start while listening does not reach the source, whereas a start after stop does; hence
// the count goes 1, then 2.
TEST_F(HotkeyLifecycle, StartTwiceListensOnce) {
  HotkeyListener listener(recorder.on("P"), recorder.on("R"), options());
  listener.start();
  listener.start();
  EXPECT_EQ(source->starts, 1);
  listener.stop();
  EXPECT_EQ(source->stops, 1);
  listener.start();
  EXPECT_EQ(source->starts, 2);
  play(*source, recorder, "+cmd_l +shift_l +space");
  EXPECT_EQ(recorder.joined(), "P@2");
}

TEST_F(HotkeyLifecycle, StopWithoutStartOnlyClearsState) {
  HotkeyListener listener(recorder.on("P"), recorder.on("R"), options());
  listener.stop();
  // With nothing started, stop must leave the source untouched.
  EXPECT_EQ(source->stops, 0);
  EXPECT_EQ(source->starts, 0);
}

TEST_F(HotkeyLifecycle, StopWhileHeldReportsNoReleaseAndForgetsTheKeys) {
  HotkeyListener listener(recorder.on("P"), recorder.on("R"), options());
  listener.start();
  play(*source, recorder, "+cmd_l +shift_l +space");
  listener.stop();
  EXPECT_EQ(recorder.joined(), "P@2");
  EXPECT_FALSE(source->press(Key::named(SpecialKey::space)));  // nobody listens any more

  listener.start();
  // play numbers from 0 again, so the first round's P@2 is dropped to keep the rounds apart. Had
  // cmd and shift still counted as held, the first space below would report P@0.
  recorder.reports.clear();
  // The modifiers held before the stop are forgotten: space alone completes nothing now.
  play(*source, recorder, "+space -space +cmd_l +shift_l +space -space");
  EXPECT_EQ(recorder.joined(), "P@4 R@5");
}

// A failed start is not remembered as listening, so each further start asks the source again: two
// failures make 2 starts, the success makes 3, and the fourth call is ignored because it is
// listening by then.
TEST_F(HotkeyLifecycle, UnreachableDesktopLeavesItStoppedForALaterTry) {
  source->start_outcome = KeyboardSource::Started::Outcome::no_desktop;
  HotkeyListener listener(recorder.on("P"), recorder.on("R"), options());
  EXPECT_EQ(listener.status(), HotkeyStatus::stopped);
  listener.start();
  listener.start();
  EXPECT_EQ(source->starts, 2);
  EXPECT_EQ(listener.status(), HotkeyStatus::no_desktop);
  source->start_outcome = KeyboardSource::Started::Outcome::listening;
  listener.start();
  listener.start();
  EXPECT_EQ(source->starts, 3);
  EXPECT_EQ(listener.status(), HotkeyStatus::listening);
}

// Another program holding the combination, found at the start or after a keymap change: one log
// line naming the combination, the status says so, and no report follows.
class HotkeyTaken : public HotkeyLifecycle {
 protected:
  // The sink holds a pointer to the fixture, so TearDown must remove it before lines is destroyed.
  void SetUp() override {
    set_log_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { set_log_sink({}); }
  // Serves both ways of losing the combination. The bracketed reason is the fake's own text,
  // returned by start in one case and passed to on_taken in the other, and the single log line
  // must carry it unchanged.
  void expect_taken(const HotkeyListener& listener) {
    EXPECT_EQ(listener.status(), HotkeyStatus::taken);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0],
              "[Hotkey] Super+Shift+Space is held by another program (taken by "
              "the test); the global hotkey is off");
    // The fake holds no listening after either path, so the press is turned away and cannot lead
    // to a report.
    EXPECT_FALSE(source->press(Key::named(SpecialKey::space)));
    EXPECT_EQ(recorder.joined(), "");
  }
  std::vector<std::string> lines;
};

TEST_F(HotkeyTaken, AtTheStart) {
  source->start_outcome = KeyboardSource::Started::Outcome::combination_taken;
  HotkeyListener listener(recorder.on("P"), recorder.on("R"), options());
  listener.start();
  expect_taken(listener);
}

TEST_F(HotkeyTaken, WhileListening) {
  HotkeyListener listener(recorder.on("P"), recorder.on("R"), options());
  listener.start();
  EXPECT_EQ(listener.status(), HotkeyStatus::listening);
  source->take_combination();
  expect_taken(listener);
  // Stopping afterwards replaces taken with stopped, so the lost combination does not stick to the
  // status.
  listener.stop();
  EXPECT_EQ(listener.status(), HotkeyStatus::stopped);
}

// The inner block makes the destructor run before the checks; the fixture's own shared pointer
// keeps the source alive to be asked.
TEST_F(HotkeyLifecycle, DestructionStopsListening) {
  {
    HotkeyListener listener(recorder.on("P"), recorder.on("R"), options());
    listener.start();
  }
  EXPECT_EQ(source->stops, 1);
  EXPECT_FALSE(source->listening());
}

// The script completes and ends the combination, which would be two reports with handlers set. The
// count of 0 shows that empty handlers are skipped before dispatch, not handed to it.
TEST_F(HotkeyLifecycle, WithoutHandlersItFollowsTheCombinationAndRunsNothing) {
  int dispatched = 0;
  HotkeyListenerOptions without = options();
  without.dispatch = [&](const HotkeyCallback&) { ++dispatched; };
  HotkeyListener listener({}, {}, without);
  listener.start();
  play(*source, recorder, "+cmd_l +shift_l +space -space");
  EXPECT_EQ(dispatched, 0);
}

// The default dispatch: every report on a fresh thread, never waited for.
TEST(HotkeyDispatch, HandlersRunOnTheirOwnThreadsWithoutHoldingUpKeys) {
  auto source = std::make_shared<FakeKeyboardSource>();
  HotkeyListenerOptions options;
  options.source = source;
  options.hotkey_modifiers = CMD_SHIFT;
  options.hotkey_key = "space";

  std::promise<std::thread::id> press_thread;
  std::promise<void> released;
  std::shared_future<void> released_future = released.get_future().share();
  // True when the release arrived while the press handler was still waiting. If handlers ran
  // inside press, -space could not be played until the wait ran out, and this would be false.
  std::promise<bool> press_saw_release;
  HotkeyListener listener(
      [&] {
        press_thread.set_value(std::this_thread::get_id());
        // A slow press handler must not delay the release.
        press_saw_release.set_value(released_future.wait_for(std::chrono::seconds(10)) ==
                                    std::future_status::ready);
      },
      [&] { released.set_value(); }, options);
  listener.start();
  // Supplies the event counter that play needs; the handlers above do not write to it.
  Recorder unused;
  play(*source, unused, "+cmd_l +shift_l +space -space");
  auto press_future = press_thread.get_future();
  ASSERT_EQ(press_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(press_future.get(), std::this_thread::get_id());
  auto saw = press_saw_release.get_future();
  // Longer than the handler's own 10 seconds, so a release that comes too late shows up as a false
  // value below rather than as a timeout here.
  ASSERT_EQ(saw.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_TRUE(saw.get());
}

// Dispatch is a direct call here, so an exception that got past the listener would leave play at
// the first +space. Instead both presses, events 1 and 3, throw and are logged, and the releases
// at 2 and 4 are still reported.
TEST(HotkeyDispatch, AFailingHandlerEndsOnlyItsOwnReport) {
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto source = std::make_shared<FakeKeyboardSource>();
  Recorder recorder;
  HotkeyListenerOptions options = recorder.options(source);
  options.hotkey_modifiers = std::vector<std::string>{"ctrl"};
  options.hotkey_key = "space";
  int presses = 0;
  HotkeyListener listener(
      [&] {
        ++presses;
        throw std::runtime_error("boom");
      },
      recorder.on("R"), options);
  listener.start();
  play(*source, recorder, "+ctrl_l +space -space +space -space");
  set_log_sink({});
  EXPECT_EQ(presses, 2);
  EXPECT_EQ(recorder.joined(), "R@2 R@4");
  // One line for each failed press; the releases add none.
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "[Error] Hotkey handler failed: boom");
}

}  // namespace
}  // namespace tovira
