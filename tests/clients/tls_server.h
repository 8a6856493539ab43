/*
 * Runs a single-threaded TLS server for tests, handling one connection at a time and closing each
 * after at most one reply. The constructor loads the certificate, binds a loopback port and starts
 * the thread, so the port in url() is settled before a caller can ask for it. The destructor ends
 * and joins that thread before releasing the listener and the credentials it uses.
 */
#pragma once

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace tovira::testing {

// An https server on 127.0.0.1 that answers every request with 200 and {"text":"over tls"},
// with a certificate that only the test authority (data/tls) vouches for.
class LoopbackTlsServer {
 public:
  LoopbackTlsServer(const std::string& certificate, const std::string& key) {
    gnutls_certificate_allocate_credentials(&credentials_);
    gnutls_certificate_set_x509_key_file(credentials_, certificate.c_str(), key.c_str(),
                                         GNUTLS_X509_FMT_PEM);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    // The address left its port at zero, so the system picked a free one at bind; getsockname
    // reads it back in network byte order.
    port_ = ntohs(address.sin_port);
    // Started last, because serve() reads the listener and the credentials without a lock.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackTlsServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
    gnutls_certificate_free_credentials(credentials_);
  }
  LoopbackTlsServer(const LoopbackTlsServer&) = delete;
  LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

  [[nodiscard]] std::string url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/v1/models";
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd ready{listener_, POLLIN, 0};
      // The 50 ms limit brings the loop back to check stopping_ even when no client comes.
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  void answer(int client) {
    gnutls_session_t session = nullptr;
    gnutls_init(&session, GNUTLS_SERVER);
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_);
    gnutls_transport_set_int(session, client);
    // A client that refuses the certificate hangs up mid-handshake: no SIGPIPE for the test.
    gnutls_transport_set_push_function(
        session, [](gnutls_transport_ptr_t socket, const void* data, size_t size) {
          // gnutls_transport_set_int stored the descriptor itself in the pointer, so it is cast
          // back, not dereferenced.
          return ::send(static_cast<int>(reinterpret_cast<std::intptr_t>(socket)), data, size,
                        MSG_NOSIGNAL);
        });
    gnutls_handshake_set_timeout(session, 5000);
    int result = 0;
    do {
      // Non-fatal results, such as an interrupted call or a warning alert, only mean the handshake
      // must be called again.
      result = gnutls_handshake(session);
    } while (result < 0 && gnutls_error_is_fatal(result) == 0);
    if (result == 0) {
      std::string request;
      char buffer[4096];
      // A request may span several records, so reading goes on until the blank line that ends its
      // headers; a body is not waited for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto got = gnutls_record_recv(session, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      const std::string body = R"({"text":"over tls"})";
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Connection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      gnutls_record_send(session, reply.data(), reply.size());
      // Sends the closing alert without waiting for the client's own.
      gnutls_bye(session, GNUTLS_SHUT_WR);
    }
    gnutls_deinit(session);
  }

  gnutls_certificate_credentials_t credentials_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tovira::testing
