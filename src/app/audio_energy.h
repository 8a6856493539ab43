#pragma once

#include "common/bytes.h"

namespace tovira {

// Below both of these a stretch of audio holds no speech: the live preview skips such windows,
// and a whole recording below them is not sent at all.
inline constexpr double SILENCE_PEAK = 0.012;
inline constexpr double SILENCE_RMS = 0.0015;
// A hold shorter than this is a slip of the finger, not a dictation.
inline constexpr double MIN_DICTATION_SECONDS = 0.25;

// Length and loudness of a whole 16-bit PCM WAV file, samples scaled to full scale 1.0.
struct AudioEnergy {
  double seconds = 0.0;
  double peak = 0.0;
  double rms = 0.0;

  [[nodiscard]] bool silent() const { return peak < SILENCE_PEAK && rms < SILENCE_RMS; }
  [[nodiscard]] bool too_short() const { return seconds < MIN_DICTATION_SECONDS; }
};

// A file that is not 16-bit PCM WAV measures as empty (no seconds, no energy).
AudioEnergy measure_wav(const WavBytes& wav);

}  // namespace tovira
