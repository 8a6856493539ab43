// The user's clipboard around a plain dictation with the built program on the headless desktop:
// another program has copied something of several types (text, text/html, a file manager's
// text/uri-list, an image, an application's own type); after the paste every type is offered
// again, byte for byte, by the program that pasted. A type over the bound is left out and the log
// says so; a run killed between the paste and the put-back leaves it for the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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
using ::testing::AllOf;
using ::testing::Contains;
using testing::FakeOpenAIServer;
using testing::FakeResponse;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using ::testing::StartsWith;

using rig::lines_of;
using rig::run;
using rig::wait_until;

const std::string DICTATED = "hello from the rig";

struct Offered {
  std::string type;
  std::string bytes;
};

// Every byte value, NUL and the ones no text holds included, `repeats` times over.
std::string all_bytes(std::size_t repeats) {
  std::string bytes;
  for (std::size_t i = 0; i < repeats * 256; ++i)
    bytes += static_cast<char>(i % 256);
  return bytes;
}

const Offered USERS_TEXT{"text/plain", "copied by the user, \xC3\xA9t\xC3\xA9"};
const Offered HTML{"text/html", "<meta charset=\"utf-8\"><b>copied</b> by the user"};
const Offered URIS{"text/uri-list",
                   "file:///home/user/a%20file.txt\r\nfile:///home/user/b.png\r\n"};
const Offered IMAGE{"image/png", "\x89PNG\r\n\x1a\n" + all_bytes(64)};
const Offered OWN_TYPE{"application/x-tovira-test-cells", all_bytes(3)};
// Handed over in pieces (X11's INCR transfers), still under the bound.
const Offered LARGE_IMAGE{"image/png", "\x89PNG\r\n\x1a\n" + all_bytes(std::size_t{12} * 4096)};
// Over the bound (16 MB) on its own.
const Offered HUGE_IMAGE{"image/png", "\x89PNG\r\n\x1a\n" + all_bytes(std::size_t{17} * 4096)};

// A desktop the program runs on: how the test copies there, reads the clipboard and dictates.
class Desktop {
 public:
  virtual ~Desktop() = default;
  [[nodiscard]] virtual bool wayland() const = 0;
  // The bytes the clipboard offers as `type`; nothing when it does not offer it.
  virtual std::optional<std::string> offered(const std::string& type) = 0;
  virtual std::vector<std::string> types() = 0;
};

class X11Desktop : public Desktop {
 public:
  [[nodiscard]] bool wayland() const override { return false; }
  std::optional<std::string> offered(const std::string& type) override {
    const auto out = run({"xclip", "-out", "-selection", "clipboard", "-target", type});
    if (!out.succeeded()) return std::nullopt;
    return out.standard_output;
  }
  std::vector<std::string> types() override { return lines_of(*offered("TARGETS")); }
};

class WaylandDesktop : public Desktop {
 public:
  [[nodiscard]] bool wayland() const override { return true; }
  std::optional<std::string> offered(const std::string& type) override {
    const auto out = run({"env", "WAYLAND_DISPLAY=" + rig::wayland_display(), "wl-paste",
                          "--no-newline", "--type", type});
    if (!out.succeeded()) return std::nullopt;
    return out.standard_output;
  }
  std::vector<std::string> types() override {
    return lines_of(
        run({"env", "WAYLAND_DISPLAY=" + rig::wayland_display(), "wl-paste", "--list-types"})
            .standard_output);
  }
};

// Another program's copy of `items`, served until another program takes the clipboard. `quick`:
// one type from a program that starts at once (xclip on X11), to land between two steps.
std::unique_ptr<rig::RigProcess> copy_elsewhere(const fs::path& dir, Desktop& desktop,
                                                const std::vector<Offered>& items,
                                                bool quick = false) {
#ifdef DATA_CONTROL_OWNER
  std::vector<std::string> argv{desktop.wayland() ? DATA_CONTROL_OWNER : CLIPBOARD_OWNER};
#else
  std::vector<std::string> argv{CLIPBOARD_OWNER};
#endif
  const std::string name = quick ? "newer-" : "offered-";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const fs::path file = dir / (name + std::to_string(i));
    std::ofstream(file, std::ios::binary) << items[i].bytes;
    argv.push_back(items[i].type + "=" + file.string());
    if (quick && !desktop.wayland()) {
      argv = {"xclip",   "-quiet",      "-selection", "clipboard",
              "-target", items[i].type, file.string()};
    }
  }
  const std::vector<std::string> variables = desktop.wayland()
                                                 ? rig::wayland_variables()
                                                 : std::vector<std::string>{"QT_QPA_PLATFORM=xcb"};
  const fs::path log = dir / (name + "owner.log");
  auto owner = std::make_unique<rig::RigProcess>(argv, variables, log);
  const bool ready = !owner->failure() && wait_until([&] {
    for (const Offered& item : items) {
      if (desktop.offered(item.type) != item.bytes) return false;
    }
    return true;
  });
  if (!ready) {
    ADD_FAILURE() << "the clipboard never offered all the types: " << rig::read_file(log);
    return nullptr;
  }
  return owner;
}

// The program's log keeps what a failed expectation needs.
void expect_offered_as_before(Desktop& desktop, const std::vector<Offered>& items,
                              const std::string& log) {
  for (const Offered& item : items) {
    EXPECT_TRUE(wait_until([&] { return desktop.offered(item.type) == item.bytes; }, 5))
        << item.type << " is not back as it was\n"
        << log;
  }
}

struct TypesCase {
  const char* name;
  bool wayland;
  std::vector<Offered> copied;
  std::vector<Offered> back;        // offered again after the dictation
  std::vector<std::string> absent;  // types not offered after it
  std::vector<std::string> log;     // lines of the program's log
  bool low_latency = false;         // the draft pasted at once, then replaced by the final text
  std::vector<Offered> newer{};     // copied after the paste, before the put-back
};

void PrintTo(const TypesCase& c, std::ostream* out) {
  *out << c.name;
}

std::unique_ptr<Desktop> desktop_for(bool wayland) {
  if (wayland) return std::make_unique<WaylandDesktop>();
  return std::make_unique<X11Desktop>();
}

void require_desktop(bool wayland) {
  rig::require_rig({{"xdotool", "version"},
                    {"flite", "--version"},
                    {"paplay", "--version"},
                    {"xclip", "-version"}});
  if (wayland) {
    rig::require_wayland_rig();
    rig::require_rig({{"wl-paste", "--version"}});
  }
}

// The program with a fake speech service that hears DICTATED, and a window to paste into.
class Dictation {
 public:
  Dictation(const fs::path& dir, bool wayland, bool low_latency = false)
      : dir_(dir), wayland_(wayland), low_latency_(low_latency) {
    server_.set_responder([](const RecordedRequest& request) {
      // The live preview's requests carry a temperature; they make the low-latency draft (six
      // words at least).
      const bool preview = request.part("temperature") != nullptr;
      return FakeResponse::transcription(preview ? "this is the quick draft text" : DICTATED);
    });
    if (wayland) {
      wayland_window_ = std::make_unique<rig::WaylandTextWindow>(dir);
      failure_ = wayland_window_->failure();
      if (!failure_ && !wayland_window_->activate()) failure_ = "the window got no focus";
      bindings_ = std::make_unique<rig::ToviraHotkeyBindings>();
      keys_ = std::make_unique<rig::WaylandKeys>();
      if (!failure_) failure_ = keys_->failure();
    } else {
      window_ = std::make_unique<rig::TextWindow>(dir);
      failure_ = window_->failure();
    }
  }

  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
  [[nodiscard]] std::string shown() const {
    return wayland_ ? wayland_window_->text() : window_->text();
  }

  // Starts the program (again, after a kill) and waits until it listens for the hotkey.
  [[nodiscard]] bool start() {
    rig::ToviraOptions options;
    options.base_url = server_.base_url();
    options.wayland = wayland_;
    options.low_latency = low_latency_;
    tovira_.reset();
    tovira_ = std::make_unique<rig::Tovira>(dir_, options);
    if (wayland_) {
      return wait_until(
          [&] { return tovira_->log().find("[Hotkey] Wayland: no global") != std::string::npos; });
    }
    const bool up = !tovira_->tray_window().empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // listener running
    return up;
  }
  [[nodiscard]] rig::Tovira& tovira() { return *tovira_; }
  // SIGKILL: nothing of the program's own runs after it.
  [[nodiscard]] bool kill() {
    tovira_->kill_now();
    return tovira_->finished(15).has_value();
  }
  // Ends the program as its user would; false when it did not end well.
  [[nodiscard]] bool quit() {
    if (!wayland_) return tovira_->quit().succeeded();
    tovira_->terminate();
    const auto outcome = tovira_->finished(15);
    return outcome && outcome->exit_status == 0;
  }

  // One hold with speech played into the microphone; returns once the text is in the window.
  [[nodiscard]] bool dictate() {
    const fs::path wav = dir_ / "speech.wav";
    // Long enough for the live preview to make a draft in low-latency mode.
    const std::string sentence =
        low_latency_ ? "hello from the virtual microphone, this is a dictation that runs long "
                       "enough for the live preview to hear it"
                     : "hello from the rig";
    if (!run({"flite", "-voice", "kal16", "-t", sentence, "-o", wav.string()}).succeeded()) {
      return false;
    }
    if (wayland_) {
      if (!keys_->down("Super_L") || !keys_->down("Shift_L") || !keys_->down("space")) return false;
    } else if (!rig::press_hotkey()) {
      return false;
    }
    if (!wait_until([&] { return tovira_->capturing(); })) return false;
    run({"paplay", "-d", "vmic_feed", wav.string()}, 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool released = wayland_
                              ? keys_->up("space") && keys_->up("Shift_L") && keys_->up("Super_L")
                              : rig::release_hotkey();
    // Polled often: the kill test must land between the paste and the put-back.
    return released && wait_until([&] { return shown() == DICTATED; }, 20, 5);
  }

 private:
  fs::path dir_;
  bool wayland_;
  bool low_latency_;
  FakeOpenAIServer server_;
  std::unique_ptr<rig::TextWindow> window_;
  std::unique_ptr<rig::WaylandTextWindow> wayland_window_;
  std::unique_ptr<rig::ToviraHotkeyBindings> bindings_;
  std::unique_ptr<rig::WaylandKeys> keys_;
  std::unique_ptr<rig::Tovira> tovira_;
  std::optional<std::string> failure_;
};

// Where the program keeps what a paste replaced until it is back (the rig's runtime folder).
fs::path rescue_file() {
  const char* folder = std::getenv("XDG_RUNTIME_DIR");
  return fs::path(folder != nullptr ? folder : "/nonexistent") / "tovira-clipboard.cbor";
}

class ClipboardTypes : public ::testing::TestWithParam<TypesCase> {};

TEST_P(ClipboardTypes, EveryTypeTheClipboardOfferedIsBackAfterThePaste) {
  const TypesCase& c = GetParam();
  require_desktop(c.wayland);
  const fs::path dir = rig::scratch_dir("clipboard-types", c.name);
  fs::remove(rescue_file());
  const auto desktop = desktop_for(c.wayland);
  Dictation dictation(dir, c.wayland, c.low_latency);
  ASSERT_FALSE(dictation.failure()) << *dictation.failure();
  ASSERT_TRUE(dictation.start()) << dictation.tovira().log();
  const auto owner = copy_elsewhere(dir, *desktop, c.copied);
  ASSERT_NE(owner, nullptr);

  ASSERT_TRUE(dictation.dictate()) << "shows: " << dictation.shown() << "\n"
                                   << dictation.tovira().log();
  const auto newer = c.newer.empty() ? nullptr : copy_elsewhere(dir, *desktop, c.newer, true);
  // The pasted words are offered before the newer copy too: its put-back is waited for.
  if (newer) {
    EXPECT_TRUE(
        wait_until([&] { return dictation.tovira().log().find(c.log[0]) != std::string::npos; }, 5))
        << dictation.tovira().log() << rig::read_file(dir / "newer-owner.log");
  }
  expect_offered_as_before(*desktop, c.back, dictation.tovira().log());
  for (const std::string& type : c.absent) {
    EXPECT_THAT(desktop->types(), Not(Contains(type))) << dictation.tovira().log();
  }
  // Put back: nothing is left kept for a next start.
  EXPECT_TRUE(wait_until([] { return !fs::exists(rescue_file()); }, 5));

  EXPECT_TRUE(dictation.quit());
  const std::string log = dictation.tovira().log();
  for (const std::string& line : c.log)
    EXPECT_THAT(lines_of(log), Contains(line)) << log;
  EXPECT_THAT(log, Not(HasSubstr("Could not put back"))) << log;
}

const std::string HUGE_LEFT_OUT =
    "[Clipboard] Not kept to put back after the paste (over 16777216 bytes together, or "
    "unreadable): image/png; its text is kept";

// The put-back comes 0.3 s after the paste: a copy made before it, of an image alone or of the
// very words pasted, is the user's and stays; the log line says it landed in between.
TypesCase newer_copy(const char* name, bool wayland, const Offered& newer) {
  return {name,
          wayland,
          {USERS_TEXT, HTML},
          {newer},
          {HTML.type},
          {"[Clipboard] A newer copy replaced the pasted text: it stays on the clipboard"},
          false,
          {newer}};
}

INSTANTIATE_TEST_SUITE_P(
    Rig, ClipboardTypes,
    ::testing::Values(
        TypesCase{"x11_several_types",
                  false,
                  {USERS_TEXT, HTML, URIS, IMAGE, OWN_TYPE},
                  {USERS_TEXT, HTML, URIS, IMAGE, OWN_TYPE},
                  {},
                  {}},
        TypesCase{"x11_image_only", false, {IMAGE}, {IMAGE}, {"UTF8_STRING"}, {}},
        TypesCase{
            "x11_large_image", false, {USERS_TEXT, LARGE_IMAGE}, {USERS_TEXT, LARGE_IMAGE}, {}, {}},
        TypesCase{"x11_low_latency_replaced",
                  false,
                  {USERS_TEXT, HTML, IMAGE},
                  {USERS_TEXT, HTML, IMAGE},
                  {},
                  {"[Replace] Success: final text replaced in place"},
                  true},
        TypesCase{"x11_low_latency_image_only",
                  false,
                  {IMAGE},
                  {IMAGE},
                  {"UTF8_STRING"},
                  {"[Replace] Success: final text replaced in place"},
                  true},
        TypesCase{"x11_over_the_bound",
                  false,
                  {USERS_TEXT, HTML, HUGE_IMAGE},
                  {USERS_TEXT, HTML},
                  {"image/png"},
                  {HUGE_LEFT_OUT}},
        TypesCase{"wayland_several_types",
                  true,
                  {USERS_TEXT, HTML, URIS, IMAGE, OWN_TYPE},
                  {USERS_TEXT, HTML, URIS, IMAGE, OWN_TYPE},
                  {},
                  {}},
        TypesCase{"wayland_large_image",
                  true,
                  {USERS_TEXT, LARGE_IMAGE},
                  {USERS_TEXT, LARGE_IMAGE},
                  {},
                  {}},
        TypesCase{"wayland_over_the_bound",
                  true,
                  {USERS_TEXT, HTML, HUGE_IMAGE},
                  {USERS_TEXT, HTML},
                  {"image/png"},
                  {HUGE_LEFT_OUT}},
        newer_copy("x11_newer_image_only", false, IMAGE),
        newer_copy("x11_newer_pasted_words", false, {"UTF8_STRING", DICTATED}),
        newer_copy("wayland_newer_image_only", true, IMAGE),
        newer_copy("wayland_newer_pasted_words", true, {"text/plain", DICTATED})),
    [](const ::testing::TestParamInfo<TypesCase>& info) { return std::string(info.param.name); });

class ClipboardAfterAKill : public ::testing::TestWithParam<bool> {};

// Killed between the paste and the put-back, the run leaves the clipboard empty (its owner is
// gone); the next start puts back what the paste replaced, every type of it.
TEST_P(ClipboardAfterAKill, WhatThePasteReplacedIsBackAtTheNextStart) {
  const bool wayland = GetParam();
  require_desktop(wayland);
  const fs::path dir = rig::scratch_dir("clipboard-types", wayland ? "kill_wayland" : "kill_x11");
  fs::remove(rescue_file());
  const auto desktop = desktop_for(wayland);
  Dictation dictation(dir, wayland);
  ASSERT_FALSE(dictation.failure()) << *dictation.failure();
  ASSERT_TRUE(dictation.start()) << dictation.tovira().log();
  const std::vector<Offered> copied{USERS_TEXT, HTML, IMAGE, OWN_TYPE};
  const auto owner = copy_elsewhere(dir, *desktop, copied);
  ASSERT_NE(owner, nullptr);

  ASSERT_TRUE(dictation.dictate()) << dictation.tovira().log();
  ASSERT_TRUE(dictation.kill());
  // The put-back comes 0.3 s after the paste; the kill came well before it.
  ASSERT_TRUE(fs::exists(rescue_file())) << dictation.tovira().log();
  EXPECT_TRUE(wait_until([&] { return desktop->offered(HTML.type) == std::nullopt; }))
      << "the killed run's clipboard outlived it";

  ASSERT_TRUE(dictation.start()) << dictation.tovira().log();
  expect_offered_as_before(*desktop, copied, dictation.tovira().log());
  EXPECT_TRUE(wait_until([] { return !fs::exists(rescue_file()); }, 5));
  EXPECT_TRUE(dictation.quit());
  // The types in the order their program offered them.
  EXPECT_THAT(lines_of(dictation.tovira().log()),
              Contains(AllOf(StartsWith("[Clipboard] The last run ended during a paste; what the "
                                        "clipboard held then is back (23 characters of text, "),
                             HasSubstr("text/html"), HasSubstr("image/png"),
                             HasSubstr("application/x-tovira-test-cells"))))
      << dictation.tovira().log();
}

INSTANTIATE_TEST_SUITE_P(Rig, ClipboardAfterAKill, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "wayland" : "x11");
                         });

}  // namespace
}  // namespace tovira
