/*
 * Hands an upload's bytes to its connection while they are still being produced. read() drains
 * pending_, refills it from the source, and sleeps on wake_ when there is nothing new; end_with()
 * and abort() change the state from outside and wake it. Bytes handed out cannot be recalled, so
 * taken_ and digest_ record them and a final body is accepted only if it begins with them. One
 * mutex guards this state, and the source is called without it.
 */
#include "net/streamed_body.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <utility>

#include "common/clock.h"

namespace tovira::net {
namespace {

// FNV-1a: cheap, and enough to notice an end that does not continue what went out.
constexpr std::uint64_t DIGEST_START = 14695981039346656037ULL;
constexpr std::uint64_t DIGEST_PRIME = 1099511628211ULL;

// Takes the digest so far, so hashing piece by piece in read() gives the same value as hashing the
// whole prefix at once in end_with().
std::uint64_t digest_of(std::uint64_t digest, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) {
    digest = (digest ^ byte) * DIGEST_PRIME;
  }
  return digest;
}

}  // namespace

StreamedBody::StreamedBody(Source source, double poll_seconds)
    : source_(std::move(source)),
      poll_seconds_(poll_seconds),
      digest_(DIGEST_START),
      line_ready_at_(now_seconds()) {}

bool StreamedBody::end_with(std::vector<std::uint8_t> whole) {
  {
    const std::lock_guard lock(mutex_);
    // The first end or abort stands: a later end_with() changes nothing.
    if (aborted_ || ended_) {
      return false;
    }
    // The size is compared first because first(taken_) requires at least that many bytes.
    const bool continues = whole.size() >= taken_ &&
                           digest_of(DIGEST_START, std::span(whole).first(taken_)) == digest_;
    if (!continues) {
      aborted_ = true;
    } else {
      ended_ = true;
      total_ = whole.size();
      // With 300 of 1000 bytes taken, pending_ becomes the last 700 and pending_from_ 300. If all
      // were taken it is empty, and the next read() returns 0.
      pending_.assign(whole.begin() + static_cast<std::ptrdiff_t>(taken_), whole.end());
      pending_from_ = taken_;
    }
  }
  wake_.notify_all();
  return !aborted();
}

void StreamedBody::abort() {
  {
    const std::lock_guard lock(mutex_);
    aborted_ = true;
  }
  wake_.notify_all();
}

std::optional<std::size_t> StreamedBody::read(char* buffer, std::size_t size) {
  const auto poll = std::chrono::duration<double>(poll_seconds_);
  std::vector<std::uint8_t> fresh;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (aborted_) {
      return std::nullopt;
    }
    // pending_ keeps bytes already taken until it is replaced: with pending_from_ 100 and taken_
    // 130, reading resumes at index 30.
    const std::size_t at = taken_ - pending_from_;
    if (at < pending_.size()) {
      const std::size_t count = std::min(size, pending_.size() - at);
      const std::span piece(pending_.data() + at, count);
      std::copy(piece.begin(), piece.end(), buffer);
      digest_ = digest_of(digest_, piece);
      taken_ += count;
      line_ready_at_ = now_seconds();
      return count;
    }
    if (ended_) {
      return 0;
    }
    // The source takes its own lock (the encoder's); it is asked without this one, so an abort
    // never waits for it.
    const std::size_t from = taken_;
    lock.unlock();
    source_(from, fresh);
    lock.lock();
    // The body may have ended while the lock was released. end_with() has then filled pending_
    // with the rest, and swapping in fresh would lose it, so fresh is dropped and the loop looks
    // again.
    if (!ended_ && !aborted_ && !fresh.empty()) {
      pending_.swap(fresh);
      pending_from_ = from;
      continue;
    }
    if (!ended_ && !aborted_) {
      line_ready_at_ = now_seconds();
      // The lock is held from the check to the wait, so an end or abort in between cannot be
      // missed. New source bytes send no signal; the timeout finds them.
      wake_.wait_for(lock, poll);
    }
  }
}

bool StreamedBody::ended() const {
  const std::lock_guard lock(mutex_);
  return ended_;
}

bool StreamedBody::aborted() const {
  const std::lock_guard lock(mutex_);
  return aborted_;
}

std::uint64_t StreamedBody::taken() const {
  const std::lock_guard lock(mutex_);
  return taken_;
}

std::uint64_t StreamedBody::total() const {
  const std::lock_guard lock(mutex_);
  return total_;
}

std::uint64_t StreamedBody::backlog() const {
  std::size_t from = 0;
  {
    const std::lock_guard lock(mutex_);
    if (ended_) {
      return total_ - taken_;
    }
    from = taken_;
  }
  std::vector<std::uint8_t> none;
  // No offset reaches this one, so the source copies nothing and only reports its count.
  const std::size_t held = source_(std::numeric_limits<std::size_t>::max(), none);
  return held > from ? held - from : 0;
}

int hold_back_little(void* /*user*/, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    // Where the option is missing, the backlog shows later; the upload is the same.
    static_cast<void>(
        ::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &UNSENT_LIMIT, sizeof UNSENT_LIMIT));
  }
  // Returned even when the option fails, as another value would make libcurl give up the
  // connection.
  return CURL_SOCKOPT_OK;
}

double StreamedBody::stalled_seconds(std::uint64_t total) const {
  const std::lock_guard lock(mutex_);
  if (total <= taken_) {
    return 0.0;
  }
  return std::max(now_seconds() - line_ready_at_, 0.0);
}

}  // namespace tovira::net
