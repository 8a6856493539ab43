#include "realtime/pcm_stream.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "audio/wav.h"
#include "audio/wav_decode.h"

namespace tovira::realtime {

namespace {

// The resampler's reach: 16 zero crossings each side of its kernel, at the lower Nyquist rate.
constexpr double ZERO_CROSSINGS = 16.0;

}  // namespace

PcmStream::PcmStream(int from_rate, int to_rate)
    : from_rate_(from_rate),
      to_rate_(to_rate),
      step_in_(static_cast<std::size_t>(from_rate / std::gcd(from_rate, to_rate))),
      step_out_(static_cast<std::size_t>(to_rate / std::gcd(from_rate, to_rate))) {
  const double cutoff = std::min(1.0, static_cast<double>(to_rate) / from_rate);
  margin_ = static_cast<std::size_t>(std::ceil(ZERO_CROSSINGS / cutoff)) + 1;
}

std::vector<std::int16_t> PcmStream::push(std::span<const float> samples) {
  kept_.insert(kept_.end(), samples.begin(), samples.end());
  received_ += samples.size();
  return produce(false);
}

std::vector<std::int16_t> PcmStream::flush() {
  return produce(true);
}

std::vector<std::int16_t> PcmStream::produce(bool final) {
  // Output k sits at input position k * from / to; it is ready once `margin_` inputs follow it.
  // Until the end, whole repetitions of the grid only, so that every block starts on it.
  const auto rate_in = static_cast<std::size_t>(from_rate_);
  const auto rate_out = static_cast<std::size_t>(to_rate_);
  std::size_t ready = received_ * rate_out / rate_in;  // the whole recording's count
  if (!final) {
    const std::size_t settled = received_ > margin_ ? received_ - margin_ : 0;
    ready = std::min(ready, (settled * rate_out + rate_in - 1) / rate_in);
    ready -= ready % step_out_;
  }
  if (ready <= emitted_) {
    return {};
  }
  // The block begins on the grid, `margin_` inputs or more before the first output it makes.
  const std::size_t first_input = emitted_ / step_out_ * step_in_;
  const std::size_t back = (margin_ + step_in_ - 1) / step_in_ * step_in_;
  const std::size_t start = first_input > back ? first_input - back : 0;
  const std::size_t start_output = start / step_in_ * step_out_;
  const std::span<const float> block(kept_.data() + (start - kept_start_), received_ - start);
  const std::vector<float> resampled = resample(block, from_rate_, to_rate_);
  std::vector<std::int16_t> out;
  out.reserve(ready - emitted_);
  for (std::size_t k = emitted_; k < ready && k - start_output < resampled.size(); ++k) {
    out.push_back(to_pcm16(resampled[k - start_output]));
  }
  emitted_ += out.size();
  // What the next block needs from here on stays.
  const std::size_t next_first = emitted_ / step_out_ * step_in_;
  const std::size_t keep_from = std::max(kept_start_, next_first > back ? next_first - back : 0);
  kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(keep_from - kept_start_));
  kept_start_ = keep_from;
  return out;
}

}  // namespace tovira::realtime
