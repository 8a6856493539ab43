#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

// An OpenAI-compatible speech service on 127.0.0.1 for tests: it records every request and answers
// from a programmable queue, including answers that are late, stall half-way or break off.
namespace tovira::testing {

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  // Header names as sent; order is alphabetical (case-insensitive), not the order on the wire.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // the raw body of a request that is not multipart
  std::vector<RecordedPart> parts;  // multipart parts in the order they were sent
  // The client's port: requests with the same one came over the same connection.
  int client_port = 0;

  // The value of the first header of that name (case-insensitive), if any.
  [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
  [[nodiscard]] const RecordedPart* part(const std::string& name) const;
  [[nodiscard]] std::vector<std::string> part_names() const;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Further response headers (ETag, X-Linked-Etag, ...).
  std::vector<std::pair<std::string, std::string>> headers;
  // Seconds to wait before reading the request body: a large upload then stalls half-way.
  // Honoured for queued responses only (a responder runs after the body has been read).
  double delay_before_reading = 0.0;
  // Seconds to wait after the request has been read, before the status line goes out.
  double delay_before_answer = 0.0;
  // Sends this many body bytes, then waits `stall_seconds`, then sends the rest.
  std::optional<std::size_t> stall_after_bytes;
  double stall_seconds = 0.0;
  // Sends this many body bytes of the announced length, then drops the connection.
  std::optional<std::size_t> close_after_bytes;
  // After `body`, a body that never ends (chunked): `filler_chunk` bytes of `filler` every
  // `filler_interval` seconds until the client gives up or the server stops.
  std::optional<char> filler;
  std::size_t filler_chunk = 64 * 1024;
  double filler_interval = 0.0;

  static FakeResponse json(int status, std::string body);
  static FakeResponse text(int status, std::string body, std::string content_type = "text/html");
  // 200 with {"text": transcript}.
  static FakeResponse transcription(const std::string& transcript);
  // 200 with a chat completion whose first choice's message content is `content`.
  static FakeResponse completion(const std::string& content);
  // 200 that starts with `start` and goes on with `filler` for ever, e.g. whitespace after
  // nothing, or the letters of a JSON string that is never closed.
  static FakeResponse endless(std::string start, char filler, std::size_t chunk = 64 * 1024,
                              double interval = 0.0);
};

// The raw transcript inside a refinement request's user message ("<<<\n...\n>>>"), if any.
std::optional<std::string> transcript_in_refine_request(const RecordedRequest& request);

class FakeOpenAIServer {
 public:
  using Responder = std::function<FakeResponse(const RecordedRequest&)>;

  // Listens on a free port of 127.0.0.1 (or on `port` when it is not 0) at once. Connections
  // close after each answer unless `keep_alive_seconds` is given: then an idle one stays open
  // that long, as a real service keeps it, and the destructor may wait as long for it.
  explicit FakeOpenAIServer(int port = 0, int keep_alive_seconds = 0);
  ~FakeOpenAIServer();
  FakeOpenAIServer(const FakeOpenAIServer&) = delete;
  FakeOpenAIServer& operator=(const FakeOpenAIServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:{port}/v1"; the service paths are below it.
  [[nodiscard]] std::string base_url() const;

  // Queued responses answer the requests in arrival order, whatever their path.
  void enqueue(FakeResponse response);
  // Answers when the queue is empty. The default answers a transcription with "hello world", a
  // chat completion with the transcript of its user message, and any other path with 404.
  void set_responder(Responder responder);
  // Called with every request once it has been read (e.g. to write a log).
  void set_observer(std::function<void(const RecordedRequest&)> observer);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::size_t request_count() const;
  void clear_requests();

 private:
  // Sleeps unless the server is stopping; false when it stopped early.
  bool pause(double seconds);

  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  std::deque<FakeResponse> queue_;
  Responder responder_;
  std::function<void(const RecordedRequest&)> observer_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace tovira::testing
