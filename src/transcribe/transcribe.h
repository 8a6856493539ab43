#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/service_errors.h"
#include "common/service_settings.h"
#include "net/http.h"

namespace tovira {

// A preview's answer is a few words; anything near this is not one.
inline constexpr std::size_t MAX_PREVIEW_RESPONSE_BYTES = std::size_t{1} << 20;

struct TranscribeOptions {
  std::optional<std::string> prompt;         // sent when not empty
  std::optional<double> temperature;         // sent when present, 0.0 included
  double timeout = 30.0;                     // seconds, for connecting and for each wait for data
  double deadline = net::RESPONSE_DEADLINE;  // seconds for the whole answer once sent
  std::size_t max_response_bytes = net::MAX_RESPONSE_BYTES;
  // The recording as Ogg Opus, encoded while it was captured; sent in place of the WAV where
  // `upload_format` and the service allow (transcribe/upload_format.h). A refusal of the format
  // sends the WAV at once. Not owned.
  const std::vector<std::uint8_t>* opus = nullptr;
  std::string upload_format = "auto";  // UPLOAD_FORMAT
  // The upload's bytes sent of its total, as they move; and the user's cancel (net/http.h).
  std::function<void(std::uint64_t sent, std::uint64_t total)> on_upload_progress{};
  const std::atomic<bool>* cancel = nullptr;
  // The largest upload sent in one request; absent: the service's own where known
  // (transcribe/upload_format.h). A larger recording is refused before a byte goes out.
  std::optional<std::uint64_t> upload_limit{};
};

// Transcribes a complete WAV file with one settings snapshot, which the caller takes per request.
// `language` absent or empty means `default_language` (the configured TRANSCRIPTION_LANGUAGE);
// "auto" sends no language. Returns the trimmed transcript (possibly empty); throws
// TranscriptionError.
std::string transcribe_audio_with(const ServiceSettings& settings,
                                  const std::string& default_language, const WavBytes& wav_bytes,
                                  const std::optional<std::string>& language,
                                  const TranscribeOptions& options);

// The same for a WAV file on disk (a kept recording), read in pieces as it goes up: a long
// recording is never held in memory.
std::string transcribe_file_with(const ServiceSettings& settings,
                                 const std::string& default_language,
                                 const std::filesystem::path& wav_file,
                                 const std::optional<std::string>& language,
                                 const TranscribeOptions& options);

// Temperature 0.0, a 6-second time-out and a smaller answer, for previews while recording.
TranscribeOptions preview_chunk_options(const std::optional<std::string>& prompt);

// A temperature as the form sends it: the shortest text that reads back as the same number,
// always with a decimal point ("0.0", "0.2", "1.0").
std::string _temperature_text(double temperature);

}  // namespace tovira
