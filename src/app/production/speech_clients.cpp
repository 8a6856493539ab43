/*
 * Turns speech calls into requests to the transcription and refinement functions, reading the
 * service settings through source_ anew for each one. When a hold begins, begin_early_upload
 * returns either an object that streams the recording as it is made or one that keeps the
 * connection warm. finish() on the first gives the text, while on the second it gives nothing and
 * the recording has to be sent by a separate request. Previews look at the streamed request
 * through the weak pointer streaming_ and give way when it lags. Warm-ups run on detached threads
 * that work on copies, so they can outlast the objects that started them.
 */
#include "app/production/speech_clients.h"

#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "net/http.h"
#include "net/json_body.h"
#include "net/kept_connections.h"
#include "refine/refine.h"
#include "transcribe/streamed_transcription.h"
#include "transcribe/transcribe.h"
#include "transcribe/upload_format.h"

namespace tovira {

namespace {

// The models list can be long; it is read and dropped.
constexpr std::size_t WARM_UP_RESPONSE_BYTES = std::size_t{1} << 20;
// Serves as both the timeout and the deadline of a warm-up, so a slow answer cannot hold its
// thread much beyond five seconds.
constexpr double WARM_UP_TIMEOUT = 5.0;

// The early upload of a hold whose request streams the recording.
class StreamedUpload final : public EarlyUpload {
 public:
  // Ownership is shared because a preview may hold the same request for a moment while it asks for
  // the backlog.
  explicit StreamedUpload(std::shared_ptr<StreamedTranscription> request)
      : request_(std::move(request)) {}
  // Without an UploadProgress there is nobody to report to and no cancel flag to watch. With one,
  // the callback and the flag both point into it, so it must stay alive until this returns.
  std::optional<std::string> finish(const OpusBytes& opus, UploadProgress* upload) override {
    if (upload == nullptr) {
      return request_->finish(opus, {}, nullptr);
    }
    return request_->finish(
        opus, [upload](std::uint64_t sent, std::uint64_t total) { upload->report(sent, total); },
        &upload->cancelled);
  }
  void abort() noexcept override { request_->abort(); }

 private:
  std::shared_ptr<StreamedTranscription> request_;
};

// The early upload of a hold whose recording goes whole at the release: the connection is
// warmed up again before the server's idle limit, until the hold ends.
class KeptWarm final : public EarlyUpload {
 public:
  // The thread captures the shared state and its own copy of warm_up, never this, so the object
  // can be destroyed while a request is still running.
  explicit KeptWarm(std::function<void()> warm_up, double interval)
      : state_(std::make_shared<State>()) {
    std::thread([state = state_, warm_up = std::move(warm_up), interval] {
      std::unique_lock lock(state->mutex);
      // wait_for returns the predicate's value: false when the interval has passed, which sends a
      // request, and true once the hold has ended, which leaves the loop. A stray wake-up just
      // resumes the wait. With an interval of 20 s, a hold of 15 s sends nothing here and one of
      // 50 s sends two requests, provided they are answered quickly.
      while (!state->wake.wait_for(lock, std::chrono::duration<double>(interval),
                                   [&] { return state->ended; })) {
        // The mutex is free during the request, so abort() does not have to wait for the network.
        // If the hold ends meanwhile, the predicate sees it before the next wait starts.
        lock.unlock();
        warm_up();
        lock.lock();
      }
    }).detach();
  }
  // Dropping the object without finish() must also end the loop, since the detached thread would
  // otherwise go on sending requests.
  ~KeptWarm() override { abort(); }
  KeptWarm(const KeptWarm&) = delete;
  KeptWarm& operator=(const KeptWarm&) = delete;
  // Returns no text because nothing was uploaded early; it only stops the warm-ups. The
  // destructor's later abort() merely sets the same flag again.
  std::optional<std::string> finish(const OpusBytes& /*opus*/,
                                    UploadProgress* /*upload*/) override {
    abort();
    return std::nullopt;
  }
  // The flag changes under the mutex, so the thread cannot check it, miss the change and then
  // sleep through the notification.
  void abort() noexcept override {
    {
      const std::lock_guard lock(state_->mutex);
      state_->ended = true;
    }
    state_->wake.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

SpeechClients::SpeechClients(SpeechSettingsSource source) : source_(std::move(source)) {}

void SpeechClients::warm_up() {
  try {
    const ServiceSettings settings = source_.service();
    const std::string url = settings.base_url + "/models";
    // Leaves before started_at is touched, so a call that sends nothing does not use up the
    // interval.
    if (settings.api_key.empty() || !net::keeps_connection(url, {})) {
      return;
    }
    {
      const double now = now_seconds();
      const std::lock_guard lock(warm_up_->mutex);
      const auto& last = warm_up_->started_at;
      // With the last warm-up at 100, a call at 112 is skipped and one at 121 goes ahead. The now
      // >= *last test matters when the clock reads earlier than before: at 90 the difference is
      // negative and would otherwise count as recent.
      if (last && now >= *last && now - *last < WARM_UP_INTERVAL) {
        return;
      }
      // Set under the same lock as the check, so two callers at once cannot both start a warm-up.
      // It marks the start of the attempt, whatever becomes of the request.
      warm_up_->started_at = now;
    }
    // The thread gets the address and the header by value and uses nothing of this object.
    std::thread([url, authorization = net::bearer_authorization(settings.api_key)] {
      // Whatever the answer, a complete one leaves the connection open for the next request.
      net::get(url, {authorization},
               {.timeout_seconds = WARM_UP_TIMEOUT,
                .deadline_seconds = WARM_UP_TIMEOUT,
                .max_response_bytes = WARM_UP_RESPONSE_BYTES});
    }).detach();
  } catch (...) {  // no thread to spare: the request at the release connects by itself
  }
}

std::unique_ptr<EarlyUpload> SpeechClients::begin_early_upload(const std::string& language,
                                                               const SpeechHints& hints,
                                                               EncodedSoFar encoded) {
  try {
    const ServiceSettings settings = source_.service();
    const std::string format = source_.upload_format ? source_.upload_format() : "auto";
    // Streaming needs all four: a key, a source of encoded audio, a format setting that leads to
    // Opus for this service, and a service that takes streamed requests. If one is lacking, the
    // connection is kept warm instead.
    if (!settings.api_key.empty() && encoded && sends_opus(format, settings.base_url) &&
        streams_to(settings.base_url)) {
      TranscribeOptions options;
      if (!hints.prompt.empty()) {
        options.prompt = hints.prompt;
      }
      auto request = std::make_shared<StreamedTranscription>(settings, source_.default_language(),
                                                             language, options, std::move(encoded));
      {
        // Replaces the request of an earlier hold. The pointer is weak, so it does not keep a
        // request alive once its upload has been dropped.
        const std::lock_guard lock(streaming_mutex_);
        streaming_ = request;
      }
      return std::make_unique<StreamedUpload>(std::move(request));
    }
    // Comes first because KeptWarm waits a whole interval before its own first request.
    warm_up();
    const std::string url = settings.base_url + "/models";
    // warm_up() does not say whether it sent anything, so the same conditions are tested here.
    // Null means there is no connection worth keeping open.
    if (settings.api_key.empty() || !net::keeps_connection(url, {})) {
      return nullptr;
    }
    // Shortly before the server's idle limit where it named one, else every WARM_UP_INTERVAL.
    const double interval = net::keep_open_interval(url, WARM_UP_INTERVAL);
    // The repeats call net::get directly instead of warm_up(), whose WARM_UP_INTERVAL check would
    // skip them when the server's limit calls for a shorter interval, such as 10 s. This also
    // keeps the lambda independent of this object.
    return std::make_unique<KeptWarm>(
        [url, authorization = net::bearer_authorization(settings.api_key)] {
          net::get(url, {authorization},
                   {.timeout_seconds = WARM_UP_TIMEOUT,
                    .deadline_seconds = WARM_UP_TIMEOUT,
                    .max_response_bytes = WARM_UP_RESPONSE_BYTES});
        },
        interval);
  } catch (...) {  // no thread to spare: the request at the release goes as usual
    return nullptr;
  }
}

// Goes out with default options: no prompt, no Opus data, no progress, and the configured upload
// format is not consulted.
std::string SpeechClients::transcribe_audio(const WavBytes& wav_bytes,
                                            const std::string& language) {
  return transcribe_audio_with(source_.service(), source_.default_language(), wav_bytes, language,
                               {});
}

std::string SpeechClients::transcribe_recording(const WavBytes& wav_bytes, const OpusBytes* opus,
                                                const std::string& language,
                                                UploadProgress* upload) {
  return transcribe_with_hints(wav_bytes, opus, language, upload, {});
}

std::string SpeechClients::transcribe_with_hints(const WavBytes& wav_bytes, const OpusBytes* opus,
                                                 const std::string& language,
                                                 UploadProgress* upload, const SpeechHints& hints) {
  TranscribeOptions options;
  if (!hints.prompt.empty()) {
    options.prompt = hints.prompt;
  }
  // The options only borrow the Opus data and, below, the progress object; the caller must keep
  // both alive until the call returns.
  options.opus = opus;
  if (upload != nullptr) {
    options.cancel = &upload->cancelled;
    options.on_upload_progress = [upload](std::uint64_t sent, std::uint64_t total) {
      upload->report(sent, total);
    };
  }
  options.upload_format = source_.upload_format ? source_.upload_format() : "auto";
  return transcribe_audio_with(source_.service(), source_.default_language(), wav_bytes, language,
                               options);
}

std::string SpeechClients::transcribe_preview_chunk(const WavBytes& wav_bytes,
                                                    const std::string& language,
                                                    const std::optional<std::string>& prompt) {
  std::shared_ptr<StreamedTranscription> streaming;
  {
    // Held just long enough to take a strong pointer, so that asking for the backlog does not
    // block the start of another hold.
    const std::lock_guard lock(streaming_mutex_);
    streaming = streaming_.lock();
  }
  // A backlog of exactly 6000 still lets the preview through; 6001 throws. The caller gets an
  // exception at once instead of a delayed preview. With no streamed request alive, the preview
  // goes ahead.
  if (streaming && streaming->backlog() > PREVIEW_PAUSE_BACKLOG) {
    throw TranscriptionError("Preview skipped: the recording's upload is behind");
  }
  return transcribe_audio_with(source_.service(), source_.default_language(), wav_bytes, language,
                               preview_chunk_options(prompt));
}

std::string SpeechClients::transcribe_file(const std::string& wav_path,
                                           const std::string& language) {
  return transcribe_file_with_hints(wav_path, language, {});
}

std::string SpeechClients::transcribe_file_with_hints(const std::string& wav_path,
                                                      const std::string& language,
                                                      const SpeechHints& hints) {
  TranscribeOptions options;
  // An empty prompt leaves the option unset instead of sending an empty one.
  if (!hints.prompt.empty()) {
    options.prompt = hints.prompt;
  }
  return transcribe_file_with(source_.service(), source_.default_language(), wav_path, language,
                              options);
}

std::string SpeechClients::refine_text(const std::string& raw_text) {
  return refine_text_with(source_.service(), raw_text);
}

std::string SpeechClients::refine_with_hints(const std::string& raw_text,
                                             const SpeechHints& hints) {
  // The limits are passed explicitly because the note follows them in the parameter list. The
  // hints' prompt plays no part in refinement.
  return refine_text_with(source_.service(), raw_text, refine_limits(), hints.refine_note);
}

}  // namespace tovira
