/*
 * Routes each speech call to the built-in engine or to the service, asking the setting at the
 * moment of the call, so a change takes effect from the next one. Calls that carry hints decide
 * through local_for, where a named engine beats the setting. Local transcriptions end in
 * transcribe_locally, which turns WAV bytes into samples at the engine's rate, while service calls
 * are forwarded with their arguments. Refinement depends on can_refine alone, whichever engine did
 * the transcribing.
 */
#include "app/production/engine_choice.h"

#include <fstream>
#include <iterator>

#include "audio/wav_decode.h"
#include "common/log.h"
#include "common/service_errors.h"
#include "config/config.h"

namespace tovira {

EngineChoice::EngineChoice(Parts parts) : parts_(std::move(parts)) {}

std::string EngineChoice::transcribe_locally(const WavBytes& wav_bytes, const std::string& language,
                                             const std::string& prompt, bool preview,
                                             const std::atomic<bool>* cancelled) {
  // A decoding failure leaves as TranscriptionError, the type the built-in engine throws too, so
  // callers handle one kind.
  const WavDecodeResult decoded = decode_wav(wav_bytes);
  if (!decoded.wav) {
    throw TranscriptionError("The recording could not be read: " + decoded.error);
  }
  // The engine gets bare samples with no rate beside them, so the rate is settled here. It takes
  // them as a span, which owns nothing: this vector has to live until transcribe returns.
  const std::vector<float> samples =
      resample(decoded.wav->samples, decoded.wav->sample_rate, Config::SAMPLE_RATE);
  return parts_.local->transcribe(samples, language, prompt, preview, cancelled);
}

std::string EngineChoice::transcribe_audio(const WavBytes& wav_bytes, const std::string& language) {
  if (parts_.use_local()) {
    return transcribe_locally(wav_bytes, language, {}, false);
  }
  return parts_.service->transcribe_audio(wav_bytes, language);
}

std::string EngineChoice::transcribe_recording(const WavBytes& wav_bytes, const OpusBytes* opus,
                                               const std::string& language,
                                               UploadProgress* upload) {
  if (parts_.use_local()) {
    // The engine polls this flag while it runs, and a cancel then gives an empty text instead of
    // an exception. Without an upload there is nothing to poll.
    return transcribe_locally(wav_bytes, language, {}, false,
                              upload != nullptr ? &upload->cancelled : nullptr);
  }
  return parts_.service->transcribe_recording(wav_bytes, opus, language, upload);
}

std::string EngineChoice::transcribe_file(const std::string& wav_path,
                                          const std::string& language) {
  if (!parts_.use_local()) {
    return parts_.service->transcribe_file(wav_path, language);
  }
  // The engine reads the whole recording anyway: it is read here once.
  std::ifstream in(wav_path, std::ios::binary);
  const WavBytes wav{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The iterators read the stream's buffer directly and leave its state alone, so this catches a
  // file that did not open: failbit without eofbit. An empty file passes and is left to
  // decode_wav.
  if (!in && !in.eof()) {
    throw TranscriptionError("The recording " + wav_path + " cannot be read");
  }
  return transcribe_locally(wav, language, {}, false);
}

std::string EngineChoice::transcribe_preview_chunk(const WavBytes& wav_bytes,
                                                   const std::string& language,
                                                   const std::optional<std::string>& prompt) {
  if (parts_.use_local()) {
    // As a preview it throws at once when a final transcription holds or awaits the engine,
    // instead of waiting its turn.
    return transcribe_locally(wav_bytes, language, prompt.value_or(""), true);
  }
  return parts_.service->transcribe_preview_chunk(wav_bytes, language, prompt);
}

std::string EngineChoice::refine_text(const std::string& raw_text) {
  if (!parts_.can_refine()) {
    // exchange returns the old value, so with several threads here at once a single one sees false
    // and logs.
    if (!told_no_refinement_.exchange(true)) {
      log_line("[Refine] Refining needs a speech service's API key; the text is pasted as heard");
    }
    return raw_text;
  }
  return parts_.service->refine_text(raw_text);
}

bool EngineChoice::local_for(const SpeechHints& hints) const {
  // With the setting on the service, a hint of "local" still gives true; any other named engine
  // gives false even when the setting is local.
  return hints.engine ? *hints.engine == "local" : parts_.use_local();
}

std::string EngineChoice::transcribe_with_hints(const WavBytes& wav_bytes, const OpusBytes* opus,
                                                const std::string& language, UploadProgress* upload,
                                                const SpeechHints& hints) {
  if (local_for(hints)) {
    return transcribe_locally(wav_bytes, language, hints.prompt, false);
  }
  return parts_.service->transcribe_with_hints(wav_bytes, opus, language, upload, hints);
}

std::string EngineChoice::transcribe_file_with_hints(const std::string& wav_path,
                                                     const std::string& language,
                                                     const SpeechHints& hints) {
  if (local_for(hints)) {
    std::ifstream in(wav_path, std::ios::binary);
    const WavBytes wav{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return transcribe_locally(wav, language, hints.prompt, false);
  }
  return parts_.service->transcribe_file_with_hints(wav_path, language, hints);
}

std::string EngineChoice::refine_with_hints(const std::string& raw_text, const SpeechHints& hints) {
  if (!parts_.can_refine()) {
    return refine_text(raw_text);  // says once that there is nothing to refine with
  }
  return parts_.service->refine_with_hints(raw_text, hints);
}

std::string EngineChoice::engine_for(const SpeechHints& hints) const {
  if (!parts_.model) {
    return {};
  }
  const bool local = local_for(hints);
  // With a model function that returns "small" for true, a local choice reads "local small".
  return std::string(local ? "local " : "service ") + parts_.model(local);
}

void EngineChoice::warm_up() {
  if (parts_.use_local()) {
    // Returns at once: the model loads on a thread of its own, and a failure there is logged, not
    // thrown.
    parts_.local->preload();
  } else {
    parts_.service->warm_up();
  }
}

std::unique_ptr<EarlyUpload> EngineChoice::begin_early_upload(const std::string& language,
                                                              const SpeechHints& hints,
                                                              EncodedSoFar encoded) {
  if (local_for(hints)) {
    // Loading starts during the hold, so the transcription that follows finds the model ready or
    // waits for the rest of the load. The null result means no upload is under way.
    parts_.local->preload();
    return nullptr;
  }
  return parts_.service->begin_early_upload(language, hints, std::move(encoded));
}

}  // namespace tovira
