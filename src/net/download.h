#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Fetching a large file (a speech model) to disk: bytes go straight to a temporary file beside
// the destination, which takes its name only once the whole body has arrived, so that a broken
// download never looks like a finished one.
namespace tovira::net {

struct DownloadProgress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;  // when the server announced it
};

struct DownloadOptions {
  double stall_seconds = 30.0;  // connecting, and each wait for the next byte
  std::function<void(const DownloadProgress&)> on_progress;  // on the downloading thread
  const std::atomic<bool>* cancel = nullptr;                 // set: the download ends soon after
};

// Either the size written, or why nothing was kept.
struct DownloadResult {
  std::optional<std::uint64_t> bytes;
  std::string failure;  // for the user: "HTTP 404", "no data for 30 s", "cancelled", ...
};

// GETs `url` (http or https, redirects followed, TLS verified) into `destination`.
DownloadResult download_file(const std::string& url, const std::filesystem::path& destination,
                             const DownloadOptions& options = {});

}  // namespace tovira::net
