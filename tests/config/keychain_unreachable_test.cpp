#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "config/config.h"
#include "config/keychain/keychain_store.h"
#include "keychain_test_support.h"
#include "test_support.h"

namespace tovira {
namespace {

// A home folder of this process's own: a plain-text fallback of the library would write beneath
// it, so the check below always has that folder to search, whether or not the caller's
// environment names a home.
const testing::TempDir& own_home() {
  static const testing::TempDir home;
  return home;
}

// Before Qt or libsecret connect anywhere or look for the home folder: a session bus address
// where nothing listens, and the home above.
[[maybe_unused]] const bool environment_set = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tovira-dead-bus", 1);
  const std::filesystem::path& home = own_home().path();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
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
  ASSERT_TRUE(std::filesystem::is_directory(own_home().path()));
  ASSERT_STREQ(std::getenv("HOME"), own_home().path().c_str());
  EXPECT_FALSE(testing::any_file_contains(own_home().path(), secret));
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
