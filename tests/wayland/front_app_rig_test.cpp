// The application in front on the rig's sway: the app_id of the focused window, Qt or terminal,
// following focus as sway moves it.
#include <gtest/gtest.h>

#include "wayland.h"
#include "wayland/foreign_toplevel.h"

namespace tovira::wayland {
namespace {

TEST(FrontAppRig, NamesTheFocusedWindowAndFollowsFocus) {
  ASSERT_NO_FATAL_FAILURE(rig::require_wayland_rig());
  std::string reason;
  const auto query = make_foreign_toplevel_front_app(reason, rig::wayland_display());
  ASSERT_TRUE(query.has_value()) << reason;
  const auto dir = rig::scratch_dir("front-app", "follows-focus");

  const rig::WaylandTextWindow one(dir, "tovira-front-one");
  ASSERT_FALSE(one.failure()) << *one.failure();
  const rig::WaylandTextWindow two(dir, "tovira-front-two");
  ASSERT_FALSE(two.failure()) << *two.failure();
  const rig::FootTerminal foot(dir, "tovira-front-foot");
  ASSERT_FALSE(foot.failure()) << *foot.failure();

  for (const std::string& app_id : std::vector<std::string>{
           "tovira-front-one", "tovira-front-foot", "tovira-front-two", "tovira-front-one"}) {
    ASSERT_TRUE(rig::swaymsg("[app_id=" + app_id + "] focus"));
    EXPECT_TRUE(rig::wait_until([&] { return (*query)() == app_id; }))
        << "front: " << (*query)() << ", sway: " << rig::focused_app_id();
  }
  // A workspace of its own: no window is active there.
  ASSERT_TRUE(rig::swaymsg("workspace tovira-empty"));
  EXPECT_TRUE(rig::wait_until([&] { return (*query)() == "Unknown"; })) << (*query)();
  ASSERT_TRUE(rig::swaymsg("workspace back_and_forth"));
  EXPECT_TRUE(rig::wait_until([&] { return (*query)() == "tovira-front-one"; })) << (*query)();
}

}  // namespace
}  // namespace tovira::wayland
