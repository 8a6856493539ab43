/*
 * Takes service URLs apart with libcurl's URL parser to decide what is shown, whether the host is
 * local and whether a key would travel unencrypted, and turns libcurl's error texts into short
 * reasons. The functions that need parts of a URL parse it anew through parsed(), and each has its
 * own answer for text that does not parse. The only state kept between calls is the flag in
 * log_if_key_in_clear().
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/log.h"
#include "common/text.h"

namespace tovira::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

Url parsed(const std::string& url) {
  Url handle(curl_url());
  // Schemes libcurl does not speak itself (ws, wss where it lacks WebSockets) are still parsed.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                     CURLUE_OK) {
    return nullptr;
  }
  return handle;
}

std::string part(CURLU* url, CURLUPart which) {
  // curl_url_get() allocates the text, so it is copied and released with curl_free(). A part the
  // URL lacks comes back as an empty string.
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) {
    return {};
  }
  std::string out(text);
  curl_free(text);
  return out;
}

// The mask keeps the high four bits of the second byte, which is how 172.16 to 172.31 is matched:
// 20 & 0xF0 is 16, while 32 & 0xF0 is 32.
bool private_v4(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
}

bool private_v6(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::array<std::uint8_t, 16> LOOPBACK = {0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
  // The mask 0xFE lets both 0xFC and 0xFD through; 0xC0 keeps the top two bits, so after 0xFE a
  // second byte from 0x80 to 0xBF counts as link-local.
  if (a == LOOPBACK || (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80)) {
    return true;
  }
  // An IPv4 address written as IPv6 (::ffff:a.b.c.d).
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](auto b) { return b == 0; }) &&
                      a[10] == 0xFF && a[11] == 0xFF;
  return mapped && private_v4({a[12], a[13], a[14], a[15]});
}

}  // namespace

std::string address_without_credentials(const std::string& url) {
  Url handle = parsed(url);
  if (!handle) {
    return url;
  }
  curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
  std::string shown = part(handle.get(), CURLUPART_URL);
  if (shown.empty()) {
    return url;
  }
  // The parser adds a "/" to a bare host; the user's own spelling is kept.
  if (shown.back() == '/' && (url.empty() || url.back() != '/')) {
    return shown.substr(0, shown.size() - 1);
  }
  return shown;
}

// Works on the host as written and looks no name up: apart from localhost and names ending in
// .localhost, a host name is not local, even if it resolves to a private address.
bool is_local_address(const std::string& url) {
  Url handle = parsed(url);
  if (!handle) {
    return false;
  }
  std::string host = text::to_lower(part(handle.get(), CURLUPART_HOST));
  // The parser returns an IPv6 host in brackets, which inet_pton() does not accept.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) {
    return true;
  }
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) {
    return private_v4(v4);
  }
  std::array<std::uint8_t, 16> v6{};
  if (const auto zone = host.find('%'); zone != std::string::npos) {
    host.resize(zone);
  }
  return inet_pton(AF_INET6, host.c_str(), v6.data()) == 1 && private_v6(v6);
}

bool sends_key_in_clear(const std::string& url) {
  Url handle = parsed(url);
  if (!handle) {
    return false;
  }
  const std::string scheme = text::to_lower(part(handle.get(), CURLUPART_SCHEME));
  return (scheme == "http" || scheme == "ws") && !is_local_address(url);
}

void log_if_key_in_clear(const std::string& url) {
  static std::atomic<bool> told{false};
  // The URL is tested before the flag is touched, so an encrypted or local address does not use up
  // the one message; exchange() lets a single thread through when several arrive together.
  if (sends_key_in_clear(url) && !told.exchange(true)) {
    log_line("[Net] " + address_without_credentials(url) +
             " is plain http beyond this machine and its network: the API key and the audio "
             "travel unencrypted");
  }
}

std::optional<std::string> unreachable_reason(std::string_view failure) {
  // The first row found anywhere in the text wins, so the general "Couldn't connect to server"
  // comes last: "Failed to connect to host: Connection refused" gives "connection refused". The
  // match is case-sensitive.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> REASONS = {{
      {"Connection refused", "connection refused"},
      {"Could not resolve host", "the name was not found"},
      {"Couldn't resolve host", "the name was not found"},
      {"No route to host", "no route to the host"},
      {"Network is unreachable", "the network is unreachable"},
      {"Connection timed out", "no answer in time"},
      {"SSL", "no secure connection"},
      {"certificate", "its certificate was refused"},
      {"Couldn't connect to server", "no connection"},
  }};
  for (const auto& [said, words] : REASONS) {
    if (failure.find(said) != std::string_view::npos) {
      return std::string(words);
    }
  }
  // A time-out before anything came back at all is also a service out of reach.
  if (failure.starts_with("Failed to connect") || failure.starts_with("Connection timed out")) {
    return "no connection";
  }
  return std::nullopt;
}

std::optional<std::string> cant_reach(const std::string& url, std::string_view failure) {
  const auto reason = unreachable_reason(failure);
  if (!reason) {
    return std::nullopt;
  }
  return "Can't reach " + address_without_credentials(url) + " (" + *reason + ")";
}

}  // namespace tovira::net
