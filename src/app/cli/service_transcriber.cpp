/*
 * Packs the samples into a WAV in memory and sends it with the stored settings; nothing is
 * resampled here, so callers must supply samples at Config::SAMPLE_RATE.
 */
#include "app/cli/service_transcriber.h"

#include "audio/wav.h"
#include "config/config.h"
#include "transcribe/transcribe.h"

namespace tovira::cli {

std::string ServiceTranscriber::transcribe(std::span<const float> samples,
                                           const std::string& language) {
  const WavBytes wav =
      encode_wav(samples.data(), samples.size(), Config::CHANNELS, Config::SAMPLE_RATE);
  return transcribe_audio_with(settings_, language, wav, std::nullopt, TranscribeOptions{});
}

}  // namespace tovira::cli
