/*
 * Runs a realtime transcription session beside the ordinary upload, through two wrappers that
 * share that session. The encoder wrapper starts it when a recording begins and hands it the
 * remaining audio at the end; the speech wrapper then takes the transcript from it, or turns to
 * the inner service when there is none. The order is therefore begin(), finish() and then a
 * transcription, with discard() for a recording given up. The last function builds the shared
 * parts and puts both wrappers around the services already in place.
 */
#include "app/production/realtime_dictation.h"

#include <atomic>
#include <utility>

#include "common/log.h"
#include "common/service_errors.h"
#include "config/config.h"
#include "realtime/realtime_events.h"

namespace tovira {

RealtimeEncoder::RealtimeEncoder(std::shared_ptr<UploadEncoder> inner, RealtimeParts parts)
    : inner_(std::move(inner)), parts_(std::move(parts)) {}

void RealtimeEncoder::begin() {
  if (auto request = parts_.request()) {
    parts_.session->begin(std::move(*request));
  } else {
    // No session is wanted this time, so one left from an earlier recording is dropped; otherwise
    // its transcript could be taken for this recording's.
    parts_.session->discard();
  }
  if (inner_) {
    inner_->begin();
  }
}

// The inner encoder finishes even when the session has taken all the audio, because the transcript
// may still fail and the upload must then be ready. Without an inner encoder there is no Opus to
// return.
std::optional<OpusBytes> RealtimeEncoder::finish(const WavBytes& whole) {
  try {
    parts_.session->finish(whole);
  } catch (...) {  // the upload goes instead
    log_line("[Realtime] The rest of the recording could not be sent; it goes up whole");
    // The session lacks part of the audio, so it is dropped before from_session() can ask it for a
    // transcript.
    parts_.session->discard();
  }
  return inner_ ? inner_->finish(whole) : std::nullopt;
}

void RealtimeEncoder::discard() {
  parts_.session->discard();
  if (inner_) {
    inner_->discard();
  }
}

std::size_t RealtimeEncoder::copy_encoded(std::size_t from, OpusBytes& out) {
  if (!inner_) {
    // Empties the buffer too, so bytes from an earlier call are not taken for new ones.
    out.clear();
    return 0;
  }
  return inner_->copy_encoded(from, out);
}

RealtimeSpeech::RealtimeSpeech(std::shared_ptr<SpeechService> inner, RealtimeParts parts)
    : inner_(std::move(inner)), parts_(std::move(parts)) {}

// Ends in one of three ways: a text, nothing (the caller uploads), or an exception. An empty text
// is still a result: the callers test the optional and not the string, so a silent recording is
// not uploaded as well.
std::optional<std::string> RealtimeSpeech::from_session(const std::string& language,
                                                        UploadProgress* upload,
                                                        const SpeechHints& hints) {
  if (!parts_.session->ready_to_transcribe()) {
    return std::nullopt;
  }
  if (hints.engine && *hints.engine == "local") {  // the mode wants the built-in engine
    // The session began with the recording, before these hints were seen. Dropping it keeps its
    // transcript from waiting for a later dictation.
    parts_.session->discard();
    return std::nullopt;
  }
  try {
    std::string text =
        parts_.session->transcribe(language.empty() ? parts_.default_language() : language,
                                   hints.prompt, upload != nullptr ? &upload->cancelled : nullptr);
    if (parts_.on_fallback) {
      parts_.on_fallback({});  // a session that works: the next failure is news again
    }
    return text;
  } catch (const TranscriptionError& error) {
    // The user gave up, so the error goes on to the caller; returning nothing would start an
    // upload of the abandoned recording.
    if (upload != nullptr && upload->cancelled) {
      throw;
    }
    log_line(std::string("[Realtime] ") + error.what() + "; the recording goes up whole");
    if (parts_.on_fallback) {
      parts_.on_fallback(error.what());
    }
    return std::nullopt;
  }
}

std::string RealtimeSpeech::transcribe_recording(const WavBytes& wav_bytes, const OpusBytes* opus,
                                                 const std::string& language,
                                                 UploadProgress* upload) {
  if (auto text = from_session(language, upload, {})) {
    return *text;
  }
  return inner_->transcribe_recording(wav_bytes, opus, language, upload);
}

std::string RealtimeSpeech::transcribe_with_hints(const WavBytes& wav_bytes, const OpusBytes* opus,
                                                  const std::string& language,
                                                  UploadProgress* upload,
                                                  const SpeechHints& hints) {
  if (auto text = from_session(language, upload, hints)) {
    return *text;
  }
  return inner_->transcribe_with_hints(wav_bytes, opus, language, upload, hints);
}

// This and the preview and file methods below skip the session, which has heard only the live
// recording and cannot answer for audio handed in here.
std::string RealtimeSpeech::transcribe_audio(const WavBytes& wav_bytes,
                                             const std::string& language) {
  return inner_->transcribe_audio(wav_bytes, language);
}

std::string RealtimeSpeech::transcribe_preview_chunk(const WavBytes& wav_bytes,
                                                     const std::string& language,
                                                     const std::optional<std::string>& prompt) {
  return inner_->transcribe_preview_chunk(wav_bytes, language, prompt);
}

std::string RealtimeSpeech::refine_text(const std::string& raw_text) {
  return inner_->refine_text(raw_text);
}

std::string RealtimeSpeech::transcribe_file(const std::string& wav_path,
                                            const std::string& language) {
  return inner_->transcribe_file(wav_path, language);
}

std::string RealtimeSpeech::transcribe_file_with_hints(const std::string& wav_path,
                                                       const std::string& language,
                                                       const SpeechHints& hints) {
  return inner_->transcribe_file_with_hints(wav_path, language, hints);
}

std::string RealtimeSpeech::refine_with_hints(const std::string& raw_text,
                                              const SpeechHints& hints) {
  return inner_->refine_with_hints(raw_text, hints);
}

void RealtimeSpeech::warm_up() {
  inner_->warm_up();
}

std::string RealtimeSpeech::engine_for(const SpeechHints& hints) const {
  return inner_->engine_for(hints);
}

std::unique_ptr<EarlyUpload> RealtimeSpeech::begin_early_upload(const std::string& language,
                                                                const SpeechHints& hints,
                                                                EncodedSoFar encoded) {
  const bool local = hints.engine && *hints.engine == "local";
  // Foresees what from_session() will do: a dictation meant for the built-in engine will not use
  // the session, so the inner service decides about it. Otherwise the request is made up afresh
  // just to see whether there is one, and a null result tells the caller that no early upload is
  // running.
  if (!local && parts_.request && parts_.request()) {
    inner_->warm_up();  // for the upload that follows a session that fails
    return nullptr;
  }
  return inner_->begin_early_upload(language, hints, std::move(encoded));
}

// Call it once, after the recorder, desktop, speech service and upload encoder are set: it copies
// or wraps what it finds at this moment, and a second call would wrap the wrappers.
void add_realtime_session(AppServices& services,
                          std::function<void(const std::string&)> on_partial) {
  realtime::RealtimeSession::Options options;
  options.source = [recorder = services.recorder](std::size_t first, std::vector<float>& out) {
    return recorder->copy_frames_since(first, out);
  };
  options.sample_rate = Config::SAMPLE_RATE;
  options.channels = Config::CHANNELS;
  options.on_partial = std::move(on_partial);
  RealtimeParts parts;
  parts.session = std::make_shared<realtime::RealtimeSession>(std::move(options));
  parts.default_language = [] { return config.TRANSCRIPTION_LANGUAGE(); };
  parts.request = []() -> std::optional<realtime::SessionRequest> {
    // Read at the start of each dictation, so a change of mode or engine applies from the next
    // one.
    if (config.TRANSCRIPTION_MODE() != "realtime" || config.TRANSCRIPTION_ENGINE() == "local") {
      return std::nullopt;
    }
    const ServiceSettings service = config.service_settings();
    const std::string url = realtime::session_url(config.REALTIME_URL(), service.base_url);
    if (url.empty()) {
      log_line("[Realtime] No session address in REALTIME_URL or the base URL; uploading");
      return std::nullopt;
    }
    const std::string model = config.REALTIME_MODEL();
    // An empty REALTIME_MODEL falls back to the model the service uses for uploads.
    return realtime::SessionRequest{url, service.api_key,
                                    model.empty() ? service.transcription_model : model,
                                    config.TRANSCRIPTION_LANGUAGE()};
  };
  // The flag sits behind a shared pointer because this function is copied with the parts, and the
  // copies must agree. The exchange returns the old value: the first failure gets false and
  // notifies, a second gets true and stays quiet, and an empty reason resets the flag so that the
  // next failure is told again.
  parts.on_fallback = [desktop = services.desktop,
                       told = std::make_shared<std::atomic<bool>>(false)](const std::string& why) {
    if (why.empty()) {
      told->store(false);
    } else if (desktop && !told->exchange(true)) {
      desktop->show_notification("Tovira", "Realtime transcription failed: " + why +
                                               ". The recording is sent the usual way instead.");
    }
  };
  // Both wrappers get copies of the parts, but the session pointer in them is the same, which is
  // how the speech side finds what the encoder side began.
  services.speech = std::make_shared<RealtimeSpeech>(services.speech, parts);
  services.upload_encoder = std::make_shared<RealtimeEncoder>(services.upload_encoder, parts);
}

}  // namespace tovira
