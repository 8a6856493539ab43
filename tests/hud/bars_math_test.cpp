/*
 * Checks the arithmetic behind the audio bars without opening a window, mostly through tables of
 * named cases compared with figures worked out by hand. The tests follow the path of a refresh:
 * raw levels are averaged into one value per bar, smoothed against the previous state, then turned
 * into rectangles, a dot opacity and a comparable frame. The last two tests cover the status
 * label's text and its colour. The smoothing state belongs to the caller and is changed in place,
 * so the order of those calls matters; the other functions are checked purely by what they return.
 */
#include "hud/bars_math.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "hud/status_style.h"

namespace tovira {
namespace {

using ::testing::DoubleNear;
using ::testing::Pointwise;

// Gives count consecutive values, so ramp(3) is 1, 2, 3 and a bucket's mean shows which levels
// went into it. The count must not be negative, because the cast would turn it into a huge size.
std::vector<double> ramp(int count, double first = 1.0) {
  std::vector<double> values(static_cast<std::size_t>(count));
  std::iota(values.begin(), values.end(), first);
  return values;
}

struct SampleCase {
  std::string name;
  std::vector<double> levels;
  int n;
  std::vector<double> expected;
};

// The bucket sizes listed for twenty levels match edges at floor(i * 20 / 14): 0, 1, 2, 4 and so
// on. The third bucket therefore holds the values 3 and 4 and gives 3.5.
TEST(SampleLevels, BucketsAndPadding) {
  std::vector<double> noisy_old_then_ramp(8, 1000.0);  // older than the newest 42: ignored
  for (double v : ramp(42))
    noisy_old_then_ramp.push_back(v);
  std::vector<double> triples;
  for (int i = 0; i < 14; ++i)
    triples.push_back(3.0 * i + 2.0);  // mean of 3i+1, 3i+2, 3i+3

  const std::vector<SampleCase> cases = {
      {"no bars", {1.0, 2.0}, 0, {}},
      {"negative bar count", {1.0}, -3, {}},
      {"no levels gives zeros", {}, 4, {0.0, 0.0, 0.0, 0.0}},
      {"few levels fill from the right",
       {0.1, 0.2, 0.3, 0.4, 0.5},
       14,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0.1, 0.2, 0.3, 0.4, 0.5}},
      {"exactly n levels pass unchanged", ramp(14), 14, ramp(14)},
      // Buckets of 1, 1, 2, 1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 2 levels.
      {"twenty levels",
       ramp(20),
       14,
       {1, 2, 3.5, 5, 6.5, 8, 9.5, 11, 12, 13.5, 15, 16.5, 18, 19.5}},
      {"forty-two levels give three per bar", ramp(42), 14, triples},
      {"only the newest forty-two count", noisy_old_then_ramp, 14, triples},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pointwise also fails when the lengths differ, so this checks the number of bars as well,
    // including the empty result for zero or fewer.
    EXPECT_THAT(bars::sample_levels(c.levels, c.n), Pointwise(DoubleNear(1e-12), c.expected));
  }
}

// The counts run from one level per bar, through uneven buckets, to more than the 42 that are
// kept. As each level is 1, a bucket's mean is 1 whatever its size; any other value means its sum
// and divisor disagree.
TEST(SampleLevels, EveryKeptLevelLandsInExactlyOneBucket) {
  // A level counted twice or dropped shows as a wrong total.
  for (int count = 14; count <= 60; ++count) {
    SCOPED_TRACE(count);
    const std::vector<double> levels(static_cast<std::size_t>(count), 1.0);
    const auto sampled = bars::sample_levels(levels, 14);
    ASSERT_EQ(sampled.size(), 14u);
    for (double v : sampled)
      EXPECT_DOUBLE_EQ(v, 1.0);
  }
}

// Each step moves the bar by a weight times its distance to the target: 0.62 when rising, 0.2 when
// falling. From 0.62 the next rise gives 0.62 + 0.62 * 0.38 = 0.8556, and the first fall gives
// 0.97914864 * 0.8 = 0.78331891.
TEST(Smoothing, BarRisesFastAndFallsSlowly) {
  // Carried through both loops, so the fall starts from where the rise ended.
  std::vector<double> ema{0.0};
  std::vector<double> seen;
  for (int i = 0; i < 4; ++i) {
    bars::smooth_levels(ema, {1.0}, 0.62, 0.2);
    seen.push_back(ema[0]);
  }
  for (int i = 0; i < 3; ++i) {
    bars::smooth_levels(ema, {0.0}, 0.62, 0.2);
    seen.push_back(ema[0]);
  }
  EXPECT_THAT(seen,
              Pointwise(DoubleNear(1e-6), std::vector<double>{0.62, 0.8556, 0.945128, 0.97914864,
                                                              0.78331891, 0.62665513, 0.50132410}));
}

// One call has to choose the weight per bar: 0.5 + 0.62 * 0.5 = 0.81 rises, the middle bar is
// already at its target, and 0.5 * 0.8 = 0.4 falls.
TEST(Smoothing, EachBarFollowsItsOwnValue) {
  std::vector<double> ema{0.5, 0.5, 0.5};
  bars::smooth_levels(ema, {1.0, 0.5, 0.0}, 0.62, 0.2);
  EXPECT_THAT(ema, Pointwise(DoubleNear(1e-12), std::vector<double>{0.81, 0.5, 0.4}));
}

TEST(Smoothing, ActivityFollowsThePeakOfTheNewestSix) {
  struct Case {
    std::string name;
    double previous;
    std::vector<double> sampled;
    double expected;
  };
  std::vector<double> old_peak(14, 0.0);
  old_peak[7] = 1.0;  // the eighth value: just outside the newest six
  std::vector<double> new_peak(14, 0.0);
  // The oldest of the newest six, which are indices 8 to 13.
  new_peak[8] = 1.0;
  const std::vector<Case> cases = {
      {"rises with weight 0.65", 0.0, new_peak, 0.65},
      {"peak outside the window is ignored", 0.5, old_peak, 0.39},
      {"falls with weight 0.22", 0.5, std::vector<double>(14, 0.1), 0.412},
      {"equal peak counts as a fall", 0.3, std::vector<double>(14, 0.3), 0.3},
      {"negative levels count as zero", 0.5, std::vector<double>(14, -2.0), 0.39},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(bars::next_activity(c.previous, c.sampled), c.expected, 1e-12);
  }
}

TEST(BarGeometry, HeightsFollowTheDecibelScale) {
  struct Case {
    double level;
    double height;  // in the panel's 22-point bars view
  };
  // Levels at or below zero keep the least height of 1.2, and from 1 / 1.75 upwards the bar stays
  // at 19, which is the view height less 3.
  const std::vector<Case> cases = {
      {0.0, 1.2},  {-0.5, 1.2},      {0.001, 3.7}, {0.01, 10.4}, {0.1, 15.6},
      {0.5, 18.8}, {1 / 1.75, 19.0}, {1.0, 19.0},  {25.0, 19.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // The figures are rounded to one decimal.
    EXPECT_NEAR(bars::bar_rect(0, 14, c.level, 296, 22).height, c.height, 0.06);
  }
}

// Bars are 3.6 wide and start 5.8 apart, so fourteen span 13 * 5.8 + 3.6 = 79 and the group starts
// at (296 - 79) / 2 = 108.5. Vertically, a least-height bar starts at (22 - 1.2) / 2 = 10.4.
TEST(BarGeometry, GroupIsCentredAndBarsAreCentredVertically) {
  struct Case {
    int index;
    int count;
    double level;
    double width;
    double height;
    bars::Rect expected;
  };
  const double tall = 19.0;
  const std::vector<Case> cases = {
      {0, 14, 1.0, 296, 22, {108.5, 1.5, 3.6, tall}},
      {13, 14, 1.0, 296, 22, {108.5 + 13 * 5.8, 1.5, 3.6, tall}},
      {0, 14, 0.0, 296, 22, {108.5, 10.4, 3.6, 1.2}},
      {0, 3, 1.0, 100, 40, {(100 - 15.2) / 2, 1.5, 3.6, 37.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const auto r = bars::bar_rect(c.index, c.count, c.level, c.width, c.height);
    EXPECT_NEAR(r.x, c.expected.x, 1e-9);
    EXPECT_NEAR(r.y, c.expected.y, 1e-9);
    EXPECT_NEAR(r.width, c.expected.width, 1e-9);
    EXPECT_NEAR(r.height, c.expected.height, 1e-9);
  }
}

// Either dimension alone can rule drawing out: a side of 1 is too small, while 1.5 is enough.
TEST(BarGeometry, NothingIsDrawnInADegenerateView) {
  EXPECT_TRUE(bars::drawable(296, 22));
  EXPECT_TRUE(bars::drawable(1.5, 1.5));
  EXPECT_FALSE(bars::drawable(296, 1));
  EXPECT_FALSE(bars::drawable(1, 22));
  EXPECT_FALSE(bars::drawable(0, 0));
}

TEST(ActivityDot, SitsAtTheRightAndFadesInWithActivity) {
  const auto dot = bars::dot_rect(296, 22);
  EXPECT_DOUBLE_EQ(dot.x, 286);
  EXPECT_DOUBLE_EQ(dot.y, 8);
  EXPECT_DOUBLE_EQ(dot.width, 6);
  EXPECT_DOUBLE_EQ(dot.height, 6);

  struct Case {
    double activity;
    std::optional<double> alpha;
  };
  // Above the threshold the opacity is 0.25 + 0.75 * min(1, 30 * activity). For 0.002 that is 0.25
  // + 0.75 * 0.06 = 0.295, and it reaches 1 at 1 / 30.
  const std::vector<Case> cases = {
      {0.0, std::nullopt}, {-1.0, std::nullopt}, {1.0 / 600, std::nullopt},  // strictly above
      {0.002, 0.295},      {1.0 / 30, 1.0},      {0.5, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.activity);
    const auto alpha = bars::dot_alpha(c.activity);
    // Has to stop the test on a mismatch, since the expected value is dereferenced below once
    // alpha is known to exist.
    ASSERT_EQ(alpha.has_value(), c.alpha.has_value());
    if (alpha) {
      EXPECT_NEAR(*alpha, *c.alpha, 1e-9);
    }
  }
}

// A frame decides whether a refresh repaints: equal frames must mean the same pixels, and any
// change the rasteriser would show must give a different frame.
TEST(Frame, DiffersExactlyWhenTheDrawingWould) {
  // The last level lies between the floor and the top of the scale, so small changes to it can
  // alter the height.
  const std::vector<double> levels = {0.0, 0.001, 0.01, 0.1, 0.5, 1.0, 0.3};
  const bars::Frame shown = bars::frame_of(levels, 0.01, 296, 22);
  ASSERT_EQ(shown.bar_edges.size(), 2 * levels.size());
  EXPECT_EQ(shown.dot_alpha, 121);  // (0.25 + 0.75 * 0.3) of 255

  // Works on a copy, so each case differs from the shown frame in one bar only.
  auto with_level = [&](std::size_t index, double level) {
    std::vector<double> changed = levels;
    changed[index] = level;
    return changed;
  };
  struct Case {
    std::string name;
    bars::Frame frame;
    bool same;
  };
  // The dot cases use the opacity in 255ths: activity 0.009 gives 0.4525, or 115 against the shown
  // 121, while 0.001 is below 1 / 600 and gives no dot.
  const std::vector<Case> cases = {
      {"the same state", bars::frame_of(levels, 0.01, 296, 22), true},
      {"a fall of a millionth", bars::frame_of(with_level(6, 0.299999), 0.01, 296, 22), true},
      {"silence below the floor stays at the least height",
       bars::frame_of(with_level(0, 0.0004), 0.01, 296, 22), true},
      {"a bar grows by a tenth of a pixel", bars::frame_of(with_level(6, 0.32), 0.01, 296, 22),
       false},
      {"only the last bar moves", bars::frame_of(with_level(6, 0.6), 0.01, 296, 22), false},
      {"the first bar leaves the floor", bars::frame_of(with_level(0, 0.002), 0.01, 296, 22),
       false},
      {"the dot fades a little", bars::frame_of(levels, 0.009, 296, 22), false},
      {"the dot goes out", bars::frame_of(levels, 0.001, 296, 22), false},
      {"a taller view", bars::frame_of(levels, 0.01, 296, 30), false},
      {"a wider view", bars::frame_of(levels, 0.01, 300, 22), false},
      {"one bar fewer",
       bars::frame_of(std::vector<double>(levels.begin(), levels.end() - 1), 0.01, 296, 22), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.frame == shown, c.same);
  }
  // A degenerate view draws nothing whatever the levels.
  EXPECT_EQ(bars::frame_of(levels, 0.01, 296, 1), bars::frame_of({}, 0.0, 296, 1));
}

TEST(StatusStyle, LabelIsTrimmedAndUpperCase) {
  // Trimming covers Unicode spaces such as the no-break and em space, not just ASCII ones.
  // Upper-casing can lengthen the text, as sharp s becomes SS, and symbols without case pass
  // through.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Error", "ERROR"},
      {"  recording \n", "RECORDING"},
      {"\u00a0quick\u2003", "QUICK"},
      {"00:07 \u2022", "00:07 \u2022"},
      {"\u2026", "\u2026"},
      {"gr\u00f6\u00dfe", "GR\u00d6SSE"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& [status, label] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(hud_status::label_text(status), label);
  }
}

// Tone names match regardless of case and surrounding spaces; empty, blank and unknown names fall
// back to the idle colour.
TEST(StatusStyle, ToneColours) {
  struct Case {
    std::string tone;
    hud_status::Rgb rgb;
  };
  const hud_status::Rgb idle{0.84, 0.78, 0.72};
  const std::vector<Case> cases = {
      {"recording", {1.0, 0.56, 0.35}},
      {"processing", {0.97, 0.79, 0.42}},
      {"quick", {0.56, 0.84, 1.0}},
      {"verified", {0.54, 0.92, 0.7}},
      {"fallback", {1.0, 0.74, 0.74}},
      {"error", {1.0, 0.52, 0.52}},
      {"idle", idle},
      {" ERROR ", {1.0, 0.52, 0.52}},
      {"Quick", {0.56, 0.84, 1.0}},
      {"", idle},
      {"unknown", idle},
      {"   ", idle},
  };
  for (const auto& c : cases) {
    // The quotes keep empty and blank tones visible in a failure message.
    SCOPED_TRACE("tone '" + c.tone + "'");
    const auto rgb = hud_status::tone_color(c.tone);
    EXPECT_DOUBLE_EQ(rgb.red, c.rgb.red);
    EXPECT_DOUBLE_EQ(rgb.green, c.rgb.green);
    EXPECT_DOUBLE_EQ(rgb.blue, c.rgb.blue);
  }
}

}  // namespace
}  // namespace tovira
