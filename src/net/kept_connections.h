#pragma once

#include <curl/curl.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The connections kept between requests: the idle easy handles that hold them, and how long each
// server leaves an idle one open, so that a request never goes out on a connection the server has
// already dropped.
namespace tovira::net {

// Idle easy handles, each keeping the connections of its last requests open: the next request to
// the same server skips the TCP and TLS handshakes, which cost round trips to a distant service.
// libcurl's shared connection cache is not safe between concurrent threads, so a handle (with its
// connections) belongs to one request at a time, and requests running at once take different ones.
class HandlePool {
 public:
  static HandlePool& instance();
  CURL* take();
  // Takes a handle whose options have been reset; closes it when enough are idle.
  void give_back(CURL* handle);

 private:
  // As many as run at once (a preview's request, the streamed one and a warm-up): each idle
  // handle also holds its connections' TLS state and its cached certificate store.
  static constexpr std::size_t MAX_IDLE = 3;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

// Without a word from the server, a kept connection idle this long is not used again: below the
// minute after which common load balancers drop idle connections without a word.
inline constexpr double DEFAULT_IDLE_LIMIT = 50.0;  // seconds
// A connection is given up this long before the server's own limit.
inline constexpr double IDLE_MARGIN = 2.0;  // seconds

// The seconds of "timeout=N" in a Keep-Alive header's value; nothing when it has none.
std::optional<double> keep_alive_timeout(std::string_view header_value);

// What the server at the URL's origin said of its idle limit (Keep-Alive), or nothing.
std::optional<double> idle_limit(const std::string& url);
void remember_idle_limit(const std::string& url, double seconds);
// The longest a kept connection to the URL's origin may have been idle and still be used, in
// whole seconds as libcurl counts them (it reuses a connection idle for less than one more).
long reuse_age(const std::string& url);
// How often a connection kept for a later request is used (probed) so that it stays open: just
// within the reuse age, at most every `longest` seconds, and no more often than twice a second.
double keep_open_interval(const std::string& url, double longest);
// Forgets every server's limit (tests).
void _forget_idle_limits();

}  // namespace tovira::net
