#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Fetching a large file (a speech model) to disk: bytes go to `<destination>.part`, which takes
// the final name only once the whole body has arrived and its hash matches, so that a broken
// download never looks like a finished one. A `.part` left by an interrupted download is
// continued with a range request.
namespace tovira::net {

struct DownloadProgress {
  std::uint64_t received = 0;          // of the whole file, resumed bytes included
  std::optional<std::uint64_t> total;  // when known
};

// What the server says of a file before it is fetched.
struct RemoteFile {
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;  // lower-case hex, where the server names it (LFS files)
};

struct DownloadOptions {
  double stall_seconds = 30.0;  // connecting, and each wait for the next byte
  std::function<void(const DownloadProgress&)> on_progress;  // on the downloading thread
  const std::atomic<bool>* cancel = nullptr;                 // set: the download ends soon after
  std::optional<std::string> expected_sha256;                // checked before the file is named
  std::optional<std::uint64_t> expected_size;
};

// Either the size written, or why nothing was named.
struct DownloadResult {
  std::optional<std::uint64_t> bytes;
  std::string failure;        // for the user: "HTTP 404", "no data for 30 s", "cancelled", ...
  bool kept_partial = false;  // the `.part` stays to be continued (interrupted, not refused)
};

// Asks for the file's size and hash (a HEAD request, redirects followed): the model hub names the
// SHA-256 of a large file in X-Linked-Etag, or in the ETag of the file itself.
std::optional<RemoteFile> probe_file(const std::string& url, double timeout_seconds = 30.0);

// GETs `url` (http or https, redirects to https followed, TLS verified, the proxy from the
// environment as libcurl reads it) into `destination`.
DownloadResult download_file(const std::string& url, const std::filesystem::path& destination,
                             const DownloadOptions& options = {});

// SHA-256 as lower-case hex: of bytes, and of a file (empty when it cannot be read).
std::string sha256_hex(std::string_view bytes);
std::string file_sha256(const std::filesystem::path& path);

}  // namespace tovira::net
