#pragma once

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
// Forgets every refusal (tests).
void _forget_opus_refusals();

}  // namespace tovira
