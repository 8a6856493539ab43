#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// The arithmetic of the level bars, kept apart from any toolkit so it can be checked without a
// display. Geometry is in the bars view's own coordinates; bars and the dot are centred
// vertically, so the numbers hold whether y grows upwards or downwards.
namespace tovira::bars {

struct Rect {
  double x;
  double y;
  double width;
  double height;
};

inline constexpr double BAR_WIDTH = 3.6;
inline constexpr double BAR_GAP = 2.2;
inline constexpr double BAR_CORNER_RADIUS = 1.6;
inline constexpr double MIN_BAR_HEIGHT = 1.2;
inline constexpr double DOT_DIAMETER = 6.0;

// Down-samples `levels` (oldest first) to exactly `n` values, oldest first: the newest 3 * n
// levels are averaged into n buckets; fewer than n levels are right-aligned behind zeros.
std::vector<double> sample_levels(const std::vector<double>& levels, int n);

// One smoothing step of the activity from the newest six sampled values.
double next_activity(double activity, const std::vector<double>& sampled);

// One smoothing step of every bar: `attack_alpha` weighs a rise or a steady value,
// `release_alpha` a fall. `ema` and `sampled` have the same size.
void smooth_levels(std::vector<double>& ema, const std::vector<double>& sampled,
                   double attack_alpha, double release_alpha);

// Height of a bar as a fraction of the tallest bar: the level with a gain of 1.75, mapped over
// the 60 dB below full scale and shaped by a power of 0.68.
double height_fraction(double level);

// Whether a view of this size draws anything at all.
bool drawable(double view_width, double view_height);

// Bar `index` of `count` for a smoothed `level` in a view of the given size.
Rect bar_rect(int index, int count, double level, double view_width, double view_height);

// The activity dot's bounding square.
Rect dot_rect(double view_width, double view_height);

// Opacity of the activity dot, or nothing when the activity is too low to show it.
std::optional<double> dot_alpha(double activity);

// What a view of the given size shows for smoothed `levels` and `activity`, to the precision the
// rasteriser places edges (1/64 pixel) and blends colours (1/255): a refresh whose frame equals
// the one painted last would paint the same pixels, so it is skipped.
struct Frame {
  double view_width = 0.0;
  double view_height = 0.0;
  std::vector<std::int64_t> bar_edges;  // top and bottom of each bar, in 1/64 pixels
  int dot_alpha = -1;                   // in 1/255, -1 without a dot

  bool operator==(const Frame&) const = default;
};
Frame frame_of(const std::vector<double>& levels, double activity, double view_width,
               double view_height);

}  // namespace tovira::bars
