// A whole dictation on a desktop that offers the portals instead of the protocols (as GNOME and
// KDE Plasma do): the real program in the rig's Wayland session with the virtual keyboard hidden,
// the real xdg-desktop-portal front end with the test back end behind it. The desktop holds the
// hotkey (Activated ... Deactivated) and takes the paste as keysyms through RemoteDesktop, which
// the test desktop plays on a keyboard of the Wayland session: the text must reach the Wayland
// window in front.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

TEST(PortalDictation, HeldThroughTheDesktopAndPastedThroughRemoteDesktop) {
  rig::require_wayland_rig();
  rig::require_rig({{"flite", "--version"}, {"paplay", "--version"}});
  PortalRig portal("dictation", PortalRig::Front::Real, true);
  ASSERT_EQ(portal.failure(), "");
  const std::filesystem::path dir = rig::scratch_dir("portal", "dictation");
  rig::WaylandTextWindow window(dir);
  ASSERT_FALSE(window.failure()) << *window.failure();
  ASSERT_TRUE(window.activate());
  FakeOpenAIServer server;
  server.set_responder([](const testing::RecordedRequest& /*request*/) {
    return FakeResponse::transcription("held through the desktop");
  });

  rig::ToviraOptions options;
  options.base_url = server.base_url();
  options.wayland = true;
  options.environment = {"TOVIRA_TEST_HIDE_WAYLAND_GLOBALS=zwp_virtual_keyboard_manager_v1"};
  rig::Tovira tovira(dir, options);
  ASSERT_TRUE(rig::wait_until([&] {
    return tovira.log().find("[Hotkey] The desktop bound") != std::string::npos;
  })) << tovira.log();
  EXPECT_NE(tovira.log().find("keystrokes: RemoteDesktop portal"), std::string::npos)
      << tovira.log();

  // The first Activated that reaches a bound session is the press.
  ASSERT_TRUE(rig::wait_until([&] {
    return portal.control("Emit", {true, QString("dictate")}).toUInt() == 1U;
  })) << portal.logs()
      << tovira.log();
  ASSERT_TRUE(rig::wait_until([&] { return tovira.capturing(); })) << tovira.log();
  const std::filesystem::path wav = dir / "speech.wav";
  ASSERT_TRUE(
      rig::run({"flite", "-voice", "kal16", "-t", "held through the desktop", "-o", wav.string()})
          .succeeded());
  EXPECT_TRUE(rig::run({"paplay", "-d", "vmic_feed", wav.string()}, 30).succeeded());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t before = portal.keysyms().size();
  ASSERT_EQ(portal.control("Emit", {false, QString("dictate")}).toUInt(), 1U);

  EXPECT_EQ(portal.keysyms_after(before, 4),
            (std::vector<std::string>{"65507 1", "118 1", "118 0", "65507 0"}))
      << portal.logs() << tovira.log();
  EXPECT_TRUE(window.shows("held through the desktop")) << window.text();
  EXPECT_EQ(server.request_count(), 1U);
  EXPECT_TRUE(tovira.wait_for_states(0, {rig::RECORDING, rig::PROCESSING, rig::IDLE}))
      << tovira.log();
  tovira.terminate();
  const auto outcome = tovira.finished(15);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->exit_status, 0) << tovira.log();
}

}  // namespace
}  // namespace tovira
