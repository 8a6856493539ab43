#include "fake_openai.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tovira::testing {
namespace {

constexpr const char* TRANSCRIPTION_PATH = "/v1/audio/transcriptions";
constexpr const char* COMPLETION_PATH = "/v1/chat/completions";

// Header names compare without regard to case. The four-iterator form of std::equal makes names of
// different length unequal, and the casts are needed because std::tolower is undefined for
// negative char values.
bool same_name(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// A completion echoes the transcript found in the request, so refining leaves the text unchanged;
// without a transcript the content is empty. Any other path, the models list included, gets a 404.
FakeResponse default_answer(const RecordedRequest& request) {
  if (request.path == TRANSCRIPTION_PATH) return FakeResponse::transcription("hello world");
  if (request.path == COMPLETION_PATH) {
    return FakeResponse::completion(transcript_in_refine_request(request).value_or(""));
  }
  return FakeResponse::json(404, R"({"error":{"message":"Not found"}})");
}

}  // namespace

// Gives the first match when a header is repeated.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

// The pointer leads into this request's own parts, so it is valid only while the request lives and
// its parts are unchanged. Unlike headers, part names must match exactly.
const RecordedPart* RecordedRequest::part(const std::string& name) const {
  for (const auto& item : parts) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

std::vector<std::string> RecordedRequest::part_names() const {
  std::vector<std::string> names;
  for (const auto& item : parts)
    names.push_back(item.name);
  return names;
}

FakeResponse FakeResponse::json(int status, std::string body) {
  FakeResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

FakeResponse FakeResponse::text(int status, std::string body, std::string content_type) {
  FakeResponse response;
  response.status = status;
  response.body = std::move(body);
  response.content_type = std::move(content_type);
  return response;
}

FakeResponse FakeResponse::transcription(const std::string& transcript) {
  nlohmann::ordered_json body = {{"text", transcript}};
  // The replace handler puts a substitute character in place of invalid UTF-8, where the default
  // handler would throw in the middle of an answer.
  return json(200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

FakeResponse FakeResponse::completion(const std::string& content) {
  nlohmann::ordered_json body = {{"id", "chatcmpl-fake"},
                                 {"object", "chat.completion"},
                                 {"choices",
                                  {{{"index", 0},
                                    {"message", {{"role", "assistant"}, {"content", content}}},
                                    {"finish_reason", "stop"}}}}};
  return json(200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Setting filler is what makes the handler stream without end: first the start text, then chunks
// of the filler until the client leaves or the server stops.
FakeResponse FakeResponse::endless(std::string start, char filler, std::size_t chunk,
                                   double interval) {
  FakeResponse response = json(200, std::move(start));
  response.filler = filler;
  response.filler_chunk = chunk;
  response.filler_interval = interval;
  return response;
}

std::optional<std::string> transcript_in_refine_request(const RecordedRequest& request) {
  // With exceptions turned off, a broken body parses to a discarded value, which is no object and
  // so ends in nullopt below.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
    return std::nullopt;
  }
  for (const auto& message : body["messages"]) {
    if (!message.is_object() || message.value("role", "") != "user") continue;
    // The first user message decides. The search takes the first opening mark and the last closing
    // one, so marks inside the transcript stay part of it. "<<<\nhi\n>>>" has open 0 and close 6,
    // giving 2 characters, "hi". In "<<<\n>>>" both marks share one newline: close is 3, less than
    // 4, and there is no transcript.
    const auto& content = message.value("content", "");
    const auto open = content.find("<<<\n");
    const auto close = content.rfind("\n>>>");
    if (open == std::string::npos || close == std::string::npos || close < open + 4) {
      return std::nullopt;
    }
    return content.substr(open + 4, close - open - 4);
  }
  return std::nullopt;
}

FakeOpenAIServer::FakeOpenAIServer(int port, int keep_alive_seconds)
    : server_(std::make_unique<httplib::Server>()) {
  if (keep_alive_seconds > 0) {
    server_->set_keep_alive_timeout(keep_alive_seconds);
    // As production servers do: without it, an answer written in two parts waits for the
    // client's delayed acknowledgement on a kept connection.
    server_->set_tcp_nodelay(true);
  } else {
    // Closes each connection after one request.
    server_->set_keep_alive_max_count(1);
  }
  // GET requests (the models list) have no body to read.
  auto handle = [this](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader* read) {
    // Taken before the body is read, so queued answers go out in the order requests arrive, and
    // one of them can hold back the reading itself. A responder's answer cannot, since it is made
    // from the request already read.
    std::optional<FakeResponse> queued;
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        queued = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    // Called after the lock is released, because pause() locks mutex_ itself. If the server stops
    // during the wait, the request is never recorded.
    if (queued && !pause(queued->delay_before_reading)) return;

    RecordedRequest request;
    request.method = req.method;
    request.path = req.path;
    request.client_port = req.remote_port;
    for (const auto& [name, value] : req.headers)
      request.headers.emplace_back(name, value);
    if (read != nullptr && req.is_multipart_form_data()) {
      (*read)(
          [&](const httplib::MultipartFormData& part) {
            // httplib announces a part before it delivers that part's content, so the content
            // callback can append to the last entry.
            request.parts.push_back({part.name, part.filename, part.content_type, {}});
            return true;
          },
          [&](const char* data, std::size_t size) {
            request.parts.back().content.append(data, size);
            return true;
          });
    } else if (read != nullptr) {
      (*read)([&](const char* data, std::size_t size) {
        request.body.append(data, size);
        return true;
      });
    }

    // The callbacks are copied under the lock but called outside it, so they may call the server's
    // own locking methods. The request is recorded first, so an observer already finds it in
    // requests().
    Responder responder;
    std::function<void(const RecordedRequest&)> observer;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      responder = responder_;
      observer = observer_;
    }
    if (observer) observer(request);
    FakeResponse answer =
        queued ? std::move(*queued) : (responder ? responder(request) : default_answer(request));

    if (!pause(answer.delay_before_answer)) return;
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers)
      res.set_header(name, value);
    if (answer.filler) {
      // httplib calls the provider after this handler has returned, so the text must be owned by
      // the lambda and not by the local answer.
      auto start = std::make_shared<std::string>(std::move(answer.body));
      // At least one character, so that every write moves the stream on.
      const std::string chunk(std::max<std::size_t>(answer.filler_chunk, 1), *answer.filler);
      const double interval = answer.filler_interval;
      res.set_chunked_content_provider(
          answer.content_type,
          [this, start, chunk, interval](std::size_t offset, httplib::DataSink& sink) {
            if (offset == 0 && !start->empty()) return sink.write(start->data(), start->size());
            return pause(interval) && sink.write(chunk.data(), chunk.size());
          });
      return;
    }
    if (!answer.stall_after_bytes && !answer.close_after_bytes) {
      res.set_content(answer.body, answer.content_type);
      return;
    }
    // Announces the whole length, so that a connection dropped early is a visible fault.
    auto body = std::make_shared<std::string>(std::move(answer.body));
    // Closing wins if both limits are set. For a body of 100 bytes and a limit of 40, the client
    // is promised 100 and gets 40; then the connection drops, or the other 60 follow after the
    // stall. A cut of 0 acts before the first body byte.
    const std::size_t cut = std::min(
        body->size(), answer.close_after_bytes.value_or(answer.stall_after_bytes.value_or(0)));
    const bool drop = answer.close_after_bytes.has_value();
    const double stall = answer.stall_seconds;
    res.set_content_provider(
        body->size(), answer.content_type,
        [this, body, cut, drop, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset < cut) return sink.write(body->data() + offset, cut - offset);
          if (drop) return false;
          if (!pause(stall)) return false;
          return sink.write(body->data() + offset, body->size() - offset);
        });
  };
  // Both patterns match every path; telling the paths apart is left to the responder or the
  // default answer.
  server_->Post(".*", [handle](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& read) { handle(req, res, &read); });
  server_->Get(".*", [handle](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, nullptr);
  });

  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                    : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  // Thrown before the listener thread starts, so a failed constructor leaves no thread behind to
  // be joined.
  if (port_ <= 0) throw std::runtime_error("fake OpenAI server: cannot listen on 127.0.0.1");
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so a server destroyed at once would hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The flag is set under the lock so that no pause() can miss it between its check and its wait.
// Waiting handlers are woken before the join, which would otherwise last as long as their delays.
FakeOpenAIServer::~FakeOpenAIServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

std::string FakeOpenAIServer::base_url() const {
  // Ends in /v1, so a client adds only the rest, such as /chat/completions.
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

// Each queued answer serves one request, whatever its path, and goes ahead of the responder.
void FakeOpenAIServer::enqueue(FakeResponse response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

void FakeOpenAIServer::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void FakeOpenAIServer::set_observer(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<RecordedRequest> FakeOpenAIServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeOpenAIServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Forgets the recorded requests only; queued answers and callbacks stay.
void FakeOpenAIServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Tells whether the caller may go on: false means the server is stopping. The wait releases
// mutex_, so other requests proceed meanwhile, and with zero or negative seconds only the flag is
// checked.
bool FakeOpenAIServer::pause(double seconds) {
  std::unique_lock lock(mutex_);
  if (seconds > 0) {
    stopping_changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                               [this] { return stopping_; });
  }
  return !stopping_;
}

}  // namespace tovira::testing
