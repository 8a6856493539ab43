#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A minimal HTTPS client for the speech service: connections kept to distant services (see
// keeps_connection), TLS verified against the system store or the one the environment names
// (net/trust.h), and a time-out that bounds every wait for the server rather than
// the whole transfer (a long upload on a slow line is fine as long as bytes keep moving). The
// answer itself is bounded in size and in time. A header with a line break in its value is refused,
// never sent.
namespace tovira::net {

// Initialises the HTTP library for the whole process. main calls it once before any thread
// starts; the request functions call it too, so forgetting it is harmless in single-threaded use.
void global_init();

// Does at start-up what the first request would otherwise pay for after the release: the global
// set-up, an easy handle for the pool, and the seeding of the random generator that multipart
// boundaries (and TLS) draw from, which takes milliseconds once per process. Any thread.
void prepare();

using Header = std::pair<std::string, std::string>;

// A hostile or broken server can send bytes forever (which the per-wait time-out never sees) or a
// body too large to hold; these bound both.
inline constexpr std::size_t MAX_RESPONSE_BYTES = std::size_t{8} << 20;
inline constexpr double RESPONSE_DEADLINE = 60.0;  // seconds

struct RequestLimits {
  double timeout_seconds = 30.0;  // connecting, and each wait for the server
  // The whole response phase, from the moment the request has been sent.
  double deadline_seconds = RESPONSE_DEADLINE;
  std::size_t max_response_bytes = MAX_RESPONSE_BYTES;
  // Whether the connection is kept for later requests to the same server; by default only for a
  // distant one, see keeps_connection.
  std::optional<bool> keep_connection{};
  // Told the request body's bytes sent and its total as they move, on the requesting thread.
  std::function<void(std::uint64_t sent, std::uint64_t total)> on_upload_progress{};
  // Set: the transfer ends soon after with the failure CANCELLED_FAILURE.
  const std::atomic<bool>* cancel = nullptr;
};

inline constexpr const char* CANCELLED_FAILURE = "Cancelled";

// Kept connections spare a distant service's TCP and TLS handshakes, round trips that can take
// longer than the transcription: kept for https, and for plain http to anything but this machine
// or a private network. A local service gains next to nothing from a kept connection, and some
// local servers leave Nagle's algorithm on, which delays every answer on a kept connection by the
// client's delayed acknowledgement.
bool keeps_connection(const std::string& url, const RequestLimits& limits);

struct FormField {
  std::string name;
  std::string value;
};

class StreamedBody;

// The file part's content: `data` in memory (sent from there, never copied), or, when `path` is
// given, the file at `path`, read in pieces as the upload goes, or, when `stream` is given, bytes
// still being made: the body's length is then unknown (HTTP/1.1 sends it chunked) and it cannot
// be sent again, so libcurl's own retry on a dropped kept connection cannot apply.
struct FilePart {
  std::string name;
  std::string filename;
  std::string content_type;
  const std::vector<std::uint8_t>* data = nullptr;  // not owned; must outlive the request
  std::string path{};
  StreamedBody* stream = nullptr;  // not owned; must outlive the request
};

struct Response {
  long status = 0;
  std::string body;  // the raw bytes, not necessarily UTF-8
  // Whether the whole request body had gone out when the answer came; false for a server that
  // answered (a refusal) before the end of a streamed body.
  bool body_sent = true;
};

// Either a response (any status) or a description of why none arrived.
struct Outcome {
  std::optional<std::string> failure;
  Response response;
  // The failure is the connection's: it closed or broke (not a time-out, a cancel or a refusal),
  // so the same request on a fresh connection may well succeed.
  bool connection_lost = false;
};

// POSTs a multipart/form-data body: the text fields in the given order, then the file part.
Outcome post_multipart(const std::string& url, const std::vector<Header>& headers,
                       const std::vector<FormField>& fields, const FilePart& file,
                       const RequestLimits& limits);

// POSTs `body` as it is; the caller names its content type among `headers`.
Outcome post_body(const std::string& url, const std::vector<Header>& headers,
                  const std::string& body, const RequestLimits& limits);

// GETs the URL (a small authenticated probe such as the settings window's connection test).
Outcome get(const std::string& url, const std::vector<Header>& headers,
            const RequestLimits& limits);

}  // namespace tovira::net
