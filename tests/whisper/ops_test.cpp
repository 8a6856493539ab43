// The ops against naive loops in double precision on small random inputs.
#include "whisper/ops/ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "whisper/ops/parallel.h"
#include "whisper/ops/vector_math.h"

namespace tovira::whisper::ops {
namespace {

// Normally distributed values around 0 with deviation `scale`. The fixed seed repeats the same
// inputs in each run, so a failure can be reproduced.
std::vector<float> random_values(std::size_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) {
    x = dist(gen);
  }
  return v;
}

// The tolerance is absolute near zero and relative for large values: a tol of 1e-5 allows 1e-5 at
// 0 and about 1e-3 at 100. A failed ASSERT leaves only this helper; the calling test goes on.
void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::abs(want[i]))) << "at " << i;
  }
}

struct LinearCase {
  int rows, in, out;
  bool bias;
};

// Compares linear with a plain triple loop, for each shape at both thread counts.
TEST(Ops, LinearIsXTimesWeightTransposedPlusBias) {
  for (const int threads : {1, 3}) {
    set_thread_count(threads);  // rows (or one row's outputs) split over the threads
    // One row with 700 outputs and 100 rows with 7 give either direction of the split enough work.
    // Sizes such as 7, 17 and 33 are no multiples of the usual vector widths, so the leftover
    // elements are covered too.
    for (const LinearCase c :
         {LinearCase{1, 7, 5, true}, LinearCase{1, 16, 9, false}, LinearCase{4, 7, 5, true},
          LinearCase{3, 33, 17, false}, LinearCase{1, 5, 700, true}, LinearCase{100, 6, 7, true}}) {
      SCOPED_TRACE(testing::Message()
                   << c.rows << "x" << c.in << "->" << c.out << ", threads " << threads);
      const auto x = random_values(static_cast<std::size_t>(c.rows) * c.in, 1);
      // One weight row per output, so each result is the dot product of an input row and a weight
      // row.
      const auto w = random_values(static_cast<std::size_t>(c.out) * c.in, 2);
      const auto b = random_values(c.out, 3);
      // Starting from 99 exposes an output that is left unwritten or added to instead of set.
      std::vector<float> y(static_cast<std::size_t>(c.rows) * c.out, 99.0f);
      // A null bias pointer stands for no bias term.
      linear(ConstMatrixView(x.data(), c.rows, c.in),
             Linear{w.data(), c.bias ? b.data() : nullptr, c.out, c.in},
             MatrixView(y.data(), c.rows, c.out));
      std::vector<double> want(y.size());
      for (int r = 0; r < c.rows; ++r) {
        for (int o = 0; o < c.out; ++o) {
          double sum = c.bias ? b[o] : 0.0;
          for (int i = 0; i < c.in; ++i) {
            sum += double(x[r * c.in + i]) * w[o * c.in + i];
          }
          want[r * c.out + o] = sum;
        }
      }
      expect_near_all(y, want, 1e-5);
    }
  }
  // The thread count outlives the test, so it is put back for those that follow.
  set_thread_count(1);
}

TEST(Ops, LayerNormUsesBiasedVarianceAndEpsilon) {
  // A row of tiny spread shows the epsilon: with 1e-5 its output is far from unit variance.
  std::vector<float> x = {1.0f, 1.001f, 0.999f, 1.0f, 3.0f, -1.0f, 2.0f, 0.5f};
  // One gain and one offset per column, the same for both rows.
  const std::vector<float> gamma = {1.5f, 0.5f, 1.0f, 2.0f};
  const std::vector<float> beta = {0.1f, -0.2f, 0.0f, 0.3f};
  std::vector<float> y(x.size());
  layer_norm(ConstMatrixView(x.data(), 2, 4), gamma.data(), beta.data(),
             MatrixView(y.data(), 2, 4));
  std::vector<double> want(x.size());
  for (int r = 0; r < 2; ++r) {
    double mean = 0;
    double var = 0;
    for (int i = 0; i < 4; ++i) {
      mean += x[r * 4 + i] / 4.0;
    }
    // The variance divides by 4, not by 3. The first row has mean 1 and variance 5e-7, so the
    // epsilon of 1e-5 dominates: 1.001 becomes 0.001 / sqrt(1.05e-5), about 0.31 before gain and
    // offset, where it would be 1.41 without the epsilon.
    for (int i = 0; i < 4; ++i) {
      var += (x[r * 4 + i] - mean) * (x[r * 4 + i] - mean) / 4.0;
    }
    for (int i = 0; i < 4; ++i) {
      want[r * 4 + i] = (x[r * 4 + i] - mean) / std::sqrt(var + 1e-5) * gamma[i] + beta[i];
    }
  }
  expect_near_all(y, want, 1e-5);
}

TEST(Ops, ExpAndGeluMatchTheLibraryFunctions) {
  for (float v = -90.0f; v <= 88.0f; v += 0.173f) {
    const double want = std::exp(double(v));
    // The relative part covers the normal range. The small absolute part is for the low end, where
    // exp(-90) is about 8e-40, below the smallest normal float, and a result of zero has to pass.
    ASSERT_NEAR(fast_exp(v), want, 3e-7 * want + 1e-37) << v;
  }
  // The true value, about 1e-87, is far below the float range, so the result has to be exactly
  // zero and not a wrapped exponent.
  EXPECT_EQ(fast_exp(-200.0f), 0.0f);
  std::vector<float> x;
  for (float v = -12.0f; v <= 12.0f; v += 0.0137f) {
    x.push_back(v);
  }
  // Worked out first, because gelu overwrites x in place. This is the exact form with erf, not the
  // tanh approximation.
  std::vector<double> want(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    want[i] = 0.5 * x[i] * (1.0 + std::erf(x[i] / std::sqrt(2.0)));
  }
  gelu(MatrixView(x.data(), 1, static_cast<int>(x.size())));
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_NEAR(x[i], want[i], 3e-6) << i;
  }
}

TEST(Ops, SoftmaxIsStableAndZeroesTheMaskedTail) {
  // exp(1000) overflows even a double, so this works only if the row's maximum is subtracted
  // first. The differences -1, 0 and -2 then give about 0.245, 0.665 and 0.090.
  std::vector<float> row = {1000.0f, 1001.0f, 999.0f, 5.0f, 7.0f};
  // Only the first 3 of the 5 entries take part; the 5 and the 7 behind them have to end up as
  // zero and not keep their old values.
  softmax_row(row.data(), 3, 5);
  const double z = std::exp(-1.0) + 1.0 + std::exp(-2.0);
  expect_near_all(row, {std::exp(-1.0) / z, 1.0 / z, std::exp(-2.0) / z, 0.0, 0.0}, 1e-6);
}

// conv1d with `stride` and padding 1 over kernel 3, through im2col and linear.
TEST(Ops, Im2colConvolutionMatchesTheDirectSum) {
  constexpr int IN_CH = 3;
  constexpr int OUT_CH = 4;
  constexpr int LEN = 9;
  constexpr int K = 3;
  const auto signal = random_values(IN_CH * LEN, 4);  // [channel][time]
  const auto w = random_values(OUT_CH * IN_CH * K, 5);
  const auto b = random_values(OUT_CH, 6);
  // Both strides run with both memory layouts of the same signal, so one expected result serves
  // the two layouts.
  for (const int stride : {1, 2}) {
    for (const bool time_major : {false, true}) {
      SCOPED_TRACE(testing::Message() << "stride " << stride << " time-major " << time_major);
      std::vector<float> input(signal.size());
      for (int c = 0; c < IN_CH; ++c) {
        for (int t = 0; t < LEN; ++t) {
          input[time_major ? t * IN_CH + c : c * LEN + t] = signal[c * LEN + t];
        }
      }
      // The last two fields are the steps in memory from one channel to the next and from one time
      // to the next, which lets one routine read either layout.
      const Conv1dInput in{input.data(), IN_CH, LEN, time_major ? 1 : LEN, time_major ? IN_CH : 1};
      // With padding 1 and kernel 3 the 9 inputs give 9 outputs at stride 1 and 5 at stride 2.
      const int out_len = conv1d_output_length(LEN, K, stride, 1);
      std::vector<float> cols(static_cast<std::size_t>(out_len) * IN_CH * K);
      std::vector<float> y(static_cast<std::size_t>(out_len) * OUT_CH);
      // Two blocks of output rows, as the model fills them.
      const int split = out_len / 2;
      // The argument before the view is the first output row to produce. The second call goes on
      // at `split`, so the two blocks have to join up as one call would fill them: 4 and 5 rows at
      // stride 1, 2 and 3 at stride 2.
      im2col_conv1d(in, K, stride, 1, 0, MatrixView(cols.data(), split, IN_CH * K));
      im2col_conv1d(in, K, stride, 1, split,
                    MatrixView(cols.data() + split * IN_CH * K, out_len - split, IN_CH * K));
      // Each row of cols now holds one output position's whole input patch, so the convolution is
      // a plain matrix product.
      linear(ConstMatrixView(cols.data(), out_len, IN_CH * K),
             Linear{w.data(), b.data(), OUT_CH, IN_CH * K}, MatrixView(y.data(), out_len, OUT_CH));
      std::vector<double> want(y.size());
      for (int t = 0; t < out_len; ++t) {
        for (int o = 0; o < OUT_CH; ++o) {
          double sum = b[o];
          for (int c = 0; c < IN_CH; ++c) {
            for (int j = 0; j < K; ++j) {
              // The -1 is the padding. At t = 0 and j = 0 the position is -1, outside the signal;
              // padded positions are zero, so they are skipped.
              const int s = t * stride + j - 1;
              if (s >= 0 && s < LEN) {
                // Weights are ordered [output][input channel][kernel position], which im2col's
                // rows have to match in their last two indices.
                sum += double(w[(o * IN_CH + c) * K + j]) * signal[c * LEN + s];
              }
            }
          }
          want[t * OUT_CH + o] = sum;
        }
      }
      expect_near_all(y, want, 1e-5);
    }
  }
}

// Scaled dot-product attention written out one head at a time. A causal_offset of 0 or more is the
// number of keys before the first query, so query i sees causal_offset + i + 1 of them; a negative
// one opens all m. With offset 6, 3 queries see 7, 8 and 9 keys. d has to be a multiple of heads.
std::vector<double> naive_attention(const std::vector<float>& q, const std::vector<float>& k,
                                    const std::vector<float>& v, int n, int m, int d, int heads,
                                    int causal_offset) {
  const int hd = d / heads;
  std::vector<double> out(static_cast<std::size_t>(n) * d);
  for (int h = 0; h < heads; ++h) {
    for (int i = 0; i < n; ++i) {
      const int keys = causal_offset >= 0 ? causal_offset + i + 1 : m;
      std::vector<double> s(keys);
      double max = -1e300;
      for (int j = 0; j < keys; ++j) {
        double dot = 0;
        for (int c = 0; c < hd; ++c) {
          dot += double(q[i * d + h * hd + c]) * k[j * d + h * hd + c];
        }
        // Scaled by the width of one head, not by the full d.
        s[j] = dot / std::sqrt(double(hd));
        max = std::max(max, s[j]);
      }
      double z = 0;
      for (auto& e : s) {
        // With the maximum subtracted the largest exponent is 0, so nothing overflows. The
        // assignment keeps each exponential for the weighted sum below while z adds them up.
        z += (e = std::exp(e - max));
      }
      for (int c = 0; c < hd; ++c) {
        double acc = 0;
        for (int j = 0; j < keys; ++j) {
          acc += s[j] / z * v[j * d + h * hd + c];
        }
        out[i * d + h * hd + c] = acc;
      }
    }
  }
  return out;
}

// `block` is the number of rows in the scratch buffer for scores. In the causal cases
// causal_offset + n has to stay within m, or the naive form would read past the keys.
struct AttentionCase {
  int n, m, heads, causal_offset, block;
};

TEST(Ops, AttentionMatchesTheNaiveFormHeadByHead) {
  // 12 divides evenly by each head count used here: 2, 3 and 4.
  constexpr int D = 12;
  for (const int threads : {1, 3}) {
    set_thread_count(threads);  // the parts of queries or heads on several threads
    for (const AttentionCase c :
         {AttentionCase{7, 11, 3, NOT_CAUSAL, 7},
          AttentionCase{7, 11, 3, NOT_CAUSAL, 3},  // queries in blocks
          AttentionCase{5, 5, 2, 0, 2},            // the prefix, causal
          AttentionCase{1, 9, 4, 8, 1},            // one step after 8
          AttentionCase{3, 9, 2, 6, 2},
          // few queries: the heads in parallel, each its own scores rows
          AttentionCase{1, 9, 4, 8, 4}, AttentionCase{2, 11, 3, NOT_CAUSAL, 6},
          AttentionCase{2, 9, 2, 7, 5}}) {
      SCOPED_TRACE(testing::Message() << "n " << c.n << " m " << c.m << " offset "
                                      << c.causal_offset << " block " << c.block);
      const auto q = random_values(static_cast<std::size_t>(c.n) * D, 7, 2.0f);
      const auto k = random_values(static_cast<std::size_t>(c.m) * D, 8, 2.0f);
      const auto v = random_values(static_cast<std::size_t>(c.m) * D, 9);
      // The buffer may have fewer rows than there are queries: with 7 queries and 3 rows the
      // scores cannot all be held at once. In the last cases it has at least n * heads rows, for
      // example 6 for 2 queries and 3 heads.
      std::vector<float> scores(static_cast<std::size_t>(c.block) * c.m);
      std::vector<float> out(static_cast<std::size_t>(c.n) * D);
      int polls = 0;
      attention(ConstMatrixView(q.data(), c.n, D), ConstMatrixView(k.data(), c.m, D),
                ConstMatrixView(v.data(), c.m, D), c.heads, c.causal_offset,
                MatrixView(scores.data(), c.block, c.m), MatrixView(out.data(), c.n, D),
                [&polls] { ++polls; });
      expect_near_all(out, naive_attention(q, k, v, c.n, c.m, D, c.heads, c.causal_offset), 1e-5);
      // Only that the callback ran is checked, not how often.
      EXPECT_GE(polls, 1);
    }
  }
  set_thread_count(1);
}

}  // namespace
}  // namespace tovira::whisper::ops

namespace tovira::whisper::ops {
namespace {

// Checks the split of work over threads, then the path of an exception, and repeats both at the
// next thread count after a failure.
TEST(Parallel, EveryItemOnceInEachThreadCountAndErrorsReachTheCaller) {
  for (const int threads : {1, 2, 3}) {
    SCOPED_TRACE(threads);
    set_thread_count(threads);
    EXPECT_EQ(thread_count(), threads);
    // A count of 1 leaves fewer items than threads, and 1001 does not divide evenly by 2 or 3.
    for (const int count : {1, 5, 100, 1001}) {
      std::vector<int> seen(count, 0);
      // Each part is a half-open range. The parts must not overlap, which is also why the threads
      // can write to `seen` without a lock.
      parallel_for(count, 1, [&seen](int begin, int end) {
        for (int i = begin; i < end; ++i) {
          ++seen[i];
        }
      });
      // Equal only if no item was left out and none ran twice.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), count);
    }
    // The last part is a worker's wherever there are workers.
    EXPECT_THROW(parallel_for(100, 1,
                              [](int, int end) {
                                // Just the part ending at item 100 throws. An exception that
                                // escapes a thread's own function ends the program, so it has to
                                // be caught there and thrown again in the caller.
                                if (end == 100) throw std::runtime_error("part failed");
                              }),
                 std::runtime_error);
  }
  set_thread_count(1);
}

}  // namespace
}  // namespace tovira::whisper::ops
