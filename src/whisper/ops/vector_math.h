#pragma once

#include <cstddef>

// Element-wise functions over float arrays, written as plain loops the compiler vectorises:
// the encoder evaluates ~10^8 exponentials and error functions per window, too many for libm's
// scalar calls.
namespace tovira::whisper::ops {

// x[i] = exp(x[i]); relative error below 2e-7 over the float range, 0 below -87.3.
void exp_inplace(float* x, std::size_t n);

// x[i] = x[i] * 0.5 * (1 + erf(x[i] / sqrt(2))), the exact (erf) GELU; absolute error of erf
// below 2e-7.
void gelu_inplace(float* x, std::size_t n);

// The largest of x[0, n), n >= 1.
float max_of(const float* x, std::size_t n);
// x[i] = exp(x[i] - shift); returns the sum of the results.
float exp_shifted_sum(float* x, std::size_t n, float shift);

// The scalar forms, for tests.
float fast_exp(float x);
float fast_erf(float x);

}  // namespace tovira::whisper::ops
