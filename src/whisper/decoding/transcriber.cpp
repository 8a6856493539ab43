/*
 * Walks through a recording: each pass copies a stretch of mel frames into a fixed-size window,
 * encodes it, decodes it and moves on by as much as the tokens account for. Encoding has to come
 * first, because language detection and decoding both work on the window the model holds. Kept
 * tokens go two ways: with their timestamps into the history that prompts later windows, and as
 * text alone into the result.
 */
#include "whisper/decoding/transcriber.h"

#include <algorithm>
#include <stdexcept>

#include "whisper/decoding/language.h"
#include "whisper/frontend/log_mel.h"

namespace tovira::whisper {

// The model, tokens, config and tokenizer are held by reference, here or in the window decoder,
// and must outlive this object.
Transcriber::Transcriber(SpeechModel& model, const SpecialTokens& tokens,
                         const GenerationConfig& config, const Tokenizer& tokenizer,
                         DecodingOptions options, UniformSource uniform,
                         const std::atomic<bool>* cancel)
    : model_(model),
      tokens_(tokens),
      decoder_(model, tokens, config, tokenizer, std::move(options), std::move(uniform), cancel),
      cancel_(cancel) {}

// With timestamp_begin 100 and two frames per timestamp, {100, 7, 8, 110, 110, 9} keeps {100, 7,
// 8, 110} and advances 20 frames; the 9 is dropped and its audio is decoded again in the next
// window.
Transcriber::Cut Transcriber::cut_at_last_pair(std::span<const int> tokens, int timestamp_begin,
                                               int window_frames, int frames_per_timestamp) {
  const auto is_timestamp = [timestamp_begin](int id) { return id >= timestamp_begin; };
  const auto count = tokens.size();
  const bool single_timestamp_ending =
      count >= 2 && !is_timestamp(tokens[count - 2]) && is_timestamp(tokens[count - 1]);
  // The end of the last segment that is followed by the next one's start.
  std::size_t last_pair = 0;
  // The index of a pair's second timestamp is at least 1, which leaves 0 free to mean that none
  // was found.
  for (std::size_t i = 1; i < count; ++i) {
    if (is_timestamp(tokens[i - 1]) && is_timestamp(tokens[i])) {
      last_pair = i;
    }
  }
  Cut cut;
  if (last_pair == 0 || single_timestamp_ending) {
    cut.kept.assign(tokens.begin(), tokens.end());
    cut.advance = window_frames;
    return cut;
  }
  cut.kept.assign(tokens.begin(), tokens.begin() + static_cast<long>(last_pair));
  const int end_timestamp = tokens[last_pair - 1] - timestamp_begin;
  // At least one frame, so that a pair at 0.00 cannot stall the loop in run. The clamp needs
  // window_frames to be 1 or more, which run ensures.
  cut.advance = std::clamp(end_timestamp * frames_per_timestamp, 1, window_frames);
  return cut;
}

// Expects seek to lie inside the mel: run starts at 0 and repeats only while seek is below the
// content length.
void Transcriber::encode_window(const MelInput& mel, int seek) {
  const int n_mels = model_.dims().num_mel_bins;
  if (mel.frames <= 0 || mel.values.size() != static_cast<std::size_t>(n_mels) * mel.frames) {
    throw std::invalid_argument("the log-mel does not have the model's mel bins");
  }
  // Past the recording the window is padded with zeros, as the reference pads its features.
  const int take = std::min(N_FRAMES_PER_CHUNK, mel.frames - seek);
  window_.assign(static_cast<std::size_t>(n_mels) * N_FRAMES_PER_CHUNK, 0.0F);
  for (int bin = 0; bin < n_mels; ++bin) {
    // Rows are mel.frames wide in the source but N_FRAMES_PER_CHUNK wide in the window, so each
    // bin is copied by itself.
    const auto source = mel.values.begin() + static_cast<long>(bin) * mel.frames + seek;
    std::copy(source, source + take, window_.begin() + static_cast<long>(bin) * N_FRAMES_PER_CHUNK);
  }
  throw_if_set(cancel_);
  model_.encode(window_, N_FRAMES_PER_CHUNK);
}

int Transcriber::language_token(const TranscriptionRequest& request, TranscriptionResult& result) {
  // The -1 tells run to leave the language unset, and the prefix then carries neither a language
  // nor a task token.
  if (tokens_.languages.empty()) {
    result.language = "en";  // English-only checkpoints know no language tokens
    return -1;
  }
  if (request.language.empty() || request.language == "auto") {
    const auto detected = detect_language(model_, tokens_, cancel_);
    result.language = detected.code;
    return detected.token;
  }
  const auto found = tokens_.languages.find(request.language);
  if (found == tokens_.languages.end()) {
    throw std::runtime_error("the model does not know the language \"" + request.language + "\"");
  }
  result.language = found->first;
  return found->second;
}

TranscriptionResult Transcriber::run(const MelInput& mel, const TranscriptionRequest& request) {
  TranscriptionResult result;
  const int content = std::clamp(mel.content_frames, 0, mel.frames);
  const bool long_form = content > N_FRAMES_PER_CHUNK;
  // With 3000 frames per chunk and 1500 encoder positions, one timestamp step is 2 frames.
  const int frames_per_timestamp =
      N_FRAMES_PER_CHUNK / std::max(1, model_.dims().max_source_positions);
  const auto& options = decoder_.options();

  // Prompt tokens since the last reset; the caller's prompt comes first.
  std::vector<int> history = request.prompt;
  // The history only grows; moving this index forward is what hides older text from later prompts.
  std::size_t prompt_start = 0;
  std::optional<int> language;
  bool all_silent = true;
  int seek = 0;
  // The body runs before the test, so even a recording without content frames gets one window and
  // a language.
  do {
    const int window_frames = std::min(N_FRAMES_PER_CHUNK, std::max(content - seek, 0));
    encode_window(mel, seek);
    if (result.windows++ == 0) {
      const int token = language_token(request, result);
      if (token >= 0) {
        language = token;
      }
    }
    WindowRequest window;
    window.prompt = std::span<const int>(history).subspan(prompt_start);
    window.language_token = language;
    window.timestamps = long_form;
    const auto decoded = decoder_.decode(window);
    if (decoded.silent) {
      // A silent window is skipped whole and adds nothing to the history; continue still goes
      // through the loop's test, so a silent last window ends the run.
      seek += std::max(window_frames, 1);
      continue;
    }
    all_silent = false;
    const auto& tokens = decoded.sequence.tokens;
    // A short recording is decoded without timestamps, so there is nothing to cut at and its
    // single window is taken whole.
    const auto cut = long_form ? cut_at_last_pair(tokens, tokens_.timestamp_begin,
                                                  std::max(window_frames, 1), frames_per_timestamp)
                               : Cut{tokens, std::max(window_frames, 1)};
    seek += cut.advance;
    history.insert(history.end(), cut.kept.begin(), cut.kept.end());
    std::copy_if(cut.kept.begin(), cut.kept.end(), std::back_inserter(result.tokens),
                 [this](int id) { return tokens_.is_text(id); });
    // By default, text sampled at 0.6 resets the prompt while text sampled at 0.4 does not. The
    // reset also hides the caller's own prompt.
    if (!options.condition_on_previous_text ||
        decoded.sequence.temperature > options.prompt_reset_temperature) {
      prompt_start = history.size();
    }
  } while (seek < content);
  result.no_speech = all_silent;
  return result;
}

}  // namespace tovira::whisper
