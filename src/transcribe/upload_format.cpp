/*
 * Chooses between Opus and WAV for an upload and recognises when a service turns Opus down.
 * Refusals live in one process-wide set behind a mutex: remember_opus_refused adds a base URL and
 * sends_opus consults the set, so later choices for that URL fall to WAV. URLs are matched there
 * exactly as given, so both calls need the same spelling. The rest maps a base URL to its upload
 * limit and words byte counts for messages.
 */
#include "transcribe/upload_format.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <set>

#include "common/text.h"
#include "net/trust.h"

namespace tovira {
namespace {

struct Refusals {
  std::mutex mutex;
  std::set<std::string> base_urls;
};

Refusals& refusals() {
  // Never destroyed: a request may still run on a detached thread at exit.
  static auto* kept = new Refusals;  // NOLINT(cppcoreguidelines-owning-memory)
  return *kept;
}

bool refused(const std::string& base_url) {
  auto& kept = refusals();
  const std::lock_guard lock(kept.mutex);
  return kept.base_urls.contains(base_url);
}

}  // namespace

bool sends_opus(const std::string& upload_format, const std::string& base_url) {
  const std::string format = text::to_lower(text::trim(upload_format));
  // A remembered refusal outranks even an explicit "opus", or the same service would be asked in
  // vain again.
  if (format == "wav" || refused(base_url)) {
    return false;
  }
  return format == "opus" || !net::is_local_host(base_url);
}

bool refuses_format(long status, std::string_view body) {
  constexpr long BAD_REQUEST = 400;
  constexpr long UNSUPPORTED_MEDIA_TYPE = 415;
  if (status == UNSUPPORTED_MEDIA_TYPE) {
    return true;
  }
  if (status != BAD_REQUEST) {
    return false;
  }
  const std::string lower = text::to_lower(std::string(body));
  constexpr std::array<std::string_view, 6> NAMES{"format", "ogg",         "opus",
                                                  "codec",  "unsupported", "file type"};
  return std::ranges::any_of(
      NAMES, [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

void remember_opus_refused(const std::string& base_url) {
  auto& kept = refusals();
  const std::lock_guard lock(kept.mutex);
  kept.base_urls.insert(base_url);
}

std::optional<std::uint64_t> upload_limit_bytes(const std::string& base_url) {
  const std::string lower = text::to_lower(text::trim(base_url));
  // The slash ends the host name, so a longer host that merely begins alike does not match; the
  // bare form is therefore compared separately.
  if (lower.starts_with("https://api.openai.com/") || lower == "https://api.openai.com") {
    return OPENAI_UPLOAD_LIMIT;
  }
  return std::nullopt;
}

std::string size_words(std::uint64_t bytes) {
  constexpr double KILO = 1024.0;
  const auto value = static_cast<double>(bytes);
  char text[32];
  // Units are powers of 1024: 26214400 bytes give "25 MB", 1610612736 give "1.5 GB".
  if (value >= KILO * KILO * KILO) {
    std::snprintf(text, sizeof text, "%.1f GB", value / (KILO * KILO * KILO));
  } else if (value >= KILO * KILO) {
    std::snprintf(text, sizeof text, "%.0f MB", value / (KILO * KILO));
  } else {
    std::snprintf(text, sizeof text, "%.0f kB", value / KILO);
  }
  return text;
}

void _forget_opus_refusals() {
  auto& kept = refusals();
  const std::lock_guard lock(kept.mutex);
  kept.base_urls.clear();
}

}  // namespace tovira
