#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Which encoding of a recording goes to a service: Ogg Opus (a twelfth of the bytes) or the WAV.
// A service that refuses Opus is remembered by its base URL for the rest of the run and gets the
// WAV from then on.
namespace tovira {

// UPLOAD_FORMAT's values: "wav", "opus", or "auto" (anything else), which sends Opus to distant
// services only: a local one gains nothing from smaller uploads.
bool sends_opus(const std::string& upload_format, const std::string& base_url);

// Whether an answer refuses the upload's format: 415, or 400 naming the format or the codec.
bool refuses_format(long status, std::string_view body);

void remember_opus_refused(const std::string& base_url);

// The largest upload the service takes in one request, where it is known: 25 MB for OpenAI's.
std::optional<std::uint64_t> upload_limit_bytes(const std::string& base_url);
inline constexpr std::uint64_t OPENAI_UPLOAD_LIMIT = std::uint64_t{25} << 20;
// "1.4 GB", "25 MB", "512 kB" for a message.
std::string size_words(std::uint64_t bytes);
// Forgets every refusal (tests).
void _forget_opus_refusals();

}  // namespace tovira
