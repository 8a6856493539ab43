#include "transcribe/streamed_transcription.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "common/log.h"
#include "net/json_body.h"
#include "transcribe/transcription_form.h"
#include "transcribe/upload_format.h"

namespace tovira {
namespace {

struct Refusals {
  std::mutex mutex;
  std::set<std::string> base_urls;
  // Streamed requests broken before their end in a row, by base URL: a server that answers a
  // refusal and closes at once can break the line before its answer is read.
  std::map<std::string, int> breaks;
};

Refusals& refusals() {
  // Never destroyed: a request may still run on a detached thread at exit.
  static auto* kept = new Refusals;  // NOLINT(cppcoreguidelines-owning-memory)
  return *kept;
}

// Broken this many times in a row, a service's streamed requests are taken as refused.
constexpr int BREAKS_TAKEN_AS_REFUSAL = 2;

// Counts a streamed request that broke before its end, or clears the count after one that did
// not; true once the breaks amount to a refusal.
bool count_break(const std::string& base_url, bool broke) {
  auto& kept = refusals();
  const std::lock_guard lock(kept.mutex);
  if (!broke) {
    kept.breaks.erase(base_url);
    return false;
  }
  return ++kept.breaks[base_url] >= BREAKS_TAKEN_AS_REFUSAL;
}

// How often the wait at the release looks at the user's cancel and the progress.
constexpr auto FINISH_POLL = std::chrono::milliseconds(50);
// A line that has neither taken bytes nor waited for more for this long is dead (a live one,
// however slow, takes a little at each acknowledgement): the whole file goes on a fresh
// connection instead of waiting for the time-out.
constexpr double STALLED_SECONDS = 4.0;

}  // namespace

bool streams_to(const std::string& base_url) {
  auto& kept = refusals();
  const std::lock_guard lock(kept.mutex);
  return !kept.base_urls.contains(base_url);
}

void remember_stream_refused(const std::string& base_url) {
  auto& kept = refusals();
  const std::lock_guard lock(kept.mutex);
  kept.base_urls.insert(base_url);
}

bool refuses_unknown_length(long status) {
  constexpr long LENGTH_REQUIRED = 411;
  constexpr long NOT_IMPLEMENTED = 501;
  constexpr long VERSION_NOT_SUPPORTED = 505;
  return status == LENGTH_REQUIRED || status == NOT_IMPLEMENTED || status == VERSION_NOT_SUPPORTED;
}

void _forget_stream_refusals() {
  auto& kept = refusals();
  const std::lock_guard lock(kept.mutex);
  kept.base_urls.clear();
  kept.breaks.clear();
}

struct StreamedTranscription::Shared {
  Shared(ServiceSettings service, net::StreamedBody::Source encoded)
      : settings(std::move(service)), body(std::move(encoded)) {}
  const ServiceSettings settings;
  net::StreamedBody body;
  std::atomic<bool> cancel{false};
  std::mutex mutex;
  std::condition_variable done;
  std::optional<net::Outcome> outcome;  // under mutex
};

StreamedTranscription::StreamedTranscription(const ServiceSettings& settings,
                                             const std::string& default_language,
                                             const std::optional<std::string>& language,
                                             const TranscribeOptions& options,
                                             net::StreamedBody::Source encoded)
    : shared_(std::make_shared<Shared>(settings, std::move(encoded))) {
  const auto limit =
      options.upload_limit ? options.upload_limit : upload_limit_bytes(settings.base_url);
  upload_limit_ = limit.value_or(0);
  std::vector<net::FormField> fields =
      transcription_fields(settings, default_language, language, options);
  const net::RequestLimits limits{.timeout_seconds = options.timeout,
                                  .deadline_seconds = options.deadline,
                                  .max_response_bytes = options.max_response_bytes,
                                  .cancel = &shared_->cancel};
  std::thread([shared = shared_, fields = std::move(fields), limits] {
    net::Outcome outcome =
        net::post_multipart(shared->settings.base_url + "/audio/transcriptions",
                            {net::bearer_authorization(shared->settings.api_key)}, fields,
                            {.name = "file",
                             .filename = "recording.ogg",
                             .content_type = "audio/ogg",
                             .stream = &shared->body},
                            limits);
    // Remembered as soon as it is heard, even when the hold then ends with nothing to send.
    const std::string& base_url = shared->settings.base_url;
    const bool aborted = shared->cancel.load();
    if (!outcome.failure && refuses_unknown_length(outcome.response.status)) {
      remember_stream_refused(base_url);
      log_line("[Upload] The service refused a streamed body (status " +
               std::to_string(outcome.response.status) + "); it gets whole files from now on");
    } else if (!aborted &&
               count_break(base_url, outcome.connection_lost ||
                                         (outcome.failure && !outcome.response.body_sent))) {
      remember_stream_refused(base_url);
      log_line(
          "[Upload] Streamed requests to the service keep breaking before their end; it "
          "gets whole files from now on");
    }
    {
      const std::lock_guard lock(shared->mutex);
      shared->outcome = std::move(outcome);
    }
    shared->done.notify_all();
  }).detach();
}

StreamedTranscription::~StreamedTranscription() {
  abort();
}

void StreamedTranscription::abort() noexcept {
  shared_->cancel = true;
  shared_->body.abort();
}

std::uint64_t StreamedTranscription::backlog() const {
  return shared_->body.backlog();
}

std::optional<std::string> StreamedTranscription::finish(
    const std::vector<std::uint8_t>& opus,
    const std::function<void(std::uint64_t, std::uint64_t)>& on_progress,
    const std::atomic<bool>* cancel) {
  Shared& shared = *shared_;
  if (upload_limit_ != 0 && opus.size() > upload_limit_) {
    abort();  // the whole file's request says why it cannot go
    return std::nullopt;
  }
  const std::uint64_t before = shared.body.taken();
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  // The encoder's source is gone by now: the whole file says how much is still to go.
  const auto stalled = [&shared, &opus] {
    if (shared.body.stalled_seconds(opus.size()) < STALLED_SECONDS) {
      return false;
    }
    log_line("[Upload] The streamed request's line has taken nothing for " +
             std::to_string(static_cast<int>(STALLED_SECONDS)) +
             " s; the whole file goes on a fresh connection");
    return true;
  };
  if (!cancelled() && stalled()) {
    abort();
    return std::nullopt;
  }
  if (cancelled()) {
    abort();  // the answer below is the cancelled request's failure
  } else if (!shared.body.end_with(opus)) {
    abort();
    return std::nullopt;
  }
  std::unique_lock lock(shared.mutex);
  while (!shared.done.wait_for(lock, FINISH_POLL, [&] { return shared.outcome.has_value(); })) {
    if (cancelled()) {
      abort();
    } else if (stalled()) {
      abort();
      return std::nullopt;
    }
    if (on_progress && opus.size() > before) {
      on_progress(shared.body.taken() - before, opus.size() - before);
    }
  }
  const net::Outcome& outcome = *shared.outcome;
  const std::string& base_url = shared.settings.base_url;
  if (outcome.failure && !cancelled() && (outcome.connection_lost || !outcome.response.body_sent)) {
    // As every error text: readable, and never the key, even when a server echoes it.
    log_line("[Upload] The streamed request broke (" +
             net::redact(net::readable_text(*outcome.failure), shared.settings.api_key) +
             "); the whole file goes on a fresh connection");
    return std::nullopt;
  }
  if (!outcome.failure &&
      (!outcome.response.body_sent || refuses_unknown_length(outcome.response.status))) {
    return std::nullopt;  // not an answer to the recording: the whole file's request gets one
  }
  if (!outcome.failure && refuses_format(outcome.response.status, outcome.response.body)) {
    remember_opus_refused(base_url);
    log_line("[Upload] The service refused Ogg Opus (status " +
             std::to_string(outcome.response.status) + "); it gets WAV from now on");
    return std::nullopt;
  }
  if (on_progress && opus.size() > before) {
    on_progress(opus.size() - before, opus.size() - before);
  }
  return read_transcript(outcome, shared.settings);
}

}  // namespace tovira
