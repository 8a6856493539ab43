#include "net/download.h"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

namespace tovira::net {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

struct Transfer {
  std::unique_ptr<std::FILE, FileCloser> file;
  const DownloadOptions* options = nullptr;
  std::uint64_t received = 0;
  bool write_failed = false;
  bool cancelled = false;
  bool stalled = false;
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
  transfer.received += bytes;
  return bytes;
}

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
      DownloadProgress progress{static_cast<std::uint64_t>(now), std::nullopt};
      if (total > 0) progress.total = static_cast<std::uint64_t>(total);
      options.on_progress(progress);
    }
  } else if (clock - transfer.last_progress >=
             std::chrono::duration<double>(options.stall_seconds)) {
    transfer.stalled = true;
    return 1;
  }
  return 0;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

DownloadResult download_file(const std::string& url, const std::filesystem::path& destination,
                             const DownloadOptions& options) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return {std::nullopt, "the HTTP library could not start"};
  std::filesystem::path partial = destination;
  partial += ".part";
  Transfer transfer;
  transfer.options = &options;
  transfer.file.reset(std::fopen(partial.c_str(), "wb"));
  if (!transfer.file) return {std::nullopt, "cannot write " + partial.string()};

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return {std::nullopt, "the HTTP library could not start"};
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::ceil(options.stall_seconds * 1000.0)));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = curl_easy_perform(curl);
  curl_off_t announced = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

  const bool flushed = std::fflush(transfer.file.get()) == 0;
  transfer.file.reset();
  std::string failure;
  if (transfer.cancelled) {
    failure = "cancelled";
  } else if (transfer.stalled) {
    failure = "no data for " + seconds_text(options.stall_seconds) + " s";
  } else if (transfer.write_failed || !flushed) {
    failure = "cannot write " + partial.string();
  } else if (code == CURLE_HTTP_RETURNED_ERROR) {
    failure = "HTTP " + std::to_string(status);
  } else if (code != CURLE_OK) {
    failure = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  } else if (announced >= 0 && static_cast<std::uint64_t>(announced) != transfer.received) {
    failure = "the download ended early";
  }
  std::error_code ignored;
  if (!failure.empty()) {
    std::filesystem::remove(partial, ignored);
    return {std::nullopt, failure};
  }
  std::error_code renamed;
  std::filesystem::rename(partial, destination, renamed);
  if (renamed) {
    std::filesystem::remove(partial, ignored);
    return {std::nullopt, "cannot write " + destination.string() + ": " + renamed.message()};
  }
  return {transfer.received, {}};
}

}  // namespace tovira::net
