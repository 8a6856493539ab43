// Whole dictations in the rig's Wayland session (headless sway with XWayland): the hotkey held on
// a keyboard of the test's own and delivered through sway's bindings to `tovira --press/--release`,
// speech played into the virtual microphone, a fake speech service on loopback, and a Wayland
// window (or foot) in front that must end up with the transcript.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_openai.h"
#include "rig.h"
#include "wayland.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using testing::FakeOpenAIServer;
using testing::FakeResponse;
using ::testing::HasSubstr;
using testing::RecordedRequest;

using rig::lines_of;
using rig::read_file;
using rig::run;
using rig::Tovira;
using rig::ToviraOptions;
using rig::wait_until;

const std::string NO_KEYBOARDS =
    "This desktop does not offer virtual keyboards: dictated text stays on the clipboard; press "
    "Ctrl+V";

void require_wayland_rig() {
  rig::require_wayland_rig();
  rig::require_rig({{"flite", "--version"}, {"paplay", "--version"}, {"wl-paste", "--version"}});
}

bool is_preview(const RecordedRequest& request) {
  return request.part("temperature") != nullptr;
}

std::string wayland_clipboard() {
  return run({"env", "WAYLAND_DISPLAY=" + rig::wayland_display(), "wl-paste", "--no-newline"})
      .standard_output;
}

// wl-copy serving `text` until the returned process ends (in the foreground: a forked server
// would keep a captured output open); null, with a failure, when the clipboard never held it.
std::unique_ptr<rig::RigProcess> copy_to_clipboard(const fs::path& dir, const std::string& text) {
  auto copy = std::make_unique<rig::RigProcess>(
      std::vector<std::string>{"wl-copy", "--foreground", "--", text}, rig::wayland_variables(),
      dir / "wl-copy.log");
  if (copy->failure() || !wait_until([&] { return wayland_clipboard() == text; })) {
    ADD_FAILURE() << "the clipboard never held " << text;
    return nullptr;
  }
  return copy;
}

// The lines of the log that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& log, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines_of(log)) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

// The program in the Wayland session with its hotkey bound in sway, the overlay on (it must not
// take the focus from the window the text goes to).
class WaylandDictation {
 public:
  WaylandDictation(const fs::path& dir, const std::string& base_url, bool low_latency,
                   std::vector<std::string> environment = {})
      : dir_(dir) {
    ToviraOptions options;
    options.base_url = base_url;
    options.low_latency = low_latency;
    options.wayland = true;
    options.environment = std::move(environment);
    options.environment.emplace_back("TOVIRA_HUD=1");
    tovira_ = std::make_unique<Tovira>(dir, options);
  }

  [[nodiscard]] Tovira& tovira() { return *tovira_; }

  // Asks the program to end as a session would (there is no status item to choose Quit in).
  [[nodiscard]] bool quit() {
    tovira_->terminate();
    const auto outcome = tovira_->finished(15);
    return outcome.has_value() && outcome->exit_status == 0;
  }

  // Up once the hotkey's start has said how it is served.
  [[nodiscard]] bool started() const {
    return wait_until([&] {
      return !lines_starting(tovira_->log(), "[Hotkey] Wayland: no global keyboard listener")
                  .empty();
    });
  }

  // Holds Super+Shift+Space on the test's keyboard while the microphone plays `sentence`, lets
  // go of Space first and keeps the modifiers held until `landed` holds or the dictation is over:
  // the paste meets them held, as a user's slow hand would. With `modifiers_first` the keys go up
  // the other way round, Super first.
  void dictate(rig::WaylandKeys& keys, const std::string& sentence,
               const std::function<bool()>& landed, bool modifiers_first = false) {
    const fs::path wav = dir_ / "speech.wav";
    ASSERT_TRUE(run({"flite", "-voice", "kal16", "-t", sentence, "-o", wav.string()}).succeeded());
    const std::size_t before = tovira_->states().size();
    ASSERT_TRUE(keys.down("Super_L") && keys.down("Shift_L") && keys.down("space"));
    ASSERT_TRUE(wait_until([&] { return tovira_->capturing(); }))
        << "no recording after the press binding: " << tovira_->log();
    EXPECT_TRUE(run({"paplay", "-d", "vmic_feed", wav.string()}, 30).succeeded());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (modifiers_first) {
      // sway runs the release binding for whichever key of the combination goes up first.
      EXPECT_TRUE(keys.up("Super_L") && keys.up("Shift_L") && keys.up("space"));
      return;
    }
    EXPECT_TRUE(keys.up("space"));
    wait_until([&] {
      const auto states = tovira_->states();
      return landed() || (states.size() >= before + 3 && states.back() == rig::IDLE);
    });
    EXPECT_TRUE(keys.up("Shift_L") && keys.up("Super_L"));
  }

 private:
  fs::path dir_;
  std::unique_ptr<Tovira> tovira_;
};

enum class Target { TextWindow, Foot };

struct WaylandCase {
  const char* name;
  Target target;
  bool low_latency;
  std::string preview_transcript;
  std::string final_transcript;
  std::vector<std::string> expected_log;
  bool modifiers_first;  // lets go of Super first, then Shift, then Space
};

void PrintTo(const WaylandCase& c, std::ostream* out) {
  *out << c.name;
}

class WaylandDictationCase : public ::testing::TestWithParam<WaylandCase> {};

// The hotkey through sway, the paste through the virtual keyboard (Ctrl+Shift+V for foot) with
// Super+Shift still held on the other keyboard, the front application named by its app_id, and in
// low-latency mode the draft replaced in place and the user's clipboard put back.
TEST_P(WaylandDictationCase, TranscriptArrivesInTheWaylandWindowAndIsCounted) {
  const WaylandCase& c = GetParam();
  require_wayland_rig();
  const fs::path dir = rig::scratch_dir("wayland-dictation", c.name);
  FakeOpenAIServer server;
  server.set_responder([&c](const RecordedRequest& request) {
    return FakeResponse::transcription(is_preview(request) ? c.preview_transcript
                                                           : c.final_transcript);
  });

  std::unique_ptr<rig::WaylandTextWindow> window;
  std::unique_ptr<rig::FootTerminal> foot;
  std::function<std::string()> shown;
  std::string app_id;
  if (c.target == Target::TextWindow) {
    window = std::make_unique<rig::WaylandTextWindow>(dir);
    ASSERT_FALSE(window->failure()) << *window->failure();
    ASSERT_TRUE(window->activate());
    shown = [&] { return window->text(); };
    app_id = window->app_id();
  } else {
    // Named as foot names itself: the terminal rule goes by the app_id.
    foot = std::make_unique<rig::FootTerminal>(dir, "foot");
    ASSERT_FALSE(foot->failure()) << *foot->failure();
    ASSERT_TRUE(foot->activate());
    shown = [&] { return foot->text(); };
    app_id = foot->app_id();
  }
  const std::string users_clip = "the user's own clip\nsecond line";
  const auto users_copy = copy_to_clipboard(dir, users_clip);
  ASSERT_NE(users_copy, nullptr);

  const rig::ToviraHotkeyBindings bindings;
  ASSERT_TRUE(bindings.bound());
  WaylandDictation dictation(dir, server.base_url(), c.low_latency);
  ASSERT_TRUE(dictation.started()) << dictation.tovira().log();
  rig::WaylandKeys keys;
  ASSERT_FALSE(keys.failure()) << *keys.failure();

  dictation.dictate(
      keys, "hello from the wayland session", [&] { return shown() == c.final_transcript; },
      c.modifiers_first);
  EXPECT_TRUE(wait_until([&] { return shown() == c.final_transcript; }))
      << "shows: " << shown() << "\n"
      << dictation.tovira().log();
  EXPECT_EQ(rig::focused_app_id(), app_id) << "the overlay took the focus";
  if (c.low_latency) {
    EXPECT_TRUE(wait_until([&] { return wayland_clipboard() == users_clip; }))
        << "clipboard: " << wayland_clipboard();
  }
  EXPECT_TRUE(wait_until([&] {
    const auto stats =
        nlohmann::json::parse(read_file(dictation.tovira().stats_file), nullptr, false);
    return stats.is_object() && stats.value("total_dictations", 0) == 1 &&
           stats["apps"].contains(app_id);
  })) << read_file(dictation.tovira().stats_file);

  ASSERT_TRUE(dictation.quit());
  const std::string output = dictation.tovira().log();
  const auto log = lines_of(output);
  EXPECT_THAT(log, Contains("\U0001F4CD App: " + app_id)) << output;
  for (const auto& line : c.expected_log)
    EXPECT_THAT(log, Contains(line)) << output;
  const auto platform = lines_starting(output, "[Platform] ");
  ASSERT_EQ(platform.size(), 1U) << output;
  EXPECT_THAT(platform[0], HasSubstr("Desktop: Wayland"));
  EXPECT_THAT(platform[0], HasSubstr("keystrokes: virtual keyboard"));
  EXPECT_THAT(output, Not(HasSubstr("Keystroke error")));
}

INSTANTIATE_TEST_SUITE_P(
    Rig, WaylandDictationCase,
    ::testing::Values(
        WaylandCase{"text_window",
                    Target::TextWindow,
                    false,
                    "unused",
                    "hello from the wayland session",
                    {"[Final] No quick insert detected; doing full paste now"},
                    false},
        WaylandCase{
            "foot", Target::Foot, false, "unused", "hello from the wayland session", {}, false},
        WaylandCase{"modifiers_first",
                    Target::TextWindow,
                    false,
                    "unused",
                    "hello from the wayland session",
                    {"[Instance] --release from the command line"},
                    true},
        WaylandCase{"low_latency",
                    Target::TextWindow,
                    true,
                    "this is the quick draft text",
                    "this is the final text",
                    {"[Quick] Inserted optimistic text: this is the quick draft text",
                     "[Replace] Success: final text replaced in place"},
                    false}),
    [](const ::testing::TestParamInfo<WaylandCase>& info) { return std::string(info.param.name); });

// Live typing: the words two previews agree on go into the window while Super+Shift are still
// held on the other keyboard, the release adds the rest, and the user's clipboard comes back.
TEST(WaylandLiveTyping, AgreedWordsAreTypedWhileHeldAndTheRestAtTheRelease) {
  require_wayland_rig();
  const fs::path dir = rig::scratch_dir("wayland-dictation", "live-typing");
  FakeOpenAIServer server;
  const std::vector<std::string> previews = {"hello from", "hello from the",
                                             "hello from the wayland"};
  std::atomic<std::size_t> asked{0};
  server.set_responder([&](const RecordedRequest& request) {
    if (!is_preview(request)) return FakeResponse::transcription("hello from the wayland session");
    return FakeResponse::transcription(previews.at(std::min(asked++, previews.size() - 1)));
  });
  rig::WaylandTextWindow window(dir);
  ASSERT_FALSE(window.failure()) << *window.failure();
  ASSERT_TRUE(window.activate());
  const std::string users_clip = "kept while typing";
  const auto users_copy = copy_to_clipboard(dir, users_clip);
  ASSERT_NE(users_copy, nullptr);
  const rig::ToviraHotkeyBindings bindings;
  ASSERT_TRUE(bindings.bound());
  WaylandDictation dictation(dir, server.base_url(), false, {"LIVE_TYPING=1"});
  ASSERT_TRUE(dictation.started()) << dictation.tovira().log();
  rig::WaylandKeys keys;
  ASSERT_FALSE(keys.failure()) << *keys.failure();

  // Long enough for the previews to agree before the release.
  dictation.dictate(keys, "hello from the wayland session, spoken slowly for the previews",
                    [&] { return window.text() == "hello from the wayland session"; });
  EXPECT_TRUE(wait_until([&] { return window.text() == "hello from the wayland session"; }))
      << "shows: " << window.text() << "\n"
      << dictation.tovira().log();
  EXPECT_TRUE(wait_until([&] { return wayland_clipboard() == users_clip; }))
      << "clipboard: " << wayland_clipboard();
  ASSERT_TRUE(dictation.quit());
  const std::string output = dictation.tovira().log();
  EXPECT_EQ(lines_starting(output, "[Live] Typed ").size(), 1U) << output;
  EXPECT_THAT(output, Not(HasSubstr("[Live] The final transcript differs"))) << output;
  EXPECT_THAT(output, Not(HasSubstr("Keystroke error")));
}

// A compositor without virtual keyboards: nothing is typed anywhere, each dictation stays on the
// clipboard with the reason in its history entry, and the user hears of it once per run.
TEST(WaylandWithoutVirtualKeyboards, TextStaysOnTheClipboardAndTheUserIsToldOnce) {
  require_wayland_rig();
  const fs::path dir = rig::scratch_dir("wayland-dictation", "no-virtual-keyboard");
  FakeOpenAIServer server;
  int dictations = 0;
  server.set_responder([&dictations](const RecordedRequest& request) {
    if (is_preview(request)) return FakeResponse::transcription("unused");
    return FakeResponse::transcription("dictation number " + std::to_string(++dictations));
  });
  rig::WaylandTextWindow window(dir);
  ASSERT_FALSE(window.failure()) << *window.failure();
  ASSERT_TRUE(window.activate());
  const rig::ToviraHotkeyBindings bindings;
  ASSERT_TRUE(bindings.bound());
  WaylandDictation dictation(dir, server.base_url(), false,
                             {"TOVIRA_TEST_HIDE_WAYLAND_GLOBALS=zwp_virtual_keyboard_manager_v1"});
  ASSERT_TRUE(dictation.started()) << dictation.tovira().log();
  rig::WaylandKeys keys;
  ASSERT_FALSE(keys.failure()) << *keys.failure();

  std::size_t finished = 0;
  for (const std::string expected : {"dictation number 1", "dictation number 2"}) {
    dictation.dictate(keys, "this stays on the clipboard",
                      [&] { return wayland_clipboard() == expected; });
    EXPECT_TRUE(wait_until([&] { return wayland_clipboard() == expected; }))
        << "clipboard: " << wayland_clipboard();
    // The clipboard is written before the paste is tried: the dictation ends after it.
    ++finished;
    EXPECT_TRUE(wait_until([&] {
      return lines_starting(dictation.tovira().log(), "[Final] Paste failed: ").size() == finished;
    })) << dictation.tovira().log();
  }
  EXPECT_EQ(window.text(), "");

  ASSERT_TRUE(dictation.quit());
  const std::string output = dictation.tovira().log();
  EXPECT_EQ(lines_starting(output, "[Desktop] " + NO_KEYBOARDS).size(), 1U) << output;
  EXPECT_EQ(lines_starting(output, "[Final] Paste failed: " + NO_KEYBOARDS).size(), 2U) << output;
  const auto platform = lines_starting(output, "[Platform] ");
  ASSERT_EQ(platform.size(), 1U) << output;
  EXPECT_THAT(platform[0], HasSubstr("keystrokes: none (no virtual-keyboard protocol"));
}

// The program's `.env` is read before the desktop backends are chosen: the keyboard-device opt-in
// written there (as the settings window writes it) decides the hotkey's backend at the next start.
TEST(WaylandSettingsFile, OptInToTheKeyboardDevicesChoosesTheirBackend) {
  require_wayland_rig();
  const fs::path dir = rig::scratch_dir("wayland-dictation", "input-devices-from-env-file");
  ToviraOptions options;
  options.wayland = true;
  options.unset = {"HOTKEY_INPUT_DEVICES"};
  options.env_file_lines = {"HOTKEY_INPUT_DEVICES=1"};
  Tovira tovira(dir, options);
  ASSERT_TRUE(wait_until([&] { return !lines_starting(tovira.log(), "[Platform] ").empty(); }))
      << tovira.log();
  EXPECT_THAT(lines_starting(tovira.log(), "[Platform] ")[0],
              HasSubstr("hotkey: input devices (HOTKEY_INPUT_DEVICES)"));
  tovira.terminate();
  EXPECT_TRUE(tovira.finished(15).has_value());
}

}  // namespace
}  // namespace tovira
