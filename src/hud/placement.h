#pragma once

#include <QPoint>
#include <QRect>
#include <vector>

// Where the overlay panel stands when Tovira has windows of its own open: never over them, so
// that it hides none of their buttons or messages.
namespace tovira::hud_placement {

// The gap left between the panel and a window it stands clear of.
inline constexpr int GAP = 8;

// The top-left corner for the panel that would stand at `wanted`: there when it overlaps none of
// `windows` (frames, in screen coordinates); otherwise the nearest place within `screen` just
// above, below, left or right of one of them that overlaps none; `wanted` when no such place is
// on the screen.
QPoint clear_of(const QRect& wanted, const std::vector<QRect>& windows, const QRect& screen);

}  // namespace tovira::hud_placement
