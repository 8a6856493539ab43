/*
 * Runs the credential store against the session's secret service: directly, from a worker thread,
 * and beneath Config across a simulated restart. The application object comes from a global test
 * environment, so it exists before the first store call. Entries are kept apart by a service name
 * built from the process id, and by profile within it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <thread>

#include "config/config.h"
#include "config/keychain/keychain_store.h"
#include "keychain_test_support.h"
#include "test_support.h"

namespace tovira {
namespace {

// The initializer runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, which is why nothing deletes it here.
[[maybe_unused]] auto* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new testing::QtApplicationEnvironment);

// A service name of this run's own, so runs never see each other's entries.
KeychainStore::Options test_options() {
  KeychainStore::Options options;
  options.service = "Tovira-test-" + std::to_string(::getpid());
  options.timeout_seconds = 20.0;
  return options;
}

TEST(KeychainStore, WriteReadOverwriteAndRemoveAgainstTheSecretService) {
  KeychainStore store(test_options());

  // A name never written must come back as not_found, which callers can tell apart from a failing
  // store.
  const CredentialRead missing = store.read("personal");
  EXPECT_FALSE(missing.secret.has_value());
  EXPECT_TRUE(missing.not_found) << missing.failure;

  const CredentialOutcome written = store.write("personal", "sk-first");
  ASSERT_TRUE(written.ok) << written.failure;
  EXPECT_EQ(store.read("personal").secret, "sk-first");

  // Writing to an existing profile replaces its secret, and the non-ASCII UTF-8 bytes must come
  // back unchanged.
  ASSERT_TRUE(store.write("personal", "sk-second \xC3\xA9\xE2\x9C\x93").ok);
  EXPECT_EQ(store.read("personal").secret, "sk-second \xC3\xA9\xE2\x9C\x93");

  // Profiles have entries of their own.
  ASSERT_TRUE(store.write("work", "sk-work").ok);
  EXPECT_EQ(store.read("personal").secret, "sk-second \xC3\xA9\xE2\x9C\x93");
  EXPECT_EQ(store.read("work").secret, "sk-work");

  const CredentialOutcome removed = store.remove("personal");
  EXPECT_TRUE(removed.ok) << removed.failure;
  EXPECT_FALSE(store.read("personal").secret.has_value());
  EXPECT_TRUE(store.read("personal").not_found);
  EXPECT_EQ(store.read("work").secret, "sk-work");

  // Removing what is not there is no failure.
  EXPECT_TRUE(store.remove("personal").ok);
  // Also removes the last entry this test made.
  EXPECT_TRUE(store.remove("work").ok);
}

TEST(KeychainStore, WorksFromAnotherThreadWhileTheApplicationRunsItsLoop) {
  KeychainStore store(test_options());
  // Only this flag is shared while both threads run. The two plain results are read after join,
  // which makes the worker's writes visible here.
  std::atomic<bool> done{false};
  CredentialOutcome written;
  CredentialRead read;
  std::thread worker([&] {
    written = store.write("personal", "sk-threaded");
    read = store.read("personal");
    store.remove("personal");
    done = true;
  });
  // Joining straight away would stop event handling on the application's thread while the worker
  // waits for the store, so events are processed until the worker is done.
  while (!done.load())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  worker.join();
  EXPECT_TRUE(written.ok) << written.failure;
  EXPECT_EQ(read.secret, "sk-threaded");
}

TEST(KeychainStore, GatewayKeysPersistInTheStoreAndNeverInTheFile) {
  testing::TempDir dir;
  const auto settings = dir / "Tovira" / "settings.json";
  auto store = std::make_shared<KeychainStore>(test_options());
  {
    // The inner scope destroys this Config, so the next one can learn the profile and key only
    // from the settings file and the store.
    Config c;
    c.load_from_environment({{"TOVIRA_ENABLE_GATEWAY_MENU", "1"}}, false);
    c.set_settings_path(settings);
    c.set_credential_store(store);
    c.load_user_settings();
    c.set_profile_value("work", "api_key", "sk-work-secret-123");
    c.set_active_profile("work");
  }
  EXPECT_EQ(testing::read_file(settings).find("sk-work-secret-123"), std::string::npos);
  EXPECT_EQ(store->read("work").secret, "sk-work-secret-123");

  Config restarted;
  restarted.load_from_environment({{"TOVIRA_ENABLE_GATEWAY_MENU", "1"}}, false);
  restarted.set_settings_path(settings);
  restarted.set_credential_store(store);
  restarted.load_user_settings();
  // The profile name has to come from the settings file, while the key, shown above to be absent
  // from that file, has to come from the store.
  EXPECT_EQ(restarted.ACTIVE_PROFILE(), "work");
  EXPECT_EQ(restarted.OPENAI_API_KEY(), "sk-work-secret-123");

  // Clearing the key removes its entry.
  restarted.set_profile_value("work", "api_key", "");
  EXPECT_TRUE(store->read("work").not_found);
}

}  // namespace
}  // namespace tovira
