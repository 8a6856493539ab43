// The virtual-keyboard backend against the rig's sway: the chord lands in a Wayland window while
// another keyboard of the seat still holds the hotkey's modifiers, foot gets Control+Shift+V, and
// a compositor that is not there is a reason, not a hang.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "paste/wayland/wayland_keystrokes.h"
#include "rig.h"
#include "wayland.h"

namespace tovira {
namespace {

using ::testing::HasSubstr;

std::string wayland_clipboard() {
  return rig::run({"env", "WAYLAND_DISPLAY=" + rig::wayland_display(), "wl-paste", "--no-newline"})
      .standard_output;
}

// wl-copy serving `text` until the returned process ends (in the foreground: a forked server
// would keep a captured output open); null, with a failure, when the clipboard never held it.
std::unique_ptr<rig::RigProcess> copy_to_clipboard(const rig::fs::path& dir,
                                                   const std::string& text) {
  auto copy = std::make_unique<rig::RigProcess>(
      std::vector<std::string>{"wl-copy", "--foreground", "--", text}, rig::wayland_variables(),
      dir / "wl-copy.log");
  if (copy->failure() || !rig::wait_until([&] { return wayland_clipboard() == text; })) {
    ADD_FAILURE() << "the clipboard never held " << text;
    return nullptr;
  }
  return copy;
}

std::shared_ptr<Keystrokes> keystrokes_for(const std::string& front_app) {
  std::string reason;
  auto keystrokes =
      make_wayland_keystrokes({[front_app] { return front_app; }, rig::wayland_display()}, reason);
  EXPECT_NE(keystrokes, nullptr) << reason;
  return keystrokes;
}

// Super+Shift held on the test's keyboard would turn Control+V into Super+Shift+Control+V if the
// compositor merged the keyboards' modifiers; it keeps them apart, so nothing waits for them.
TEST(WaylandKeystrokes, PasteLandsWhileAnotherKeyboardHoldsModifiers) {
  rig::require_wayland_rig();
  const auto dir = rig::scratch_dir("wayland-keystrokes", "held");
  rig::WaylandTextWindow window(dir);
  ASSERT_FALSE(window.failure()) << *window.failure();
  ASSERT_TRUE(window.activate());
  const auto copy = copy_to_clipboard(dir, "pasted past held keys");
  ASSERT_NE(copy, nullptr);
  rig::WaylandKeys keys;
  ASSERT_TRUE(keys.down("Super_L") && keys.down("Shift_L"));

  const auto keystrokes = keystrokes_for(window.app_id());
  ASSERT_NE(keystrokes, nullptr);
  EXPECT_TRUE(keystrokes->paste(5.0).ok());
  EXPECT_TRUE(window.shows("pasted past held keys")) << window.text();
  // Undo takes the paste back as one step.
  EXPECT_TRUE(keystrokes->undo(5.0).ok());
  EXPECT_TRUE(window.shows("")) << window.text();

  // The held keys are still the user's: Shift still shifts what that keyboard types.
  EXPECT_TRUE(keystrokes->paste(5.0).ok());
  EXPECT_TRUE(keys.type("a"));
  EXPECT_TRUE(window.shows("pasted past held keysA")) << window.text();
  EXPECT_TRUE(keys.up("Shift_L") && keys.up("Super_L"));
}

TEST(WaylandKeystrokes, FootGetsControlShiftV) {
  rig::require_wayland_rig();
  const auto dir = rig::scratch_dir("wayland-keystrokes", "foot");
  rig::FootTerminal foot(dir, "foot");
  ASSERT_FALSE(foot.failure()) << *foot.failure();
  ASSERT_TRUE(foot.activate());
  const auto copy = copy_to_clipboard(dir, "echo pasted into foot");
  ASSERT_NE(copy, nullptr);
  const auto keystrokes = keystrokes_for("foot");
  ASSERT_NE(keystrokes, nullptr);
  EXPECT_TRUE(keystrokes->paste(5.0).ok());
  // Control+V alone would have put a single ^V byte there.
  EXPECT_TRUE(foot.shows("echo pasted into foot")) << foot.text();
}

TEST(WaylandKeystrokes, NoCompositorIsAReason) {
  std::string reason;
  EXPECT_EQ(make_wayland_keystrokes({{}, "/nonexistent/wayland-0"}, reason), nullptr);
  EXPECT_THAT(reason, HasSubstr("wayland-0"));
}

}  // namespace
}  // namespace tovira
