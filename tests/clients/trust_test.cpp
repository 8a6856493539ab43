// The trust store as users of other tools set it: an https service signed by a private authority
// is trusted once SSL_CERT_FILE, SSL_CERT_DIR or CURL_CA_BUNDLE names that authority, and refused
// without it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "../config/test_support.h"
#include "net/download.h"
#include "net/http.h"
#include "tls_server.h"

namespace tovira::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string tls_file(const char* name) {
  return (fs::path(TOVIRA_TLS_DATA) / name).string();
}
// The authority's subject hash, the name by which a directory store finds it.
constexpr const char* AUTHORITY_HASH_NAME = "23555cd8.0";

class TrustTest : public ::testing::Test {
 protected:
  net::Outcome fetch() { return net::get(server_.url(), {}, {.timeout_seconds = 5.0}); }

  // Each case names only what it sets.
  ScopedEnv bundle_{"CURL_CA_BUNDLE", std::nullopt};
  ScopedEnv file_{"SSL_CERT_FILE", std::nullopt};
  ScopedEnv dir_{"SSL_CERT_DIR", std::nullopt};
  LoopbackTlsServer server_{tls_file("loopback.pem"), tls_file("loopback.key")};
};

TEST_F(TrustTest, AServiceOfAPrivateAuthorityIsRefusedByTheSystemStore) {
  const net::Outcome outcome = fetch();
  ASSERT_TRUE(outcome.failure);
  EXPECT_THAT(*outcome.failure, HasSubstr("certificate"));
}

TEST_F(TrustTest, TheAuthorityNamedInTheEnvironmentIsTrusted) {
  TempDir dir;
  fs::copy_file(tls_file("authority.pem"), dir.path() / AUTHORITY_HASH_NAME);
  const std::string missing = (dir.path() / "no-such-bundle.pem").string();
  const struct {
    const char* name;
    std::optional<std::string> bundle, file, directory;
  } cases[] = {
      {"SSL_CERT_FILE", std::nullopt, tls_file("authority.pem"), std::nullopt},
      {"CURL_CA_BUNDLE", tls_file("authority.pem"), std::nullopt, std::nullopt},
      {"CURL_CA_BUNDLE before SSL_CERT_FILE", tls_file("authority.pem"), missing, std::nullopt},
      {"SSL_CERT_DIR", std::nullopt, std::nullopt, dir.path().string()},
  };
  for (const auto& c : cases) {
    const ScopedEnv bundle("CURL_CA_BUNDLE", c.bundle);
    const ScopedEnv file("SSL_CERT_FILE", c.file);
    const ScopedEnv directory("SSL_CERT_DIR", c.directory);
    const net::Outcome outcome = fetch();
    ASSERT_FALSE(outcome.failure) << c.name << ": " << *outcome.failure;
    EXPECT_EQ(outcome.response.status, 200) << c.name;
    EXPECT_EQ(outcome.response.body, R"({"text":"over tls"})") << c.name;
  }
}

TEST_F(TrustTest, DownloadsTrustTheSameAuthority) {
  TempDir dir;
  const fs::path destination = dir.path() / "model.bin";
  EXPECT_FALSE(net::download_file(server_.url(), destination).bytes);
  const ScopedEnv file("SSL_CERT_FILE", tls_file("authority.pem"));
  const net::DownloadResult result = net::download_file(server_.url(), destination);
  ASSERT_TRUE(result.bytes) << result.failure;
  EXPECT_TRUE(fs::exists(destination));
}

}  // namespace
}  // namespace tovira::testing
