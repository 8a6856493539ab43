/*
 * Measures how repetitive a text is and turns the scores of a decoded window into two verdicts,
 * silence and retry.
 */
#include "whisper/decoding/quality.h"

#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace tovira::whisper {

double compression_ratio(std::string_view text) {
  if (text.empty()) {
    return 0.0;
  }
  // The worst-case size, so the output buffer cannot be too small; compress then overwrites it
  // with the size really used.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> out(size);
  if (compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
               static_cast<uLong>(text.size())) != Z_OK) {
    throw std::runtime_error("zlib could not compress a transcript");
  }
  // For example, 480 bytes packed into 160 give 3.0, above the default limit of 2.4.
  return static_cast<double>(text.size()) / static_cast<double>(size);
}

bool is_silent(double no_speech_prob, double avg_logprob, const QualityThresholds& thresholds) {
  return no_speech_prob > thresholds.no_speech && avg_logprob < thresholds.logprob;
}

bool needs_fallback(double compression, double no_speech_prob, double avg_logprob,
                    const QualityThresholds& thresholds) {
  // Checked first, because a silent window's low avg_logprob would otherwise ask for a retry.
  if (is_silent(no_speech_prob, avg_logprob, thresholds)) {
    return false;
  }
  return compression > thresholds.compression_ratio || avg_logprob < thresholds.logprob;
}

}  // namespace tovira::whisper
