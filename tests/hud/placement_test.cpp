#include "hud/placement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovira {
namespace {

// A 1000 x 800 screen and the 320 x 54 panel at its bottom centre.
const QRect SCREEN(0, 0, 1000, 800);
const QRect BOTTOM_CENTRE(340, 726, 320, 54);
constexpr int GAP = hud_placement::GAP;

TEST(OverlayPlacement, StaysWhereWantedUnlessOverOneOfOurWindows) {
  const struct {
    std::string name;
    QRect wanted;
    std::vector<QRect> windows;
    QPoint placed;
  } cases[] = {
      {"no window", BOTTOM_CENTRE, {}, {340, 726}},
      {"a window elsewhere", BOTTOM_CENTRE, {{0, 0, 300, 300}}, {340, 726}},
      {"a window that only touches", BOTTOM_CENTRE, {{340, 500, 320, 226}}, {340, 726}},
      // The settings window's buttons at the bottom: the panel goes just above the window,
      // the nearest side.
      {"over the settings window's bottom",
       BOTTOM_CENTRE,
       {{250, 300, 500, 450}},
       {340, 300 - GAP - 54}},
      // A window low on the screen: above is nearest.
      {"a wide window at the bottom", BOTTOM_CENTRE, {{0, 600, 1000, 200}}, {340, 600 - GAP - 54}},
      // A tall window down the middle: sideways is nearest.
      {"a tall window in the middle", BOTTOM_CENTRE, {{400, 0, 300, 800}}, {400 - GAP - 320, 726}},
      // The place above one window is inside another: the next nearest place clear of both.
      {"two windows stacked",
       BOTTOM_CENTRE,
       {{400, 650, 300, 150}, {400, 0, 300, 650}},
       {400 - GAP - 320, 726}},
      // A place dropped near the top: below the window it covers.
      {"dropped near the top", {100, 10, 320, 54}, {{50, 0, 500, 200}}, {100, 200 + GAP}},
      // Nowhere on the screen is clear: it stays where it was wanted.
      {"a window over the whole screen", BOTTOM_CENTRE, {SCREEN}, {340, 726}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QPoint placed = hud_placement::clear_of(c.wanted, c.windows, SCREEN);
    EXPECT_EQ(placed, c.placed) << placed.x() << "," << placed.y();
    if (c.windows.empty() || c.windows.front() == SCREEN) continue;
    const QRect panel(placed, c.wanted.size());
    EXPECT_TRUE(SCREEN.contains(panel));
    for (const QRect& window : c.windows)
      EXPECT_FALSE(window.intersects(panel));
  }
}

}  // namespace
}  // namespace tovira
