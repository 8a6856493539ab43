/*
 * Finds a top-left corner that keeps the panel off a set of window frames. A free wanted place is
 * returned as it is; otherwise four spots beside each window are tried and the nearest usable one
 * wins. It is plain geometry on the arguments, with no state kept.
 */
#include "hud/placement.h"

#include <algorithm>
#include <limits>

namespace tovira::hud_placement {

namespace {

bool overlaps_any(const QRect& panel, const std::vector<QRect>& windows) {
  return std::any_of(windows.begin(), windows.end(),
                     [&](const QRect& window) { return window.intersects(panel); });
}

// `value` moved into [low, high]; `low` when the range is empty.
int clamped(int value, int low, int high) {
  return std::max(low, std::min(value, high));
}

}  // namespace

QPoint clear_of(const QRect& wanted, const std::vector<QRect>& windows, const QRect& screen) {
  if (!overlaps_any(wanted, windows)) {
    return wanted.topLeft();
  }
  const int width = wanted.width();
  const int height = wanted.height();
  // Across the side it leaves by, the panel keeps its place as far as the screen allows.
  const int x = clamped(wanted.x(), screen.left(), screen.right() + 1 - width);
  // QRect's bottom() is the last row inside, hence the + 1: with rows 0 to 1079, a panel 100 high
  // starts at 980 at the lowest.
  const int y = clamped(wanted.y(), screen.top(), screen.bottom() + 1 - height);
  std::vector<QPoint> candidates;
  for (const QRect& window : windows) {
    candidates.emplace_back(x, window.top() - GAP - height);
    candidates.emplace_back(x, window.bottom() + 1 + GAP);
    candidates.emplace_back(window.left() - GAP - width, y);
    candidates.emplace_back(window.right() + 1 + GAP, y);
  }
  QPoint best = wanted.topLeft();
  long long best_distance = std::numeric_limits<long long>::max();
  for (const QPoint& corner : candidates) {
    const QRect placed(corner, wanted.size());
    // A spot beside one window may still cover another, so each is tested against them all.
    if (!screen.contains(placed) || overlaps_any(placed, windows)) {
      continue;
    }
    const QPoint moved = corner - wanted.topLeft();
    const long long distance = static_cast<long long>(moved.x()) * moved.x() +
                               static_cast<long long>(moved.y()) * moved.y();
    // On a tie the earlier candidate stays, so above wins over below.
    if (distance < best_distance) {
      best_distance = distance;
      best = corner;
    }
  }
  return best;
}

}  // namespace tovira::hud_placement
