/*
 * Probes and fetches remote files over HTTP with libcurl, checking size and SHA-256, where known,
 * before a file gets its final name. probe_file() sends a HEAD request and reads size and hash
 * from the headers; a caller can pass these on as the expectations of download_file(). That one
 * writes to a ".part" file beside the destination, continues it if one is there, and renames it
 * when the checks have passed. While libcurl runs, its callbacks record in a shared Transfer why
 * they stopped it, and download_file() turns that into the failure text.
 */
#include "net/download.h"

#include <curl/curl.h>
#include <gnutls/crypto.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

#include "common/text.h"
#include "net/http.h"
#include "net/trust.h"

namespace tovira::net {
namespace {

using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The result of fclose() is dropped, which is why download_file() checks fflush() before it lets
// the file go.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// libcurl keeps the pointer to error_buffer, so the buffer must hold CURL_ERROR_SIZE bytes and
// outlive the handle; both callers declare it first. The returned handle is null if libcurl could
// not make one.
Handle new_handle(const std::string& url, double stall_seconds, char* error_buffer) {
  global_init();
  Handle handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) {
    return handle;
  }
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects may lead only to https, even when the first URL is plain http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  apply_trust_store(curl);
  // Statuses of 400 and above become CURLE_HTTP_RETURNED_ERROR, so an error page is not written
  // into the file.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // Rounded up because libcurl reads 0 as its own default timeout: 0.0004 s becomes 1 ms, not 0.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::ceil(stall_seconds * 1000.0)));
  return handle;
}

// Tells a SHA-256 from other ETag values by its shape; a 40-digit hash fails on length. Only lower
// case passes, so on_probe_header() lowers the tags first.
bool is_sha256(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The headers of every response on the way, redirects included.
struct ProbeHeaders {
  std::optional<std::string> linked_etag;
  std::optional<std::string> etag;  // of the last response
  std::optional<std::uint64_t> linked_size;
};

size_t on_probe_header(char* data, size_t size, size_t count, void* user) {
  auto& seen = *static_cast<ProbeHeaders*>(user);
  const std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon == std::string::npos) {
    return size * count;
  }
  const std::string name = text::to_lower(line.substr(0, colon));
  std::string value = text::trim(line.substr(colon + 1));
  // Quotes go before the weak mark is looked for: W/"AB12" becomes W/AB12, then AB12, and is
  // stored as ab12.
  value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
  if (value.starts_with("W/")) {
    value.erase(0, 2);
  }
  if (name == "x-linked-etag") {
    seen.linked_etag = text::to_lower(value);
  }
  if (name == "etag") {
    seen.etag = text::to_lower(value);
  }
  if (name == "x-linked-size") {
    // stoull() throws when the value holds no number; the size is then left as it was, and the
    // exception must not pass through libcurl's C code.
    try {
      seen.linked_size = std::stoull(value);
    } catch (const std::exception&) {
    }
  }
  return size * count;
}

struct Transfer {
  File file;
  const DownloadOptions* options = nullptr;
  std::uint64_t resumed_from = 0;
  bool write_failed = false;
  bool cancelled = false;
  bool stalled = false;
  // Starts at -1 so that the first report, even of 0 bytes, counts as a change and restarts the
  // stall clock.
  curl_off_t last_seen = -1;
  SteadyClock::time_point last_progress = SteadyClock::now();
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (std::fwrite(data, 1, bytes, transfer.file.get()) != bytes) {
    transfer.write_failed = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// libcurl calls this regularly even when no data comes, so cancelling and the stall limit are both
// handled here. A nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t /*up_total*/,
                curl_off_t /*up_now*/) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto& options = *transfer.options;
  if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
    transfer.cancelled = true;
    return 1;
  }
  const auto clock = SteadyClock::now();
  if (now != transfer.last_seen) {
    transfer.last_seen = now;
    transfer.last_progress = clock;
    if (options.on_progress) {
      // The counts from libcurl cover this request only, so the bytes held before are added: 90 MB
      // resumed plus 10 MB now is reported as 100 MB.
      DownloadProgress progress{transfer.resumed_from + static_cast<std::uint64_t>(now),
                                options.expected_size};
      if (!progress.total && total > 0) {
        progress.total = transfer.resumed_from + static_cast<std::uint64_t>(total);
      }
      options.on_progress(progress);
    }
  } else if (clock - transfer.last_progress >=
             std::chrono::duration<double>(options.stall_seconds)) {
    transfer.stalled = true;
    return 1;
  }
  return 0;
}

std::string hex_of(const std::array<unsigned char, 32>& digest) {
  constexpr const char* DIGITS = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : digest) {
    hex += DIGITS[byte >> 4U];
    hex += DIGITS[byte & 0xFU];
  }
  return hex;
}

std::string seconds_text(double seconds) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%g", seconds);
  return text.data();
}

}  // namespace

std::optional<RemoteFile> probe_file(const std::string& url, double timeout_seconds) {
  char error_buffer[CURL_ERROR_SIZE] = {};
  Handle handle = new_handle(url, timeout_seconds, error_buffer);
  if (!handle) {
    return std::nullopt;
  }
  ProbeHeaders seen;
  curl_easy_setopt(handle.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::ceil(timeout_seconds * 1000.0)));
  curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, on_probe_header);
  curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, &seen);
  if (curl_easy_perform(handle.get()) != CURLE_OK) {
    return std::nullopt;
  }
  RemoteFile remote;
  curl_off_t length = -1;
  curl_easy_getinfo(handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  remote.size = seen.linked_size;
  if (!remote.size && length >= 0) {
    remote.size = static_cast<std::uint64_t>(length);
  }
  if (seen.linked_etag && is_sha256(*seen.linked_etag)) {
    remote.sha256 = seen.linked_etag;
  } else if (seen.etag && is_sha256(*seen.etag)) {
    remote.sha256 = seen.etag;
  }
  return remote;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data()) < 0) {
    return {};
  }
  return hex_of(digest);
}

std::string file_sha256(const fs::path& path) {
  const File file(std::fopen(path.c_str(), "rb"));
  gnutls_hash_hd_t hash = nullptr;
  if (!file || gnutls_hash_init(&hash, GNUTLS_DIG_SHA256) < 0) {
    return {};
  }
  std::vector<char> buffer(std::size_t{1} << 20);
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
    gnutls_hash(hash, buffer.data(), got);
  }
  std::array<unsigned char, 32> digest{};
  // Frees the hash as well as writing the digest, so it comes before the error check. The empty
  // result on failure matches no 64-digit hash, so download_file() treats an unreadable file as a
  // mismatch.
  gnutls_hash_deinit(hash, digest.data());
  if (std::ferror(file.get()) != 0) {
    return {};
  }
  return hex_of(digest);
}

DownloadResult download_file(const std::string& url, const fs::path& destination,
                             const DownloadOptions& options) {
  fs::path partial = destination;
  partial += ".part";
  std::error_code ec;
  Transfer transfer;
  transfer.options = &options;
  const auto held = fs::file_size(partial, ec);
  transfer.resumed_from = ec ? 0 : held;
  if (options.expected_size && transfer.resumed_from > *options.expected_size) {
    transfer.resumed_from = 0;  // not the file asked for
  }
  transfer.file.reset(std::fopen(partial.c_str(), transfer.resumed_from > 0 ? "ab" : "wb"));
  if (!transfer.file) {
    return {std::nullopt, "cannot write " + partial.string()};
  }

  char error_buffer[CURL_ERROR_SIZE] = {};
  Handle handle = new_handle(url, options.stall_seconds, error_buffer);
  if (!handle) {
    return {std::nullopt, "the HTTP library could not start"};
  }
  CURL* curl = handle.get();
  if (transfer.resumed_from > 0) {
    curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE,
                     static_cast<curl_off_t>(transfer.resumed_from));
  }
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A server that ignores the range sends the whole file: libcurl refuses that, so start over.
  if (code == CURLE_RANGE_ERROR || (transfer.resumed_from > 0 && status == 416)) {
    transfer.file.reset(std::fopen(partial.c_str(), "wb"));
    transfer.resumed_from = 0;
    if (!transfer.file) {
      return {std::nullopt, "cannot write " + partial.string()};
    }
    // The handle keeps its options between runs, so the offset must be cleared; with resumed_from
    // at 0, the progress and the length check below also count from the start.
    curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, curl_off_t{0});
    code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  }
  curl_off_t announced = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);

  // A full disk may show only when the buffer is flushed. The file is then closed before its size
  // and hash are read by path.
  const bool flushed = std::fflush(transfer.file.get()) == 0;
  transfer.file.reset();
  const std::uint64_t written = fs::file_size(partial, ec);
  if (ec) {
    return {std::nullopt, "cannot read back " + partial.string()};
  }

  DownloadResult result;
  // The flags set by the callbacks come first, since libcurl reports such a stop only as a general
  // error.
  if (transfer.cancelled) {
    result.failure = "cancelled";
  } else if (transfer.stalled) {
    result.failure = "no data for " + seconds_text(options.stall_seconds) + " s";
  } else if (transfer.write_failed || !flushed) {
    result.failure = "cannot write " + partial.string();
  } else if (code == CURLE_HTTP_RETURNED_ERROR) {
    result.failure = "HTTP " + std::to_string(status);
  } else if (code != CURLE_OK) {
    result.failure = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  } else if ((announced >= 0 &&
              written != transfer.resumed_from + static_cast<std::uint64_t>(announced)) ||
             (options.expected_size && written != *options.expected_size)) {
    result.failure = "the download ended early";
  } else if (options.expected_sha256 &&
             file_sha256(partial) != text::to_lower(*options.expected_sha256)) {
    result.failure = "the file's SHA-256 does not match the server's";
    // Wrong bytes are removed, since a later call would otherwise continue from them and fail the
    // same check.
    fs::remove(partial, ec);
    return result;
  }
  if (!result.failure.empty()) {
    // What arrived is kept to be continued, unless the server refused the file.
    result.kept_partial = code != CURLE_HTTP_RETURNED_ERROR && written > 0;
    if (!result.kept_partial) {
      fs::remove(partial, ec);
    }
    return result;
  }
  // The partial file lies in the same directory as the destination, so the rename needs no copying
  // and the final name appears only on a whole file.
  fs::rename(partial, destination, ec);
  if (ec) {
    return {std::nullopt, "cannot write " + destination.string() + ": " + ec.message(), true};
  }
  return {written, {}};
}

}  // namespace tovira::net
