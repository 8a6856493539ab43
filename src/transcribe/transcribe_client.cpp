/*
 * Sends a recording to a service's transcription endpoint as a multipart form and turns the answer
 * into a trimmed transcript or a TranscriptionError. The entry points for bytes in memory and for
 * a file both wrap their WAV in a WavSource and meet in transcribe_wav. That builds the fields,
 * picks Ogg Opus or WAV, checks the size and posts, then posts the WAV if the service refuses the
 * Opus. Building the fields and reading the answer stand apart because the streamed request shares
 * them. Errors raised here leave through fail, which redacts the key.
 */
#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "net/address.h"
#include "net/http.h"
#include "net/json_body.h"
#include "transcribe/transcribe.h"
#include "transcribe/transcription_form.h"
#include "transcribe/upload_format.h"

namespace tovira {
namespace {

constexpr double PREVIEW_TIMEOUT = 6.0;

// Error texts may reach a notification and the log: valid UTF-8, and never the key, even when a
// server echoes it back.
[[noreturn]] void fail(const std::string& message, const ServiceSettings& settings) {
  throw TranscriptionError(net::redact(net::readable_text(message), settings.api_key));
}

std::string quoted(std::string_view server_text, const ServiceSettings& settings) {
  return net::server_text(server_text, settings.api_key);
}

}  // namespace

std::string _temperature_text(double temperature) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, temperature);
  // to_chars writes no terminating null, so the end of the text is result.ptr. The shortest form
  // of a double fits easily in 64 characters.
  std::string text(buffer, result.ptr);
  // 1.0 comes out as "1" and gets its ".0" here. "0.2" has a point already, "1e-05" an exponent,
  // and "inf" and "nan" hold letters of the set, so those stay unchanged.
  if (text.find_first_of(".enai") == std::string::npos) {
    text += ".0";
  }
  return text;
}

std::vector<net::FormField> transcription_fields(const ServiceSettings& settings,
                                                 const std::string& default_language,
                                                 const std::optional<std::string>& language,
                                                 const TranscribeOptions& options) {
  const std::string effective_language =
      language && !language->empty() ? *language : default_language;

  std::vector<net::FormField> fields{{"model", settings.transcription_model}};
  // Tested after the fallback, so a configured "auto" drops the field just as a passed one does,
  // and a passed "auto" overrides a default such as "de".
  if (!effective_language.empty() && effective_language != "auto") {
    fields.push_back({"language", effective_language});
  }
  if (options.prompt && !options.prompt->empty()) {
    fields.push_back({"prompt", *options.prompt});
  }
  if (options.temperature) {
    fields.push_back({"temperature", _temperature_text(*options.temperature)});
  }
  return fields;
}

std::string read_transcript(const net::Outcome& outcome, const ServiceSettings& settings) {
  if (outcome.failure) {
    // A service out of reach is named (without credentials), so the user knows what to start.
    fail(net::cant_reach(settings.base_url, *outcome.failure)
             .value_or("Network error during transcription: " + *outcome.failure),
         settings);
  }

  const auto& response = outcome.response;
  const net::ParsedBody parsed = net::parse_json_body(response.body);
  // Comes before the JSON check so that a 502 with an HTML page is reported by its status and
  // text, not as an unreadable answer. Any status but 200 is a failure.
  if (response.status != 200) {
    fail("Transcription failed with status " + std::to_string(response.status) + ": " +
             quoted(parsed.json ? net::json_text(*parsed.json) : response.body, settings),
         settings);
  }
  // The answer arrived whole: the network is not at fault, the answer is.
  if (!parsed.json) {
    fail("Unreadable answer during transcription: " + quoted(parsed.error, settings), settings);
  }

  const net::Json& result = *parsed.json;
  // Starting at the whole answer lets a bare JSON string pass as the transcript. In an object
  // "text" wins over "transcription"; with neither, the pointer stays on the object and the string
  // check below rejects it.
  const net::Json* transcript = &result;
  if (result.is_object()) {
    if (result.contains("text")) {
      transcript = &result["text"];
    } else if (result.contains("transcription")) {
      transcript = &result["transcription"];
    }
  }
  // A member that is not a string is as unusable as a missing one.
  if (!transcript->is_string()) {
    fail("Unexpected response format: " + quoted(net::json_text(result), settings), settings);
  }
  return text::trim(transcript->get_ref<const std::string&>());
}

TranscribeOptions preview_chunk_options(const std::optional<std::string>& prompt) {
  // What is not set here keeps its default; without Opus a preview goes up as WAV.
  TranscribeOptions options;
  options.prompt = prompt;
  options.temperature = 0.0;
  options.timeout = PREVIEW_TIMEOUT;
  options.max_response_bytes = MAX_PREVIEW_RESPONSE_BYTES;
  return options;
}

namespace {

// Refuses, before a byte goes out, an upload larger than the service takes in one request.
void check_size(std::uint64_t bytes, const ServiceSettings& settings,
                const TranscribeOptions& options) {
  // The caller's limit wins over the service's known one. With neither, any size passes, and an
  // upload of exactly the limit is still allowed.
  const auto limit =
      options.upload_limit ? options.upload_limit : upload_limit_bytes(settings.base_url);
  if (limit && bytes > *limit) {
    fail("Recording too large to upload: " + size_words(bytes) + ", over the service's " +
             size_words(*limit) + " limit for one request",
         settings);
  }
}

// The WAV as a form part, from memory or from its file, and its size.
struct WavSource {
  // For a recording on disk the part carries just a path, so the size has to travel beside it.
  net::FilePart part;
  std::uint64_t bytes = 0;
};

std::string transcribe_wav(const ServiceSettings& settings, const std::string& default_language,
                           const WavSource& wav, const std::optional<std::string>& language,
                           const TranscribeOptions& options);

}  // namespace

std::string transcribe_audio_with(const ServiceSettings& settings,
                                  const std::string& default_language, const WavBytes& wav_bytes,
                                  const std::optional<std::string>& language,
                                  const TranscribeOptions& options) {
  // The part holds the address of the caller's bytes, which must stay alive until this call
  // returns.
  return transcribe_wav(settings, default_language,
                        {{"file", "recording.wav", "audio/wav", &wav_bytes}, wav_bytes.size()},
                        language, options);
}

std::string transcribe_file_with(const ServiceSettings& settings,
                                 const std::string& default_language,
                                 const std::filesystem::path& wav_file,
                                 const std::optional<std::string>& language,
                                 const TranscribeOptions& options) {
  std::error_code error;
  // The error_code form keeps a missing file from throwing a filesystem_error, so callers have
  // just TranscriptionError to handle.
  const std::uintmax_t bytes = std::filesystem::file_size(wav_file, error);
  if (error) {
    fail("Cannot read the recording " + wav_file.string() + ": " + error.message(), settings);
  }
  WavSource wav{{"file", "recording.wav", "audio/wav"}, bytes};
  wav.part.path = wav_file.string();
  return transcribe_wav(settings, default_language, wav, language, options);
}

namespace {

std::string transcribe_wav(const ServiceSettings& settings, const std::string& default_language,
                           const WavSource& wav_source, const std::optional<std::string>& language,
                           const TranscribeOptions& options) {
  const std::vector<net::FormField> fields =
      transcription_fields(settings, default_language, language, options);
  // Shared by both attempts, so a second one repeats the same fields and is given the full
  // time-outs anew.
  const auto post = [&](const net::FilePart& file) {
    return net::post_multipart(settings.base_url + "/audio/transcriptions",
                               {net::bearer_authorization(settings.api_key)}, fields, file,
                               {.timeout_seconds = options.timeout,
                                .deadline_seconds = options.deadline,
                                .max_response_bytes = options.max_response_bytes,
                                .on_upload_progress = options.on_upload_progress,
                                .cancel = options.cancel});
  };
  const net::FilePart& wav = wav_source.part;
  // Missing or empty Opus falls back to the WAV, as does a format setting or service that
  // sends_opus turns down.
  const bool opus = options.opus != nullptr && !options.opus->empty() &&
                    sends_opus(options.upload_format, settings.base_url);
  // Measures what will really go out: under a 25 MB limit, a 60 MB WAV can still be sent as 6 MB
  // of Opus.
  check_size(opus ? options.opus->size() : wav_source.bytes, settings, options);
  net::Outcome outcome =
      post(opus ? net::FilePart{"file", "recording.ogg", "audio/ogg", options.opus} : wav);
  // A request that failed on the way has no answer to judge, so it is not repeated as WAV and goes
  // straight to read_transcript.
  if (opus && !outcome.failure && refuses_format(outcome.response.status, outcome.response.body)) {
    remember_opus_refused(settings.base_url);
    log_line("[Upload] The service refused Ogg Opus (status " +
             std::to_string(outcome.response.status) + "); it gets WAV from now on");
    // The WAV was not measured above and is usually far larger than the Opus, so it may be over
    // the limit where the Opus was not; the user then gets the size error.
    check_size(wav_source.bytes, settings, options);
    outcome = post(wav);
  }
  // Reads the last attempt's outcome, so an error answer to the WAV is the one reported.
  return read_transcript(outcome, settings);
}

}  // namespace

}  // namespace tovira
