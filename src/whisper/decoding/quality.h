#pragma once

#include <string_view>

namespace tovira::whisper {

// How well a decoded window holds up, and the thresholds it is judged by (those the published
// decoding uses).
struct QualityThresholds {
  double compression_ratio = 2.4;  // above: the text repeats itself
  double logprob = -1.0;           // below: the model was unsure
  double no_speech = 0.6;          // above, with an unsure text: nothing was said
};

// Text bytes over their zlib-compressed size; 0 for empty text.
double compression_ratio(std::string_view text);

// Silence or noise: <|nospeech|> was likely and the text that came out is unsure.
bool is_silent(double no_speech_prob, double avg_logprob, const QualityThresholds& thresholds);

// Worth another try at a higher temperature: repetitive or unsure, and not silence.
bool needs_fallback(double compression, double no_speech_prob, double avg_logprob,
                    const QualityThresholds& thresholds);

}  // namespace tovira::whisper
