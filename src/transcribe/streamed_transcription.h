#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/service_settings.h"
#include "net/streamed_body.h"
#include "transcribe/transcribe.h"

// The transcription request that starts at the press and carries the Ogg stream as it is
// encoded, so that at the release only its last pages and the end of the form go out. A service
// that refuses a body of unknown length is remembered by its base URL for the rest of the run and
// gets the whole file at the release from then on.
namespace tovira {

// Whether the service at `base_url` is sent a streamed body: not once it has refused one.
bool streams_to(const std::string& base_url);
void remember_stream_refused(const std::string& base_url);
// Whether an answer refuses a body of unknown length: 411 Length Required, 501 or 505 (servers
// that read no chunked body say one of these). A 400 is about what the body said.
bool refuses_unknown_length(long status);
// Forgets every refusal (tests).
void _forget_stream_refusals();

class StreamedTranscription {
 public:
  // Starts the request on a thread of its own; `options` as for transcribe_audio_with (its
  // prompt, time-outs and answer size; its Opus and progress are not used).
  StreamedTranscription(const ServiceSettings& settings, const std::string& default_language,
                        const std::optional<std::string>& language,
                        const TranscribeOptions& options, net::StreamedBody::Source encoded);
  // Aborts a request that was not finished.
  ~StreamedTranscription();
  StreamedTranscription(const StreamedTranscription&) = delete;
  StreamedTranscription& operator=(const StreamedTranscription&) = delete;

  // At the release: ends the body with the rest of `opus` (the whole recording's Ogg Opus) and
  // waits for the transcript, reporting the rest's progress and ending at `cancel`. Nothing when
  // the service did not take the streamed request (it refused it, or the connection broke): the
  // caller then sends the whole file, on a fresh connection. Throws TranscriptionError for the
  // service's failure.
  std::optional<std::string> finish(
      const std::vector<std::uint8_t>& opus,
      const std::function<void(std::uint64_t sent, std::uint64_t total)>& on_progress,
      const std::atomic<bool>* cancel);
  // The hold ended with nothing to transcribe: the request ends before its body does, so the
  // service never transcribes it.
  void abort() noexcept;
  // Bytes encoded that the connection has not taken yet.
  [[nodiscard]] std::uint64_t backlog() const;

 private:
  struct Shared;  // with the request's thread, which may outlive this object after an abort
  std::shared_ptr<Shared> shared_;
  std::uint64_t upload_limit_ = 0;  // 0: none known
};

}  // namespace tovira
