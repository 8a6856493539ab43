#pragma once

#include <curl/curl.h>

#include <string>

// Where certificates are trusted from and which services are distant: the choices every request
// of this module shares.
namespace tovira::net {

// The certificate authorities the user names as other tools read them: CURL_CA_BUNDLE, then
// SSL_CERT_FILE, for a bundle file; SSL_CERT_DIR for a directory of hashed certificates. Unset
// (or empty), the system store stays. A user behind a private authority then needs no change to
// the system's store.
struct TrustStore {
  std::string bundle_file;
  std::string directory;
};
TrustStore trust_store_from_environment();

// Applies the environment's trust store to a handle before its transfer.
void apply_trust_store(CURL* handle);

// Whether the URL's host is this machine or an address of a private network (loopback,
// 10/8, 172.16/12, 192.168/16, link-local, unique-local IPv6, "localhost"). A name is taken as
// distant: resolving it here would cost the round trip this is meant to spare.
bool is_local_host(const std::string& url);

}  // namespace tovira::net
