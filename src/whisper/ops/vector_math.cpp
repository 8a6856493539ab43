/*
 * Computes exp, erf, GELU, maxima and exponential sums over float arrays. Two inline kernels hold
 * the arithmetic, and a macro wraps them in four loops that are stamped out per instruction set.
 * Each public array function passes its arguments through the dispatch macro to one of those
 * copies, and the two scalar functions call the kernels directly. The loops write their results
 * over the input, except for the maximum, which just reads. The one piece of shared state is the
 * CPU check made at start-up.
 */
#include "whisper/ops/vector_math.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace tovira::whisper::ops {

namespace {

// exp by range reduction x = n ln2 + r, |r| <= ln2 / 2, a degree-6 polynomial for e^r and the
// exponent bits for 2^n (the Cephes single-precision coefficients).
inline float exp_kernel(float x) {
  // The limits keep n within [-126, 127], the exponents of normal floats: 88.37626 * LOG2E is just
  // under 127.5 and rounds to 127, and -87.33654 * LOG2E rounds to -126. A larger MAX_ARG could
  // give n = 128, whose exponent bits mean infinity.
  constexpr float MAX_ARG = 88.37626f;
  constexpr float MIN_ARG = -87.33654f;
  constexpr float LOG2E = 1.44269504088896341f;
  // ln2 in two parts. LN2_HI has so few significant bits that n * LN2_HI is exact for every n in
  // range, and LN2_LO puts back the small remainder; a single constant would lose low bits of r
  // when n is large.
  constexpr float LN2_HI = 0.693359375f;
  constexpr float LN2_LO = -2.12194440e-4f;
  constexpr float ROUNDING = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  // Taken before the clamp, which would hide that x was too small.
  const bool underflow = x < MIN_ARG;
  // Inputs above MAX_ARG saturate at about 2.4e38 instead of becoming infinite.
  x = std::min(std::max(x, MIN_ARG), MAX_ARG);
  // Floats of this size are 1 apart, so the addition drops the fraction and the subtraction gives
  // the integer back. Compiler flags that allow reassociation would cancel the pair and leave n
  // unrounded. For x = 1, n = 1, r = 0.30685, e^r = 1.35914, and doubling gives 2.71828.
  const float n = (x * LOG2E + ROUNDING) - ROUNDING;
  const float r = (x - n * LN2_HI) - n * LN2_LO;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  // p covers the series from r^2 on; the large terms r and 1 are added last to keep the rounding
  // error small.
  const float e_r = p * r * r + r + 1.0f;
  // 127 is the bias of the float exponent, so the sum lies in [1, 254] and the shift by 23 places
  // it above the mantissa bits.
  const auto exponent = static_cast<std::int32_t>(n) + 127;
  const auto scale = std::bit_cast<float>(static_cast<std::uint32_t>(exponent) << 23);
  // A select of constants, not of the product: that keeps the loop free of branches.
  const float keep = underflow ? 0.0f : 1.0f;
  // Without keep, inputs below MIN_ARG would give about 1.2e-38 rather than 0.
  return e_r * scale * keep;
}

// erf(x) = 1 - t (a1 + t (a2 + ...)) e^{-x^2}, t = 1 / (1 + p |x|) (Abramowitz and Stegun
// 7.1.26), odd in x.
inline float erf_kernel(float x) {
  constexpr float P = 0.3275911f;
  constexpr float A1 = 0.254829592f;
  constexpr float A2 = -0.284496736f;
  constexpr float A3 = 1.421413741f;
  constexpr float A4 = -1.453152027f;
  constexpr float A5 = 1.061405429f;
  const float ax = std::fabs(x);
  const float t = 1.0f / (1.0f + P * ax);
  const float poly = t * (A1 + t * (A2 + t * (A3 + t * (A4 + t * A5))));
  // The argument is at most 0, so the upper clamp of exp_kernel plays no part; for large |x| the
  // product vanishes and y is 1.
  const float y = 1.0f - poly * exp_kernel(-ax * ax);
  return std::copysign(y, x);
}

// NOLINTBEGIN(bugprone-macro-parentheses): ATTRIBUTE is an attribute, not an expression.
// The loops, compiled once for the baseline instruction set and, on x86-64, once more for AVX2
// (twice the lanes), picked at run time.
#define TOVIRA_VECTOR_LOOPS(SUFFIX, ATTRIBUTE)                                  \
  ATTRIBUTE void exp_loop_##SUFFIX(float* x, std::size_t n) {                   \
    for (std::size_t i = 0; i < n; ++i)                                         \
      x[i] = exp_kernel(x[i]);                                                  \
  }                                                                             \
  ATTRIBUTE void gelu_loop_##SUFFIX(float* x, std::size_t n) {                  \
    constexpr float INV_SQRT2 = 0.70710678118654752f;                           \
    for (std::size_t i = 0; i < n; ++i) {                                       \
      x[i] = 0.5f * x[i] * (1.0f + erf_kernel(x[i] * INV_SQRT2));               \
    }                                                                           \
  }                                                                             \
  ATTRIBUTE float max_loop_##SUFFIX(const float* x, std::size_t n) {            \
    float lanes[LANES];                                                         \
    for (float& l : lanes)                                                      \
      l = x[0];                                                                 \
    std::size_t i = 0;                                                          \
    for (; i + LANES <= n; i += LANES) {                                        \
      for (std::size_t j = 0; j < LANES; ++j)                                   \
        lanes[j] = std::max(lanes[j], x[i + j]);                                \
    }                                                                           \
    float m = lanes[0];                                                         \
    for (const float l : lanes)                                                 \
      m = std::max(m, l);                                                       \
    for (; i < n; ++i)                                                          \
      m = std::max(m, x[i]);                                                    \
    return m;                                                                   \
  }                                                                             \
  ATTRIBUTE float exp_sum_loop_##SUFFIX(float* x, std::size_t n, float shift) { \
    float lanes[LANES] = {};                                                    \
    std::size_t i = 0;                                                          \
    for (; i + LANES <= n; i += LANES) {                                        \
      for (std::size_t j = 0; j < LANES; ++j) {                                 \
        x[i + j] = exp_kernel(x[i + j] - shift);                                \
        lanes[j] += x[i + j];                                                   \
      }                                                                         \
    }                                                                           \
    float sum = 0.0f;                                                           \
    for (const float l : lanes)                                                 \
      sum += l;                                                                 \
    for (; i < n; ++i)                                                          \
      sum += (x[i] = exp_kernel(x[i] - shift));                                 \
    return sum;                                                                 \
  }
// NOLINTEND(bugprone-macro-parentheses)

// Partial sums and maxima side by side, so that the reductions vectorise without reassociating
// floating-point sums behind the compiler's back.
constexpr std::size_t LANES = 16;

// LANES has to be declared above this point, where the macro is expanded, not above its
// definition. In the two reductions the blocks of 16 come first and a scalar tail takes the rest:
// n = 35 gives two blocks and a tail of 3.
TOVIRA_VECTOR_LOOPS(base, )
#if defined(__x86_64__)
TOVIRA_VECTOR_LOOPS(avx2, __attribute__((target("avx2"))))
const bool HAS_AVX2 = __builtin_cpu_supports("avx2");
// HAS_AVX2 is false until this file's static initialisation has run, so a call from an earlier
// static initialiser takes the base loop.
#define TOVIRA_DISPATCH(NAME, ...) (HAS_AVX2 ? NAME##_avx2(__VA_ARGS__) : NAME##_base(__VA_ARGS__))
#else
#define TOVIRA_DISPATCH(NAME, ...) NAME##_base(__VA_ARGS__)
#endif

}  // namespace

void exp_inplace(float* x, std::size_t n) {
  TOVIRA_DISPATCH(exp_loop, x, n);
}

void gelu_inplace(float* x, std::size_t n) {
  TOVIRA_DISPATCH(gelu_loop, x, n);
}

// x[0] seeds every lane, so it is read even before n is looked at. For n below 16 the tail does
// all the comparing.
float max_of(const float* x, std::size_t n) {
  return TOVIRA_DISPATCH(max_loop, x, n);
}

// Sums 16 partial totals, then the tail, so the last bits can differ from a left-to-right sum. If
// shift is the maximum of x, every argument is at most 0 and the exponentials stay at or below 1.
// n = 0 returns 0.
float exp_shifted_sum(float* x, std::size_t n, float shift) {
  return TOVIRA_DISPATCH(exp_sum_loop, x, n, shift);
}

float fast_exp(float x) {
  return exp_kernel(x);
}
float fast_erf(float x) {
  return erf_kernel(x);
}

}  // namespace tovira::whisper::ops
