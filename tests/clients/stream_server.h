#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovira::testing {

struct StreamRequest {
  int connection = 0;  // in the order accepted, from 1
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
  bool chunked = false;
  std::string body;       // as decoded so far
  bool complete = false;  // the body's end arrived
  bool answered = false;
  bool closed = false;  // the connection ended before an answer
  [[nodiscard]] bool whole_form() const {
    const auto type = headers.find("content-type");
    if (type == headers.end()) return false;
    const auto at = type->second.find("boundary=");
    return complete && at != std::string::npos &&
           body.ends_with("--" + type->second.substr(at + 9) + "--\r\n");
  }
};
struct StreamBehaviour {
  int refuse_chunked_with = 0;           // this status at a chunked request's headers, then close
  std::size_t drop_chunked_after = 0;    // closes a chunked request after this many body bytes
  double close_idle_after = 0.0;         // closes a kept connection idle this long (0: never)
  bool close_on_second_request = false;  // a kept connection closes as its next request comes
  double ignore_idle_after = 0.0;        // a connection idle this long is read, never answered
  int keep_alive_timeout = 0;            // named in a Keep-Alive header when set
  std::string transcript = "streamed words";
  int transcription_status = 200;
  bool never_read = false;  // a line that carries nothing: not even the headers are read
};

// A raw HTTP/1.1 service on 127.0.0.1 that shows what arrives byte by byte, which a library
// server hides: whether a request body was chunked, how much of it came while the client was
// still speaking, and whether it ever ended. Each connection has a thread of its own, and the
// service can refuse chunked bodies, drop connections and name an idle limit.
class StreamServer {
 public:
  using Request = StreamRequest;
  using Behaviour = StreamBehaviour;

  explicit StreamServer(Behaviour behaviour = {}) : behaviour_(std::move(behaviour)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (behaviour_.never_read) {
      // A small window (before listen, so accepted sockets inherit it) fills at once.
      const int bytes = 4096;
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~StreamServer() {
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> connections;
    {
      const std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (auto& connection : connections)
      connection.join();
    ::close(listener_);
  }
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  [[nodiscard]] std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
  }
  [[nodiscard]] std::vector<Request> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  [[nodiscard]] int connections() const { return accepted_; }
  // Waits (briefly) until `ready` holds of the requests; false when it never did.
  bool wait_for(const std::function<bool(const std::vector<Request>&)>& ready,
                double seconds = 5.0) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return ready(requests_); });
  }

 private:
  using Clock = std::chrono::steady_clock;

  void accept_loop() {
    while (!stopping_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      const int number = ++accepted_;
      const std::lock_guard lock(mutex_);
      connections_.emplace_back([this, client, number] {
        serve(client, number);
        ::close(client);
      });
    }
  }

  // Reads more into `buffer`; false once the peer closed, the server stops, or (with a limit)
  // the connection stayed idle for `idle` seconds.
  bool fill(int client, std::string& buffer, double idle = 0.0) {
    const auto since = Clock::now();
    while (!stopping_) {
      pollfd ready{client, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) {
        if (idle > 0 && Clock::now() - since >= std::chrono::duration<double>(idle)) return false;
        continue;
      }
      char bytes[4096];
      const auto got = ::recv(client, bytes, sizeof bytes, 0);
      if (got <= 0) return false;
      buffer.append(bytes, static_cast<std::size_t>(got));
      return true;
    }
    return false;
  }

  // Updates the request's record (index `at`) and wakes the waiters.
  void record(std::size_t at, const std::function<void(Request&)>& change) {
    {
      const std::lock_guard lock(mutex_);
      change(requests_[at]);
    }
    changed_.notify_all();
  }

  void reply(int client, int status, const std::string& body, bool close) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " +
                       "application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n";
    if (behaviour_.keep_alive_timeout > 0) {
      text += "Keep-Alive: timeout=" + std::to_string(behaviour_.keep_alive_timeout) + "\r\n";
    }
    text += close ? "Connection: close\r\n\r\n" : "\r\n";
    text += body;
    ::send(client, text.data(), text.size(), MSG_NOSIGNAL);
  }

  void serve(int client, int number) {
    if (behaviour_.never_read) {
      while (!stopping_)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    std::string buffer;
    for (int served = 0;; ++served) {
      // Waiting for the next request on a kept connection.
      std::size_t end = std::string::npos;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const double idle = served == 0 ? 0.0 : behaviour_.close_idle_after;
        const auto since = Clock::now();
        if (!fill(client, buffer, idle)) return;
        if (served > 0 && behaviour_.ignore_idle_after > 0 &&
            Clock::now() - since >= std::chrono::duration<double>(behaviour_.ignore_idle_after)) {
          while (fill(client, buffer)) {
          }
          return;  // as a gateway that forgot the connection: bytes go nowhere
        }
      }
      if (served > 0 && behaviour_.close_on_second_request) return;
      Request request;
      request.connection = number;
      parse_head(buffer.substr(0, end), request);
      buffer.erase(0, end + 4);
      std::size_t at = 0;
      {
        const std::lock_guard lock(mutex_);
        at = requests_.size();
        requests_.push_back(request);
      }
      changed_.notify_all();
      if (request.chunked && behaviour_.refuse_chunked_with != 0) {
        reply(client, behaviour_.refuse_chunked_with, R"({"error":{"message":"Length Required"}})",
              true);
        record(at, [](Request& r) { r.answered = true; });
        // As web servers close: the answer stays readable while the client still sends.
        ::shutdown(client, SHUT_WR);
        while (fill(client, buffer, 2.0))
          buffer.clear();
        return;
      }
      if (!read_body(client, buffer, request, at)) {
        record(at, [](Request& r) { r.closed = true; });
        return;
      }
      const bool transcription = request.path.ends_with("/audio/transcriptions");
      if (transcription && behaviour_.transcription_status != 200) {
        reply(client, behaviour_.transcription_status, R"({"error":{"message":"refused"}})", false);
      } else {
        reply(client, 200,
              transcription ? R"({"text":")" + behaviour_.transcript + R"("})" : R"({"data":[]})",
              false);
      }
      record(at, [](Request& r) { r.answered = true; });
    }
  }

  static void parse_head(const std::string& head, Request& request) {
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t space = first.find(' ');
    request.method = first.substr(0, space);
    request.path = first.substr(space + 1, first.find(' ', space + 1) - space - 1);
    while (line_end != std::string::npos && line_end < head.size()) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(line_end + 2, next - line_end - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
        request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      line_end = next;
    }
    const auto coding = request.headers.find("transfer-encoding");
    request.chunked = coding != request.headers.end() && coding->second == "chunked";
  }

  // Reads the body as it comes, recording each piece; false when the connection is to close.
  bool read_body(int client, std::string& buffer, const Request& request, std::size_t at) {
    if (!request.chunked) {
      const auto length = request.headers.find("content-length");
      const std::size_t size = length == request.headers.end() ? 0 : std::stoul(length->second);
      while (buffer.size() < size) {
        if (!fill(client, buffer)) return false;
      }
      record(at, [&](Request& r) {
        r.body = buffer.substr(0, size);
        r.complete = true;
      });
      buffer.erase(0, size);
      return true;
    }
    std::size_t received = 0;
    for (;;) {
      std::size_t line = std::string::npos;
      while ((line = buffer.find("\r\n")) == std::string::npos) {
        if (!fill(client, buffer)) return false;
      }
      const std::size_t size = std::stoul(buffer.substr(0, line), nullptr, 16);
      while (buffer.size() < line + 2 + size + 2) {
        if (!fill(client, buffer)) return false;
      }
      const std::string piece = buffer.substr(line + 2, size);
      buffer.erase(0, line + 2 + size + 2);
      if (size == 0) {
        record(at, [](Request& r) { r.complete = true; });
        return true;
      }
      received += size;
      record(at, [&](Request& r) { r.body += piece; });
      if (behaviour_.drop_chunked_after > 0 && received >= behaviour_.drop_chunked_after) {
        return false;
      }
    }
  }

  const Behaviour behaviour_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
};

}  // namespace tovira::testing
