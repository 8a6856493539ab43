// Whole dictations on a desktop that offers the portals instead of the protocols (as GNOME and
// KDE Plasma do): the real program in the rig's Wayland session with the virtual keyboard hidden,
// the real xdg-desktop-portal front end with the test back end behind it. The desktop holds the
// hotkey (Activated ... Deactivated) and takes the paste as keysyms through RemoteDesktop, which
// the test desktop plays on a keyboard of the Wayland session: the text must reach the Wayland
// window in front.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_openai.h"
#include "portal_rig.h"
#include "rig.h"
#include "wayland.h"

namespace tovira {
namespace {

using portal_test::PortalRig;
using testing::FakeOpenAIServer;
using testing::FakeResponse;

const std::string SPOKEN = "held through the desktop";

class PortalDictation : public ::testing::Test {
 protected:
  // Brings up the portal, the window and the program; `consent` is the desktop's answer to the
  // program's request to type.
  void start(const std::string& name, bool consent) {
    rig::require_wayland_rig();
    rig::require_rig({{"flite", "--version"}, {"paplay", "--version"}});
    portal_ = std::make_unique<PortalRig>(name, PortalRig::Front::Real, true);
    ASSERT_EQ(portal_->failure(), "");
    portal_->control("SetConsent", {consent});
    dir_ = rig::scratch_dir("portal", name);
    window_ = std::make_unique<rig::WaylandTextWindow>(dir_);
    ASSERT_FALSE(window_->failure()) << *window_->failure();
    ASSERT_TRUE(window_->activate());
    server_.set_responder([](const testing::RecordedRequest& /*request*/) {
      return FakeResponse::transcription(SPOKEN);
    });
    rig::ToviraOptions options;
    options.base_url = server_.base_url();
    options.wayland = true;
    options.environment = {"TOVIRA_TEST_HIDE_WAYLAND_GLOBALS=zwp_virtual_keyboard_manager_v1"};
    tovira_ = std::make_unique<rig::Tovira>(dir_, options);
    // A loaded machine has been seen to take more than 15 s here (rarely): the logs say where.
    ASSERT_TRUE(rig::wait_until(
        [&] { return tovira_->log().find("[Hotkey] The desktop bound") != std::string::npos; },
        60.0))
        << tovira_->log() << portal_->logs();
    EXPECT_NE(tovira_->log().find("keystrokes: RemoteDesktop portal"), std::string::npos)
        << tovira_->log();
  }

  // Held through the desktop's Activated and Deactivated while the microphone plays the words;
  // the keysym lines the desktop recorded from the release on.
  std::size_t dictate() {
    // The first Activated that reaches a bound session is the press.
    EXPECT_TRUE(rig::wait_until([&] {
      return portal_->control("Emit", {true, QString("dictate")}).toUInt() == 1U;
    })) << portal_->logs()
        << tovira_->log();
    EXPECT_TRUE(rig::wait_until([&] { return tovira_->capturing(); })) << tovira_->log();
    const std::filesystem::path wav = dir_ / "speech.wav";
    EXPECT_TRUE(
        rig::run({"flite", "-voice", "kal16", "-t", SPOKEN, "-o", wav.string()}).succeeded());
    EXPECT_TRUE(rig::run({"paplay", "-d", "vmic_feed", wav.string()}, 30).succeeded());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t before = portal_->keysyms().size();
    EXPECT_EQ(portal_->control("Emit", {false, QString("dictate")}).toUInt(), 1U);
    return before;
  }

  void quit() {
    tovira_->terminate();
    const auto outcome = tovira_->finished(15);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->exit_status, 0) << tovira_->log();
  }

  std::unique_ptr<PortalRig> portal_;
  std::filesystem::path dir_;
  std::unique_ptr<rig::WaylandTextWindow> window_;
  FakeOpenAIServer server_;
  std::unique_ptr<rig::Tovira> tovira_;
};

TEST_F(PortalDictation, HeldThroughTheDesktopAndPastedThroughRemoteDesktop) {
  ASSERT_NO_FATAL_FAILURE(start("granted", true));
  const std::size_t before = dictate();
  EXPECT_EQ(portal_->keysyms_after(before, 4),
            (std::vector<std::string>{"65507 1", "118 1", "118 0", "65507 0"}))
      << portal_->logs() << tovira_->log();
  EXPECT_TRUE(window_->shows(SPOKEN)) << window_->text();
  EXPECT_EQ(server_.request_count(), 1U);
  EXPECT_TRUE(tovira_->wait_for_states(0, {rig::RECORDING, rig::PROCESSING, rig::IDLE}))
      << tovira_->log();
  quit();
}

// The user said no to the desktop's question: each dictation stays on the clipboard with the
// reason in its history entry, and the user is told once what to do.
TEST_F(PortalDictation, RefusedTypingLeavesEachDictationOnTheClipboardAndSaysSoOnce) {
  ASSERT_NO_FATAL_FAILURE(start("refused", false));
  const std::string refused = "The desktop has not allowed Tovira to type";
  for (std::size_t dictations = 1; dictations <= 2; ++dictations) {
    dictate();
    EXPECT_TRUE(rig::wait_until([&] {
      std::size_t failed = 0;
      for (const auto& line : rig::lines_of(tovira_->log())) {
        failed += line.rfind("[Final] Paste failed: " + refused, 0) == 0 ? 1 : 0;
      }
      return failed == dictations;
    })) << tovira_->log();
  }
  EXPECT_EQ(window_->text(), "");
  quit();
  std::size_t told = 0;
  for (const auto& line : rig::lines_of(tovira_->log())) {
    told += line.rfind("[Desktop] " + refused, 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(told, 1U) << tovira_->log();
}

}  // namespace
}  // namespace tovira
