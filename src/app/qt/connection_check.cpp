/*
 * Tries the speech service with two real requests, one after the other, and builds a report of up
 * to three lines: a clear-text warning, the transcription's result and the refinement's. A request
 * that got no HTTP answer is reported by its failure, while an answered one goes through
 * verdict(). Both ways out make the text readable and redact the key.
 */
#include "app/qt/connection_check.h"

#include <cstddef>
#include <optional>
#include <vector>

#include "audio/wav.h"
#include "net/address.h"
#include "net/http.h"
#include "net/json_body.h"

namespace tovira {

namespace {

// Used as both the sample rate and the number of samples, which makes the recording exactly one
// second long.
constexpr int SILENCE_RATE = 16000;

// The limits hold for each request separately, so a full check can take about 30 seconds, twice
// the deadline.
net::RequestLimits test_limits() {
  net::RequestLimits limits;
  limits.timeout_seconds = 10.0;
  limits.deadline_seconds = 15.0;
  limits.max_response_bytes = std::size_t{1} << 20;
  return limits;
}

// An empty key yields no header at all, not one with an empty token.
std::vector<net::Header> authorization(const std::string& key) {
  if (key.empty()) {
    return {};
  }
  return {net::bearer_authorization(key)};
}

// What one endpoint's answer means to the user; `unavailable` is said of a missing endpoint.
std::string verdict(const net::Outcome& outcome, const std::string& unavailable) {
  // Only meaningful when outcome.failure is empty, which check_connection tests first. For
  // example, 204 counts as working, 403 as a refused key, and 500 falls through to the last line.
  const long status = outcome.response.status;
  if (status >= 200 && status < 300) {
    return "works.";
  }
  if (status == 401 || status == 403) {
    return "the service refused the key (HTTP " + std::to_string(status) + ").";
  }
  if (status == 404) {
    return unavailable + " (HTTP 404).";
  }
  return "the service answered HTTP " + std::to_string(status) + ".";
}

}  // namespace

// The empty result for "no warning" lets check_connection start its report with it directly.
std::string clear_text_warning(const std::string& base_url) {
  if (!net::sends_key_in_clear(base_url)) {
    return {};
  }
  return "Warning: plain http beyond this machine and its network: the key and what you say "
         "travel unencrypted. Use https.";
}

std::string check_connection(const ServiceSettings& service) {
  std::string base = service.base_url;
  // The paths below begin with a slash, so a base ending in "/v1//" is cut to "/v1" to avoid
  // doubled slashes.
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  std::string report = clear_text_warning(base);
  auto add = [&report](const std::string& line) { report += (report.empty() ? "" : "\n") + line; };

  const std::vector<float> silence(SILENCE_RATE, 0.0F);
  const WavBytes wav = encode_wav(silence.data(), silence.size(), 1, SILENCE_RATE);
  // Holds a pointer to wav, which therefore has to live until the request is done.
  const net::FilePart file{"file", "silence.wav", "audio/wav", &wav};
  const net::Outcome heard =
      net::post_multipart(base + "/audio/transcriptions", authorization(service.api_key),
                          {{"model", service.transcription_model}}, file, test_limits());
  if (heard.failure) {
    // The service is not there at all: the second request would only say the same.
    add(net::cant_reach(base, *heard.failure)
            .value_or("Could not reach the service: " + *heard.failure) +
        ".");
    // A failure's text comes from outside this function and could contain the key, so the whole
    // report is redacted, not just selected parts.
    return net::redact(net::readable_text(report), service.api_key);
  }
  add("Transcription: " + verdict(heard, "this service does not transcribe"));

  net::Json chat;
  chat["model"] = service.refine_model;
  chat["messages"] = net::Json::array({{{"role", "user"}, {"content", "Reply with OK."}}});
  std::vector<net::Header> headers{{"Content-Type", "application/json"}};
  if (!service.api_key.empty()) {
    headers.push_back(net::bearer_authorization(service.api_key));
  }
  const net::Outcome refined =
      net::post_body(base + "/chat/completions", headers, net::json_text(chat), test_limits());
  // Unlike the first request, a failure here does not end the check early: the transcription's
  // line is already in the report and stays.
  if (refined.failure) {
    add("Refinement: " +
        net::cant_reach(base, *refined.failure)
            .value_or("could not be reached: " + *refined.failure) +
        ".");
  } else {
    add("Refinement: " +
        verdict(refined, "not available: dictations are pasted as transcribed, unrefined"));
  }
  return net::redact(net::readable_text(report), service.api_key);
}

}  // namespace tovira
