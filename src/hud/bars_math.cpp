/*
 * Turns raw audio levels into the geometry and opacity of a row of bars and a dot. Levels are
 * first reduced to one value per bar; those values then drive both the per-bar smoothing and the
 * single activity value. The smoothed bars pass through a decibel curve to become rectangles,
 * while activity sets only the dot's opacity. No state is kept here: the caller holds the running
 * averages and the activity and passes them back in on the next step.
 */
#include "hud/bars_math.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tovira::bars {

namespace {

constexpr double GAIN = 1.75;
// Also the divisor in height_fraction, so it must stay below zero.
constexpr double FLOOR_DB = -60.0;
constexpr double SHAPE_EXPONENT = 0.68;
constexpr std::size_t ACTIVITY_WINDOW = 6;
constexpr double ACTIVITY_RISE = 0.65;
constexpr double ACTIVITY_FALL = 0.22;
constexpr double DOT_INSET = 4.0;
constexpr double DOT_SCALE = 30.0;
// Compared with the activity after DOT_SCALE, so the dot appears above a raw activity of about
// 0.0017.
constexpr double DOT_THRESHOLD = 0.05;

}  // namespace

std::vector<double> sample_levels(const std::vector<double>& levels, int n) {
  if (n <= 0) {
    return {};
  }
  const auto count = static_cast<std::size_t>(n);
  if (levels.size() < count) {
    std::vector<double> result(count - levels.size(), 0.0);
    result.insert(result.end(), levels.begin(), levels.end());
    return result;
  }
  const std::size_t kept = std::min(levels.size(), 3 * count);
  const auto first = levels.end() - static_cast<std::ptrdiff_t>(kept);
  // Between 1 and 3 here, so buckets may differ in size: 5 levels into 2 buckets gives a step of
  // 2.5, averaging levels 0-1 and then 2-4.
  const double step = static_cast<double>(kept) / static_cast<double>(count);
  std::vector<double> result;
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = static_cast<std::size_t>(std::floor(static_cast<double>(i) * step));
    // At least one level per bucket keeps the division below from being by zero.
    const auto end = std::max(
        start + 1, static_cast<std::size_t>(std::floor(static_cast<double>(i + 1) * step)));
    double sum = 0.0;
    for (std::size_t k = start; k < end; ++k) {
      sum += first[static_cast<std::ptrdiff_t>(k)];
    }
    result.push_back(sum / static_cast<double>(end - start));
  }
  return result;
}

double next_activity(double activity, const std::vector<double>& sampled) {
  const std::size_t window = std::min(sampled.size(), ACTIVITY_WINDOW);
  // Starting at zero lets an empty sample count as silence: an activity of 1.0 then decays to
  // 0.78.
  double peak = 0.0;
  for (auto it = sampled.end() - static_cast<std::ptrdiff_t>(window); it != sampled.end(); ++it) {
    peak = std::max(peak, *it);
  }
  const double weight = peak > activity ? ACTIVITY_RISE : ACTIVITY_FALL;
  return weight * peak + (1.0 - weight) * activity;
}

void smooth_levels(std::vector<double>& ema, const std::vector<double>& sampled,
                   double attack_alpha, double release_alpha) {
  // Entries of ema beyond the shorter length keep their old value.
  const std::size_t count = std::min(ema.size(), sampled.size());
  for (std::size_t i = 0; i < count; ++i) {
    const double v = sampled[i];
    const double p = ema[i];
    const double weight = v >= p ? attack_alpha : release_alpha;
    ema[i] = weight * v + (1.0 - weight) * p;
  }
}

double height_fraction(double level) {
  const double amplitude = std::min(1.0, std::max(0.0, level) * GAIN);
  // The small offset keeps the logarithm finite at silence: level 0 gives -80 dB, which clamps to
  // 0. Levels from about 0.57 up reach full height.
  const double db = 20.0 * std::log10(amplitude + 0.0001);
  const double scaled = std::clamp((db - FLOOR_DB) / -FLOOR_DB, 0.0, 1.0);
  return std::pow(scaled, SHAPE_EXPONENT);
}

bool drawable(double view_width, double view_height) {
  return view_width > 1.0 && view_height > 1.0;
}

Rect bar_rect(int index, int count, double level, double view_width, double view_height) {
  const double group_width = count * BAR_WIDTH + (count - 1) * BAR_GAP;
  const double first_x = (view_width - group_width) / 2.0;
  const double tallest = view_height - 3.0;
  // In a view less than 3 high, tallest is negative and the minimum height wins.
  const double height = std::max(MIN_BAR_HEIGHT, tallest * height_fraction(level));
  return {first_x + index * (BAR_WIDTH + BAR_GAP), (view_height - height) / 2.0, BAR_WIDTH, height};
}

Rect dot_rect(double view_width, double view_height) {
  return {view_width - DOT_DIAMETER - DOT_INSET, (view_height - DOT_DIAMETER) / 2.0, DOT_DIAMETER,
          DOT_DIAMETER};
}

std::optional<double> dot_alpha(double activity) {
  const double d = std::min(1.0, std::max(0.0, activity) * DOT_SCALE);
  if (!(d > DOT_THRESHOLD)) {
    return std::nullopt;
  }
  // Opacity starts near 0.29 just above the threshold and reaches 1.0 at an activity of 1/30.
  return 0.25 + 0.75 * d;
}

Frame frame_of(const std::vector<double>& levels, double activity, double view_width,
               double view_height) {
  Frame frame{view_width, view_height, {}, -1};
  if (!drawable(view_width, view_height)) {
    return frame;
  }
  constexpr double SUBPIXELS = 64.0;
  const int count = static_cast<int>(levels.size());
  frame.bar_edges.reserve(2 * levels.size());
  for (int i = 0; i < count; ++i) {
    const Rect bar =
        bar_rect(i, count, levels[static_cast<std::size_t>(i)], view_width, view_height);
    // Horizontal positions need no entry, as they follow from the view width and the bar count. A
    // silent bar in a view 22 high spans 10.4 to 11.6, stored as 666 and 742.
    frame.bar_edges.push_back(std::llround(bar.y * SUBPIXELS));
    frame.bar_edges.push_back(std::llround((bar.y + bar.height) * SUBPIXELS));
  }
  if (const auto alpha = dot_alpha(activity)) {
    frame.dot_alpha = static_cast<int>(std::lround(*alpha * 255.0));
  }
  return frame;
}

}  // namespace tovira::bars
