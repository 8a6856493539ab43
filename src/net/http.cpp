#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "net/kept_connections.h"
#include "net/ssh_crypto.h"
#include "net/streamed_body.h"
#include "net/trust.h"

namespace tovira::net {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Aborts a transfer when neither an uploaded nor a downloaded byte has moved for the limit, or
// when the answer has not been complete within the deadline after the request went out.
// libcurl's low-speed limit is an average over a window and reacts far too late after an upload,
// so the per-wait time-out is enforced here from the transfer-progress callback.
struct Watchdog {
  CURL* handle = nullptr;
  SteadyClock::duration limit{};
  SteadyClock::duration deadline{};
  bool armed = false;
  bool fired = false;
  bool deadline_passed = false;
  bool cancelled = false;
  const RequestLimits* limits = nullptr;
  std::optional<SteadyClock::time_point> sent;
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  SteadyClock::time_point last_progress{};
};

bool past_deadline(Watchdog& watchdog, SteadyClock::time_point now) {
  if (watchdog.sent && now - *watchdog.sent >= watchdog.deadline) {
    watchdog.deadline_passed = true;
  }
  return watchdog.deadline_passed;
}

int on_progress(void* user, curl_off_t /*download_total*/, curl_off_t download_now,
                curl_off_t upload_total, curl_off_t upload_now) {
  auto& watchdog = *static_cast<Watchdog*>(user);
  const auto now = SteadyClock::now();
  if (watchdog.limits->cancel != nullptr && watchdog.limits->cancel->load()) {
    watchdog.cancelled = true;
    return 1;
  }
  if (watchdog.limits->on_upload_progress && upload_total > 0) {
    watchdog.limits->on_upload_progress(static_cast<std::uint64_t>(upload_now),
                                        static_cast<std::uint64_t>(upload_total));
  }
  if (!watchdog.armed) {
    // Connecting (name resolution, TCP and TLS) has its own limit; the watchdog starts with the
    // request itself.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(watchdog.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0 && upload_now == 0 && download_now == 0) {
      return 0;
    }
    watchdog.armed = true;
  } else if (download_now == watchdog.last_down && upload_now == watchdog.last_up) {
    if (now - watchdog.last_progress >= watchdog.limit) {
      watchdog.fired = true;
      return 1;
    }
    return past_deadline(watchdog, now) ? 1 : 0;
  }
  // A server may answer before it has read the whole upload; the deadline starts then too.
  if (!watchdog.sent && ((upload_total > 0 && upload_now >= upload_total) || download_now > 0)) {
    watchdog.sent = now;
  }
  if (past_deadline(watchdog, now)) {
    return 1;
  }
  watchdog.last_down = download_now;
  watchdog.last_up = upload_now;
  watchdog.last_progress = now;
  return 0;
}

// The response body, refused once it outgrows its limit.
struct BodySink {
  std::string* body = nullptr;
  std::size_t limit = 0;
  bool overflowed = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const size_t bytes = size * count;
  if (sink.body->size() + bytes > sink.limit) {
    sink.overflowed = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink.body->append(data, bytes);
  return bytes;
}

// Reads a file part from the caller's buffer; libcurl frees it with the form.
struct PartReader {
  const std::vector<std::uint8_t>* bytes = nullptr;
  std::size_t at = 0;
};

size_t read_part(char* buffer, size_t size, size_t count, void* user) {
  auto& reader = *static_cast<PartReader*>(user);
  const std::size_t n = std::min(size * count, reader.bytes->size() - reader.at);
  std::copy_n(reader.bytes->begin() + static_cast<std::ptrdiff_t>(reader.at), n, buffer);
  reader.at += n;
  return n;
}

// libcurl rewinds a part to send it again (a redirect, an authentication round).
int seek_part(void* user, curl_off_t offset, int origin) {
  auto& reader = *static_cast<PartReader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > reader.bytes->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  reader.at = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

void free_part(void* user) {
  const std::unique_ptr<PartReader> reader(static_cast<PartReader*>(user));
}

size_t read_stream(char* buffer, size_t size, size_t count, void* user) {
  const auto read = static_cast<StreamedBody*>(user)->read(buffer, size * count);
  return read ? *read : CURL_READFUNC_ABORT;
}

// The server's idle limit, when it tells it, for the next requests' reuse of the connection.
void note_idle_limit(CURL* handle, const std::string& url) {
  curl_header* header = nullptr;
  if (curl_easy_header(handle, "Keep-Alive", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
    if (const auto seconds = keep_alive_timeout(header->value)) {
      remember_idle_limit(url, *seconds);
    }
  }
}

std::string seconds_text(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t MEGABYTE = std::size_t{1} << 20;
  if (bytes >= MEGABYTE && bytes % MEGABYTE == 0) {
    return std::to_string(bytes / MEGABYTE) + " MB";
  }
  return std::to_string(bytes) + " bytes";
}

bool has_line_break(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// One request's libcurl objects, released in the order libcurl needs: the handle's options first
// (they point to the form and the header list), then the form and the list. The handle goes back
// to the pool with its connections after a completed request; a failed one may have left its
// connection in any state, so that handle is closed instead.
class Transfer {
 public:
  Transfer() : handle_(HandlePool::instance().take()) {}
  ~Transfer() {
    if (handle_ != nullptr) {
      if (reusable_) {
        curl_easy_reset(handle_);
      } else {
        curl_easy_cleanup(handle_);
      }
    }
    if (mime_ != nullptr) {
      curl_mime_free(mime_);
    }
    if (headers_ != nullptr) {
      curl_slist_free_all(headers_);
    }
    if (handle_ != nullptr && reusable_) {
      HandlePool::instance().give_back(handle_);
    }
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  [[nodiscard]] CURL* handle() const { return handle_; }
  // The request completed: its connection is fit for the next one.
  void completed() { reusable_ = true; }
  curl_mime* mime() {
    if (mime_ == nullptr) {
      mime_ = curl_mime_init(handle_);
    }
    return mime_;
  }
  bool add_header(const std::string& line) {
    curl_slist* extended = curl_slist_append(headers_, line.c_str());
    if (extended == nullptr) {
      return false;
    }
    headers_ = extended;
    return true;
  }
  [[nodiscard]] curl_slist* headers() const { return headers_; }

 private:
  CURL* handle_ = nullptr;
  bool reusable_ = false;
  curl_mime* mime_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// Sets what every request shares and runs it. `configure_body` adds the body options.
template <typename ConfigureBody>
Outcome perform(const std::string& url, const std::vector<Header>& headers,
                const RequestLimits& limits, ConfigureBody configure_body) {
  global_init();
  Outcome outcome;
  Transfer transfer;
  CURL* handle = transfer.handle();
  if (handle == nullptr) {
    outcome.failure = "Failed to initialise the HTTP client";
    return outcome;
  }

  for (const auto& [name, value] : headers) {
    // A line break would end the header and start another of the value's choosing.
    if (has_line_break(name) || has_line_break(value)) {
      outcome.failure = "Refused to send the " + std::string(name).substr(0, 64) +
                        " header: it contains a line break or a NUL byte";
      return outcome;
    }
    if (!transfer.add_header(std::string(name).append(": ").append(value))) {
      outcome.failure = "Out of memory while building the request";
      return outcome;
    }
  }
  // libcurl would otherwise ask for "100 Continue" before a large upload and wait up to a second
  // for a server that never sends it. An empty value removes the header.
  if (!transfer.add_header("Expect:")) {
    outcome.failure = "Out of memory while building the request";
    return outcome;
  }

  const auto as_duration = [](double seconds) {
    return std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(seconds));
  };
  const double limit = std::max(limits.timeout_seconds, 0.001);
  const double deadline = std::max(limits.deadline_seconds, 0.001);
  Watchdog watchdog;
  watchdog.handle = handle;
  watchdog.limits = &limits;
  watchdog.limit = as_duration(limit);
  watchdog.deadline = as_duration(deadline);
  BodySink sink{&outcome.response.body, limits.max_response_bytes};

  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  apply_trust_store(handle);
  if (!keeps_connection(url, limits)) {
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  }
  // A connection idle for longer than the server keeps it is opened anew rather than tried.
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, reuse_age(url));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, transfer.headers());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(limit * 1000.0)));
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &watchdog);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  if (auto failure = configure_body(transfer)) {
    outcome.failure = std::move(failure);
    return outcome;
  }

  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    if (watchdog.cancelled) {
      outcome.failure = CANCELLED_FAILURE;
    } else if (watchdog.fired) {
      outcome.failure = "Timeout was reached: no data for " + seconds_text(limit) + " seconds";
    } else if (watchdog.deadline_passed) {
      outcome.failure = "Timeout was reached: the response took longer than " +
                        seconds_text(deadline) + " seconds";
    } else if (sink.overflowed) {
      outcome.failure = "Response too large: more than " + size_text(sink.limit);
    } else if (error_buffer[0] != '\0') {
      outcome.failure = error_buffer;
    } else {
      outcome.failure = curl_easy_strerror(code);
    }
    // libcurl says only "Couldn't connect to server"; the system's reason is what a user can
    // act on (a refused connection is a server that is not running).
    long os_error = 0;
    if (code == CURLE_COULDNT_CONNECT &&
        curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0) {
      *outcome.failure +=
          " (" + std::error_code(static_cast<int>(os_error), std::generic_category()).message() +
          ")";
    }
    outcome.connection_lost = !watchdog.cancelled && !watchdog.fired && !watchdog.deadline_passed &&
                              (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR ||
                               code == CURLE_GOT_NOTHING || code == CURLE_PARTIAL_FILE);
    outcome.response.body.clear();
    return outcome;
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.response.status);
  note_idle_limit(handle, url);
  transfer.completed();
  return outcome;
}

}  // namespace

bool keeps_connection(const std::string& url, const RequestLimits& limits) {
  if (limits.keep_connection) {
    return *limits.keep_connection;
  }
  const std::string lower = text::to_lower(url);
  if (lower.starts_with("https://")) {
    return true;
  }
  return lower.starts_with("http://") && !is_local_host(url);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    leave_ssh_crypto_alone();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

void prepare() {
  global_init();
  CURL* handle = HandlePool::instance().take();
  if (handle == nullptr) {
    return;
  }
  if (curl_mime* form = curl_mime_init(handle)) {
    curl_mime_free(form);
  }
  HandlePool::instance().give_back(handle);
}

Outcome post_multipart(const std::string& url, const std::vector<Header>& headers,
                       const std::vector<FormField>& fields, const FilePart& file,
                       const RequestLimits& limits) {
  Outcome outcome =
      perform(url, headers, limits, [&](Transfer& transfer) -> std::optional<std::string> {
        curl_mime* form = transfer.mime();
        if (form == nullptr) {
          return "Out of memory while building the request";
        }
        for (const auto& field : fields) {
          curl_mimepart* part = curl_mime_addpart(form);
          if (part == nullptr || curl_mime_name(part, field.name.c_str()) != CURLE_OK ||
              curl_mime_data(part, field.value.data(), field.value.size()) != CURLE_OK) {
            return "Out of memory while building the request";
          }
        }
        curl_mimepart* part = curl_mime_addpart(form);
        if (part == nullptr || curl_mime_name(part, file.name.c_str()) != CURLE_OK ||
            curl_mime_type(part, file.content_type.c_str()) != CURLE_OK) {
          return "Out of memory while building the request";
        }
        if (file.stream != nullptr) {
          if (curl_mime_data_cb(part, -1, read_stream, nullptr, nullptr, file.stream) != CURLE_OK) {
            return "Out of memory while building the request";
          }
          // Its own connection, opened while the user speaks, with its unsent bytes bounded.
          curl_easy_setopt(transfer.handle(), CURLOPT_FRESH_CONNECT, 1L);
          curl_easy_setopt(transfer.handle(), CURLOPT_SOCKOPTFUNCTION, hold_back_little);
        } else if (!file.path.empty()) {
          // Read from the disk as the upload goes: a long recording is never held in memory.
          if (curl_mime_filedata(part, file.path.c_str()) != CURLE_OK) {
            return "Cannot read " + file.path;
          }
        } else if (file.data != nullptr && !file.data->empty()) {
          // Sent from the caller's buffer; curl_mime_data would copy the recording.
          auto reader = std::make_unique<PartReader>(PartReader{file.data, 0});
          if (curl_mime_data_cb(part, static_cast<curl_off_t>(file.data->size()), read_part,
                                seek_part, free_part, reader.get()) != CURLE_OK) {
            return "Out of memory while building the request";
          }
          static_cast<void>(reader.release());  // the form owns it now
        } else if (curl_mime_data(part, "", 0) != CURLE_OK) {
          return "Out of memory while building the request";
        }
        if (curl_mime_filename(part, file.filename.c_str()) != CURLE_OK) {
          return "Out of memory while building the request";
        }
        curl_easy_setopt(transfer.handle(), CURLOPT_MIMEPOST, form);
        return std::nullopt;
      });
  if (file.stream != nullptr) {
    outcome.response.body_sent =
        file.stream->ended() && file.stream->taken() == file.stream->total();
  }
  return outcome;
}

Outcome post_body(const std::string& url, const std::vector<Header>& headers,
                  const std::string& body, const RequestLimits& limits) {
  return perform(url, headers, limits, [&](Transfer& transfer) -> std::optional<std::string> {
    curl_easy_setopt(transfer.handle(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(transfer.handle(), CURLOPT_POSTFIELDS, body.data());
    return std::nullopt;
  });
}

Outcome get(const std::string& url, const std::vector<Header>& headers,
            const RequestLimits& limits) {
  return perform(url, headers, limits, [](Transfer& transfer) -> std::optional<std::string> {
    curl_easy_setopt(transfer.handle(), CURLOPT_HTTPGET, 1L);
    return std::nullopt;
  });
}

}  // namespace tovira::net
