/*
 * Lends out libcurl easy handles one request at a time and works out how long a connection left
 * idle in them may still be reused. Idle limits sit in a table keyed by origin:
 * remember_idle_limit() fills it in the seconds keep_alive_timeout() parses, and reuse_age() and
 * keep_open_interval() derive their answers from it. The pool and the table each have their own
 * mutex, and neither is held while libcurl opens or closes a handle or parses a URL.
 */
#include "net/kept_connections.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>

#include "common/text.h"

namespace tovira::net {
namespace {

struct IdleLimits {
  std::mutex mutex;
  std::map<std::string, double> seconds;  // by origin
};

IdleLimits& idle_limits() {
  // Never destroyed: a request may still run on a detached thread at exit.
  static auto* kept = new IdleLimits;  // NOLINT(cppcoreguidelines-owning-memory)
  return *kept;
}

// scheme://host:port, as libcurl's URL parser reads it; nothing for a URL it cannot read.
std::optional<std::string> origin_of(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string origin;
  for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) {
      return std::nullopt;
    }
    origin += text::to_lower(value);
    origin += part == CURLUPART_SCHEME ? "://" : part == CURLUPART_HOST ? ":" : "";
    curl_free(value);
  }
  return origin;
}

}  // namespace

HandlePool& HandlePool::instance() {
  // Never destroyed: a request may still be running on a detached thread at exit.
  static auto* pool = new HandlePool;  // NOLINT(cppcoreguidelines-owning-memory)
  return *pool;
}

CURL* HandlePool::take() {
  {
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      // The handle given back last goes out first, as its connections have had the least time to
      // go stale.
      CURL* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void HandlePool::give_back(CURL* handle) {
  {
    const std::lock_guard lock(mutex_);
    if (idle_.size() < MAX_IDLE) {
      idle_.push_back(handle);
      return;
    }
  }
  // Closing a handle can mean shutting connections down, so it happens after the lock is released.
  curl_easy_cleanup(handle);
}

std::optional<double> keep_alive_timeout(std::string_view header_value) {
  std::size_t start = 0;
  while (start <= header_value.size()) {
    // Without a further comma the piece runs to the end, and start then passes the size and ends
    // the loop. "timeout=5, max=100" is cut at 9, giving "timeout=5" and the result 5.
    const std::size_t comma = std::min(header_value.find(',', start), header_value.size());
    const std::string pair = text::to_lower(text::trim(header_value.substr(start, comma - start)));
    start = comma + 1;
    if (!pair.starts_with("timeout=")) {
      continue;
    }
    const std::string number = text::trim(pair.substr(8));
    long seconds = 0;
    const auto* end = number.data() + number.size();
    const auto [ptr, error] = std::from_chars(number.data(), end, seconds);
    // The whole value must be a positive number that fits: "timeout=5s", "timeout=0" or an
    // overflow is passed over and the next piece is tried.
    if (error == std::errc() && ptr == end && seconds > 0) {
      return static_cast<double>(seconds);
    }
  }
  return std::nullopt;
}

std::optional<double> idle_limit(const std::string& url) {
  const auto origin = origin_of(url);
  if (!origin) {
    return std::nullopt;
  }
  auto& kept = idle_limits();
  const std::lock_guard lock(kept.mutex);
  const auto found = kept.seconds.find(*origin);
  return found == kept.seconds.end() ? std::nullopt : std::optional(found->second);
}

void remember_idle_limit(const std::string& url, double seconds) {
  if (const auto origin = origin_of(url)) {
    auto& kept = idle_limits();
    const std::lock_guard lock(kept.mutex);
    kept.seconds[*origin] = seconds;
  }
}

long reuse_age(const std::string& url) {
  // The margin is added to the default because the next line takes it off again: an unknown server
  // gets 50, one that said 5 gets 3, and one that said 1 gets 0.
  const double limit = idle_limit(url).value_or(DEFAULT_IDLE_LIMIT + IDLE_MARGIN);
  return static_cast<long>(std::max(limit - IDLE_MARGIN, 0.0));
}

double keep_open_interval(const std::string& url, double longest) {
  constexpr double SHORTEST = 0.5;
  // A reuse age of 0 becomes 0.5. The upper bound is raised to SHORTEST as well, since std::clamp
  // requires its bounds in order.
  return std::clamp(static_cast<double>(reuse_age(url)), SHORTEST, std::max(longest, SHORTEST));
}

void _forget_idle_limits() {
  auto& kept = idle_limits();
  const std::lock_guard lock(kept.mutex);
  kept.seconds.clear();
}

}  // namespace tovira::net
