#pragma once

#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "whisper/decoding/window_decoder.h"

namespace tovira::whisper {

struct MelInput {
  std::span<const float> values;  // row-major [n_mels][frames]
  int frames = 0;                 // columns in `values`
  int content_frames = 0;         // of those, the ones that hold the recording (the rest: padding)
};

struct TranscriptionResult {
  std::vector<int> tokens;  // text tokens of every window, in order
  std::string language;
  bool no_speech = false;  // every window was silence or noise
  int windows = 0;
};

struct TranscriptionRequest {
  std::string language;     // empty or "auto": detected on the first window
  std::vector<int> prompt;  // the caller's prompt text, tokenized
};

// Cuts the recording's log-mel into 30 s windows and decodes them one after another. Up to 30 s
// is one window without timestamps; longer recordings are decoded with timestamps, each window
// starting where the last complete segment of the one before ended and prompted with the text so
// far.
class Transcriber {
 public:
  Transcriber(SpeechModel& model, const SpecialTokens& tokens, const GenerationConfig& config,
              const Tokenizer& tokenizer, DecodingOptions options, UniformSource uniform,
              const std::atomic<bool>* cancel);

  TranscriptionResult run(const MelInput& mel, const TranscriptionRequest& request);

  struct Cut {
    std::vector<int> kept;  // the tokens of the complete segments
    int advance = 0;        // frames to the next window's start
  };
  // Where a window decoded with timestamps ends: after its last complete timestamp pair, or the
  // whole window when its tokens close with a single timestamp or hold no pair.
  static Cut cut_at_last_pair(std::span<const int> tokens, int timestamp_begin, int window_frames,
                              int frames_per_timestamp);

 private:
  void encode_window(const MelInput& mel, int seek);
  int language_token(const TranscriptionRequest& request, TranscriptionResult& result);

  SpeechModel& model_;
  const SpecialTokens& tokens_;
  WindowDecoder decoder_;
  const std::atomic<bool>* cancel_;
  std::vector<float> window_;
};

}  // namespace tovira::whisper
