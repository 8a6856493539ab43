/*
 * Settles which certificate files a request verifies against and whether a URL's host counts as
 * local. The certificate paths are read from the environment again for each handle. The local
 * check takes the host through libcurl's URL parser, then tries the localhost names, IPv4 and IPv6
 * in turn, judging by the written form without a name lookup.
 */
#include "net/trust.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "common/environment.h"
#include "common/text.h"

namespace tovira::net {
namespace {

using Address4 = std::array<std::uint8_t, 4>;
using Address6 = std::array<std::uint8_t, 16>;

bool is_local_v4(const Address4& a) {
  // The mask keeps the upper four bits, so 172.16 to 172.31 match: 20 & 0xF0 is 16, while 32 &
  // 0xF0 is 32.
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
}

bool is_local_v6(const Address6& a) {
  const Address6 loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a == loopback) {
    return true;
  }
  if ((a[0] & 0xFE) == 0xFC) {  // unique local, fc00::/7
    return true;
  }
  // Ten bits are fixed, so the second byte may run from 0x80 to 0xBF.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) {  // link local, fe80::/10
    return true;
  }
  // An IPv4 address written as IPv6 (::ffff:a.b.c.d).
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](auto b) { return b == 0; }) &&
                      a[10] == 0xFF && a[11] == 0xFF;
  return mapped && is_local_v4({a[12], a[13], a[14], a[15]});
}

std::string host_of(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return {};
  }
  std::string text(host);
  curl_free(host);
  // libcurl returns an IPv6 host in its brackets, which inet_pton() would reject.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  return text::to_lower(text);
}

}  // namespace

TrustStore trust_store_from_environment() {
  TrustStore store;
  store.bundle_file = environment_value("CURL_CA_BUNDLE");
  if (store.bundle_file.empty()) {
    store.bundle_file = environment_value("SSL_CERT_FILE");
  }
  store.directory = environment_value("SSL_CERT_DIR");
  return store;
}

void apply_trust_store(CURL* handle) {
  const TrustStore store = trust_store_from_environment();
  // libcurl copies the strings.
  if (!store.bundle_file.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, store.bundle_file.c_str());
  }
  if (!store.directory.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAPATH, store.directory.c_str());
  }
}

bool is_local_host(const std::string& url) {
  const std::string host = host_of(url);
  if (host.empty()) {
    // A URL that cannot be parsed counts as distant.
    return false;
  }
  // The leading dot limits the suffix to real subdomains: "api.localhost" matches, "mylocalhost"
  // does not.
  if (host == "localhost" || host.ends_with(".localhost")) {
    return true;
  }
  Address4 v4{};
  if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) {
    return is_local_v4(v4);
  }
  Address6 v6{};
  if (inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) {
    return is_local_v6(v6);
  }
  return false;
}

}  // namespace tovira::net
