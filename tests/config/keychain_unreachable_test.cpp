#include <gtest/gtest.h>
#include <stdlib.h>

#include "config/config.h"
#include "config/keychain/keychain_store.h"
#include "keychain_test_support.h"
#include "test_support.h"

namespace tovira {
namespace {

// Before Qt or libsecret connect anywhere: a session bus address where nothing listens.
[[maybe_unused]] const bool dead_bus = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tovira-dead-bus", 1);
  return true;
}();

[[maybe_unused]] auto* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new testing::QtApplicationEnvironment);

constexpr const char* kTimedOut = "the credential store did not answer in time";

TEST(KeychainStoreUnreachable, FailsCleanlyWithoutAPlainTextCopy) {
  KeychainStore::Options options;
  options.service = "Tovira-unreachable-test";
  options.timeout_seconds = 30.0;
  KeychainStore store(options);
  const std::string secret = "sk-unreachable-7f3a9c";

  const CredentialOutcome written = store.write("personal", secret);
  EXPECT_FALSE(written.ok);
  EXPECT_FALSE(written.failure.empty());
  EXPECT_NE(written.failure, kTimedOut);  // an answer, not a hang cut short
  EXPECT_EQ(written.failure.find(secret), std::string::npos);

  const CredentialRead read = store.read("personal");
  EXPECT_FALSE(read.secret.has_value());
  EXPECT_NE(read.failure, kTimedOut);

  // The fallback of the library would have written a settings file under the home folder.
  for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    if (const char* root = std::getenv(variable)) {
      EXPECT_FALSE(testing::any_file_contains(root, secret)) << variable;
    }
  }
}

TEST(KeychainStoreUnreachable, ConfigKeepsAnUnstorableKeyOnlyInMemory) {
  testing::TempDir dir;
  const auto settings = dir / "settings.json";
  Config c;
  c.load_from_environment({{"TOVIRA_ENABLE_GATEWAY_MENU", "1"}}, false);
  c.set_settings_path(settings);
  c.set_credential_store(make_keychain_store());
  c.load_user_settings();
  c.set_profile_value("personal", "api_key", "sk-memory-only-41d2");
  EXPECT_EQ(c.OPENAI_API_KEY(), "sk-memory-only-41d2");
  EXPECT_TRUE(std::filesystem::exists(settings));
  EXPECT_EQ(testing::read_file(settings).find("sk-memory-only"), std::string::npos);

  Config restarted;
  restarted.load_from_environment({{"TOVIRA_ENABLE_GATEWAY_MENU", "1"}}, false);
  restarted.set_settings_path(settings);
  restarted.set_credential_store(make_keychain_store());
  restarted.load_user_settings();
  EXPECT_EQ(restarted.OPENAI_API_KEY(), "");
}

}  // namespace
}  // namespace tovira
