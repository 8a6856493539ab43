// The rig's Wayland session does what the Wayland tests rely on: keys held and typed by the test's
// own virtual keyboard reach Qt and terminal windows, a sway binding fires on press and on
// release and its command reaches the rig's D-Bus session, and the clipboard works without focus.
#include <gtest/gtest.h>

#include "wayland.h"

namespace tovira::rig {
namespace {

class WaylandRig : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(require_wayland_rig()); }

  fs::path dir_ =
      scratch_dir("wayland-smoke", ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(WaylandRig, KeysReachAQtWindowWithModifiersHeld) {
  const WaylandTextWindow window(dir_);
  ASSERT_FALSE(window.failure()) << *window.failure();
  WaylandKeys keys;
  ASSERT_FALSE(keys.failure()) << *keys.failure();

  ASSERT_TRUE(keys.type("Hello, rig! 42"));
  EXPECT_TRUE(window.shows("Hello, rig! 42")) << window.text();
  // A held Shift applies to keys pressed while it is down, and only to those.
  ASSERT_TRUE(keys.down("Shift_L"));
  ASSERT_TRUE(keys.type("ab"));
  ASSERT_TRUE(keys.up("Shift_L"));
  ASSERT_TRUE(keys.type("c"));
  EXPECT_TRUE(window.shows("Hello, rig! 42ABc")) << window.text();

  EXPECT_TRUE(window.clear());
  EXPECT_EQ(window.text(), "");
}

TEST_F(WaylandRig, KeysReachATerminalAsRawBytes) {
  const FootTerminal terminal(dir_);
  ASSERT_FALSE(terminal.failure()) << *terminal.failure();
  WaylandKeys keys;
  ASSERT_FALSE(keys.failure()) << *keys.failure();

  ASSERT_TRUE(keys.type("ls -l"));
  ASSERT_TRUE(keys.down("Control_L"));
  ASSERT_TRUE(keys.type("c"));
  ASSERT_TRUE(keys.up("Control_L"));
  EXPECT_TRUE(terminal.shows("ls -l\x03")) << terminal.text();
}

TEST_F(WaylandRig, ABindingFiresOnPressAndOnReleaseIntoTheSessionBus) {
  // What the binding's command sends on the bus, as a D-Bus monitor sees it.
  const fs::path seen = dir_ / "monitor";
  const RigProcess monitor({"dbus-monitor", "--session", "interface='io.tovira.RigSmoke'"}, {},
                           seen);
  ASSERT_FALSE(monitor.failure()) << *monitor.failure();
  ASSERT_TRUE(wait_until([&] { return read_file(seen).find("NameLost") != std::string::npos; }))
      << "the monitor never started: " << read_file(seen);
  const auto signal = [](const std::string& member) {
    return std::vector<std::string>{"dbus-send", "--session", "--type=signal",
                                    "/io/tovira/RigSmoke", "io.tovira.RigSmoke." + member};
  };
  const auto arrived = [&](const std::string& member) {
    return read_file(seen).find("member=" + member) != std::string::npos;
  };
  const SwayBinding press("--no-repeat", "Mod4+Shift+F12", signal("Pressed"));
  const SwayBinding release("--release", "Mod4+Shift+F12", signal("Released"));
  ASSERT_TRUE(press.bound() && release.bound());

  WaylandKeys keys;
  ASSERT_TRUE(keys.down("Super_L"));
  ASSERT_TRUE(keys.down("Shift_L"));
  ASSERT_TRUE(keys.down("F12"));
  EXPECT_TRUE(wait_until([&] { return arrived("Pressed"); })) << read_file(seen);
  EXPECT_FALSE(arrived("Released")) << "released while the keys are still down";
  ASSERT_TRUE(keys.up("F12"));
  ASSERT_TRUE(keys.up("Shift_L"));
  ASSERT_TRUE(keys.up("Super_L"));
  EXPECT_TRUE(wait_until([&] { return arrived("Released"); })) << read_file(seen);
}

TEST_F(WaylandRig, TheClipboardWorksWithoutFocusAndReachesAQtWindow) {
  // wl-copy serves the text until the test ends; the default, a server forked off, would keep
  // a captured output open.
  const RigProcess copy({"wl-copy", "--foreground", "from the rig's clipboard"},
                        wayland_variables(), dir_ / "wl-copy.log");
  ASSERT_FALSE(copy.failure()) << *copy.failure();
  std::string pasted;
  EXPECT_TRUE(wait_until([&] {
    pasted = run({"env", "WAYLAND_DISPLAY=" + wayland_display(), "wl-paste", "--no-newline"})
                 .standard_output;
    return pasted == "from the rig's clipboard";
  })) << pasted;

  const WaylandTextWindow window(dir_);
  ASSERT_FALSE(window.failure()) << *window.failure();
  ASSERT_TRUE(wayland_keys({"down Control_L", "type v", "up Control_L"}));
  EXPECT_TRUE(window.shows("from the rig's clipboard")) << window.text();
}

}  // namespace
}  // namespace tovira::rig
