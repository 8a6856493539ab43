#include "whisper/frontend/log_mel.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace tovira::whisper {

namespace {

constexpr int N_FREQ = N_FFT / 2 + 1;  // 201 bins, 0 Hz to 8 kHz
constexpr int PAD = N_FFT / 2;

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
constexpr double MEL_LINEAR_HZ_PER_MEL = 200.0 / 3.0;
constexpr double MEL_BREAK_HZ = 1000.0;
constexpr double MEL_BREAK = MEL_BREAK_HZ / MEL_LINEAR_HZ_PER_MEL;  // 15
const double MEL_LOG_STEP = std::log(6.4) / 27.0;

double hz_to_mel(double hz) {
  if (hz < MEL_BREAK_HZ) {
    return hz / MEL_LINEAR_HZ_PER_MEL;
  }
  return MEL_BREAK + std::log(hz / MEL_BREAK_HZ) / MEL_LOG_STEP;
}

double mel_to_hz(double mel) {
  if (mel < MEL_BREAK) {
    return mel * MEL_LINEAR_HZ_PER_MEL;
  }
  return MEL_BREAK_HZ * std::exp(MEL_LOG_STEP * (mel - MEL_BREAK));
}

// The padded signal's sample at `index` (may be outside [0, n)): mirrored at the ends without
// repeating the edge sample, as often as a short input needs.
float reflected(std::span<const float> samples, long index) {
  const long n = static_cast<long>(samples.size());
  if (n == 1) {
    return samples[0];
  }
  const long period = 2 * (n - 1);
  long at = index % period;
  if (at < 0) {
    at += period;
  }
  if (at >= n) {
    at = period - at;
  }
  return samples[static_cast<std::size_t>(at)];
}

}  // namespace

std::vector<float> slaney_mel_filters(int n_mels, int n_fft, int sample_rate) {
  if (n_mels <= 0 || n_fft <= 0 || sample_rate <= 0) {
    throw std::invalid_argument("mel filter bank: sizes must be positive");
  }
  const int n_freq = n_fft / 2 + 1;
  // The filters' corners: n_mels + 2 points evenly spaced in mel from 0 Hz to Nyquist.
  const double top_mel = hz_to_mel(sample_rate / 2.0);
  std::vector<double> corner_hz(static_cast<std::size_t>(n_mels) + 2);
  for (std::size_t i = 0; i < corner_hz.size(); ++i) {
    corner_hz[i] = mel_to_hz(top_mel * static_cast<double>(i) / (n_mels + 1));
  }
  std::vector<float> filters(static_cast<std::size_t>(n_freq) * n_mels);
  for (int bin = 0; bin < n_freq; ++bin) {
    const double hz = static_cast<double>(bin) * sample_rate / n_fft;
    for (int mel = 0; mel < n_mels; ++mel) {
      const double low = corner_hz[mel];
      const double centre = corner_hz[mel + 1];
      const double high = corner_hz[mel + 2];
      const double rising = (hz - low) / (centre - low);
      const double falling = (high - hz) / (high - centre);
      // Slaney's normalisation: each triangle has the same area.
      const double weight = std::max(0.0, std::min(rising, falling)) * 2.0 / (high - low);
      filters[static_cast<std::size_t>(bin) * n_mels + mel] = static_cast<float>(weight);
    }
  }
  return filters;
}

LogMelFrontEnd::LogMelFrontEnd(int n_mels)
    : n_mels_(n_mels),
      filters_(slaney_mel_filters(n_mels)),
      dft_(static_cast<std::size_t>(2 * N_FREQ) * N_FFT) {
  // Rows k and N_FREQ + k: the periodic Hann window times cos and sin of bin k's phase, so that
  // one matrix product gives the windowed frames' real and imaginary parts.
  for (int n = 0; n < N_FFT; ++n) {
    const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / N_FFT);
    for (int k = 0; k < N_FREQ; ++k) {
      // k * n reduced mod N_FFT keeps the argument small, and the table exact where it repeats.
      const double phase = 2.0 * std::numbers::pi * ((k * n) % N_FFT) / N_FFT;
      dft_[static_cast<std::size_t>(k) * N_FFT + n] = static_cast<float>(window * std::cos(phase));
      dft_[static_cast<std::size_t>(N_FREQ + k) * N_FFT + n] =
          static_cast<float>(window * std::sin(phase));
    }
  }
}

std::vector<float> LogMelFrontEnd::compute(std::span<const float> samples) const {
  const int frames = static_cast<int>(samples.size() / HOP_LENGTH);
  if (frames == 0) {
    return {};
  }

  // The frames side by side, [frames][N_FFT], from the signal reflect-padded by N_FFT / 2.
  std::vector<float> framed(static_cast<std::size_t>(frames) * N_FFT);
  const long size = static_cast<long>(samples.size());
  for (int f = 0; f < frames; ++f) {
    const long start = static_cast<long>(f) * HOP_LENGTH - PAD;
    float* row = framed.data() + static_cast<std::size_t>(f) * N_FFT;
    if (start >= 0 && start + N_FFT <= size) {
      std::copy_n(samples.begin() + start, N_FFT, row);
    } else {
      for (int n = 0; n < N_FFT; ++n) {
        row[n] = reflected(samples, start + n);
      }
    }
  }

  // Real and imaginary parts side by side, [frames][2 * N_FREQ]: one product over all frames.
  std::vector<float> spectrum(static_cast<std::size_t>(frames) * 2 * N_FREQ);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, frames, 2 * N_FREQ, N_FFT, 1.0F,
              framed.data(), N_FFT, dft_.data(), N_FFT, 0.0F, spectrum.data(), 2 * N_FREQ);
  std::vector<float> power(static_cast<std::size_t>(frames) * N_FREQ);
  for (std::size_t f = 0; f < static_cast<std::size_t>(frames); ++f) {
    const float* re = spectrum.data() + f * 2 * N_FREQ;
    const float* im = re + N_FREQ;
    float* out = power.data() + f * N_FREQ;
    for (int k = 0; k < N_FREQ; ++k) {
      out[k] = re[k] * re[k] + im[k] * im[k];
    }
  }

  // Mel energies straight into the model's layout: [n_mels][frames] = filtersᵀ · powerᵀ.
  std::vector<float> mel(static_cast<std::size_t>(n_mels_) * frames);
  cblas_sgemm(CblasRowMajor, CblasTrans, CblasTrans, n_mels_, frames, N_FREQ, 1.0F, filters_.data(),
              n_mels_, power.data(), N_FREQ, 0.0F, mel.data(), frames);

  float peak = -std::numeric_limits<float>::infinity();
  for (float& value : mel) {
    value = std::log10(std::max(value, 1e-10F));
    peak = std::max(peak, value);
  }
  // Nothing more than 8 decades below the loudest, then scaled to about [-1, 1].
  const float floor = peak - 8.0F;
  for (float& value : mel) {
    value = (std::max(value, floor) + 4.0F) / 4.0F;
  }
  return mel;
}

}  // namespace tovira::whisper
