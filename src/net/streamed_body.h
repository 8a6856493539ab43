#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

// A request body that grows while it is sent (an Ogg stream encoded while the user speaks): the
// connection takes what the source holds so far and waits for more, until the body is ended with
// its last bytes or aborted, which ends the request before its body does.
namespace tovira::net {

class StreamedBody {
 public:
  // Copies the bytes from offset `from` on into `out` (replacing its content) and returns how
  // many bytes exist so far; copies nothing when `from` is at or past the end.
  using Source = std::function<std::size_t(std::size_t from, std::vector<std::uint8_t>& out)>;

  // `poll_seconds`: how often the source is asked again while it has nothing new.
  explicit StreamedBody(Source source, double poll_seconds = 0.05);

  // The body is `whole`: what was taken of it so far, then its rest. False (and the body
  // aborted) when `whole` does not begin with what was taken.
  bool end_with(std::vector<std::uint8_t> whole);
  // The request ends without its body's end; the reader gets an abort at once.
  void abort();

  // The connection's read: up to `size` bytes into `buffer` and their count, 0 at the end, or
  // nothing once aborted. Waits while the source has nothing new.
  std::optional<std::size_t> read(char* buffer, std::size_t size);

  [[nodiscard]] bool ended() const;
  [[nodiscard]] bool aborted() const;
  [[nodiscard]] std::uint64_t taken() const;
  // The total once ended (for the upload's progress); 0 before.
  [[nodiscard]] std::uint64_t total() const;
  // Bytes the source holds that the connection has not taken yet.
  [[nodiscard]] std::uint64_t backlog() const;
  // How long the connection has neither taken bytes nor waited for more (common/clock.h seconds)
  // while the body is `total` bytes long; 0 when it has taken them all.
  [[nodiscard]] double stalled_seconds(std::uint64_t total) const;

 private:
  const Source source_;
  const double poll_seconds_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool ended_ = false;
  bool aborted_ = false;
  std::vector<std::uint8_t> pending_;  // bytes from offset `pending_from_` on
  std::size_t pending_from_ = 0;
  std::size_t taken_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t digest_ = 0;  // of the bytes taken, to check the end continues them
  // When the connection last took bytes or waited for more (or the body began): a line that is
  // alive does one or the other all the time.
  double line_ready_at_ = 0.0;
};

// The socket option callback (CURLOPT_SOCKOPTFUNCTION) of a streamed body's connection: the
// system holds back little that the line has not taken yet, so what is behind stays in the body
// (its backlog) where the previews can see it, not hidden in a send buffer of megabytes.
int hold_back_little(void* user, curl_socket_t socket, curlsocktype purpose);
// What the system may hold unsent: a few pages of speech.
inline constexpr int UNSENT_LIMIT = 16 * 1024;

}  // namespace tovira::net
