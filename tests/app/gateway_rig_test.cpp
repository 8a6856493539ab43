// The gateway commands against the real settings file and the rig's Secret Service: what the menu
// saves is what the next dictation uses, keys never reach the file, and a cancelled window leaves
// the file untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/app.h"
#include "app/production/production.h"
#include "config/config.h"
#include "config/keychain/keychain_store.h"
#include "fakes.h"

namespace tovira {
namespace {

using ::testing::ElementsAre;
using testing::Rig;

// Runs the gateway prompts through the rig's fake shell while settings go to a real JSON file and
// keys to a real KeychainStore, then compares what config reports with what the file and the store
// hold. SetUp points config at the temporary path and the test's own store before it loads the
// environment, and builds the app last. Config is shared by the whole process, so TearDown has to
// undo that wiring and remove the stored keys, or one test would see the other's profiles. A
// settings file that does not exist reads as an empty string, which is why the tests assert a
// non-empty read first.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class GatewayOnTheRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "no D-Bus session: run inside scripts/with-rig";
    // Qt keeps references to argc and argv for as long as the application lives, so they are
    // static like the application itself.
    static int argc = 1;
    static char name[] = "gateway_rig_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
  }

  void SetUp() override {
    // The process id keeps parallel runs apart. Tests of one process share the path, so each
    // clears it before it starts.
    dir = std::filesystem::temp_directory_path() / ("tovira-gateway-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    // Neither directory level is created here, so the first save has to make both.
    settings_file = dir / "Tovira" / "settings.json";
    KeychainStore::Options options;
    options.service = "Tovira-test-app-" + std::to_string(::getpid());
    options.timeout_seconds = 20.0;
    store = std::make_shared<KeychainStore>(options);
    config.set_settings_path(settings_file);
    config.set_credential_store(store);
    // The environment supplies a key of its own, so a test that reads a profile's key back proves
    // that the profile wins over it.
    config.load_from_environment(
        {{"TOVIRA_ENABLE_GATEWAY_MENU", "1"}, {"TOVIRA_OPENAI_API_KEY", "sk-from-environment"}},
        false);
    auto services = rig.services();
    // Only the settings are swapped for the ones backed by config; the windows, notifications and
    // alerts stay the rig's fakes.
    services.settings = make_config_settings();
    app = std::make_unique<VoiceToTextApp>(services, "Linux");
  }

  void TearDown() override {
    app.reset();
    // The Secret Service keeps entries beyond the test, and the next test uses the same service
    // name.
    store->remove("personal");
    store->remove("work");
    config.set_credential_store(nullptr);
    config.set_settings_path({});
    std::filesystem::remove_all(dir);
  }

  Rig rig;
  std::filesystem::path dir, settings_file;
  std::shared_ptr<KeychainStore> store;
  std::unique_ptr<VoiceToTextApp> app;
};

TEST_F(GatewayOnTheRig, SavedProfileIsUsedAfterTheSwitchAndItsKeyLivesOnlyInTheStore) {
  // One answer is used up per window, in the order of the three prompts below. The padding checks
  // the clean-up: the URL loses its blanks and all three closing slashes, the key its blank and
  // newline.
  rig.shell->answers = {std::string("  https://gw.example.test/v1/// "),
                        std::string(" sk-work-secret-1234 \n"), std::string(" whisper-gw ")};
  app->menu().prompt_set_profile_base_url("work");
  app->menu().prompt_set_profile_api_key("work");
  app->menu().prompt_set_profile_model("work", "transcription_model");
  app->menu().set_gateway_profile("work");

  EXPECT_EQ(config.ACTIVE_PROFILE(), "work");
  EXPECT_EQ(config.OPENAI_BASE_URL(), "https://gw.example.test/v1");
  EXPECT_EQ(config.OPENAI_API_KEY(), "sk-work-secret-1234");
  EXPECT_EQ(config.TRANSCRIPTION_MODEL(), "whisper-gw");
  EXPECT_EQ(rig.shell->checked["Work"], true);
  EXPECT_EQ(rig.shell->checked["Personal"], false);

  // Read from the store directly, since config could return the right key without having stored
  // it.
  const CredentialRead key = store->read("work");
  EXPECT_EQ(key.secret, "sk-work-secret-1234") << key.failure;
  const std::string saved = read_file(settings_file);
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.find("sk-work-secret-1234"), std::string::npos) << "key written to the file";
  EXPECT_THAT(saved, ::testing::HasSubstr("\"https://gw.example.test/v1\""))
      << "stored with its trailing slashes";

  // The About box shows the switched profile.
  app->menu().show_about();
  EXPECT_THAT(rig.shell->alerts.back(),
              ::testing::HasSubstr("Gateway: work\nBase URL: https://gw.example.test/v1\n"));
  EXPECT_THAT(
      rig.desktop->notifications,
      ElementsAre("Gateway|Saved Base URL for work", "Gateway|Saved API key for work",
                  "Gateway|Saved transcription model for work", "Gateway|Switched to work"));
}

TEST_F(GatewayOnTheRig, CancelledWindowsLeaveTheFileAndTheStoreUntouched) {
  rig.shell->answers = {std::string("https://first.example.test/v1")};
  app->menu().prompt_set_profile_base_url("personal");
  const std::string before = read_file(settings_file);
  ASSERT_FALSE(before.empty());
  const auto written_at = std::filesystem::last_write_time(settings_file);
  // The snapshot is taken after one real save, so there is a file and a base URL that a cancelled
  // window could damage.
  const CredentialRead key_before = store->read("personal");

  rig.shell->answers.clear();  // every window cancelled
  app->menu().prompt_set_profile_api_key("personal");
  app->menu().prompt_set_profile_base_url("personal");
  app->menu().prompt_set_profile_model("personal", "refine_model");
  app->menu().prompt_set_profile_model("personal", "transcription_model");

  EXPECT_EQ(read_file(settings_file), before);
  // The time catches a rewrite with identical bytes, which comparing the contents would miss.
  EXPECT_EQ(std::filesystem::last_write_time(settings_file), written_at);
  EXPECT_EQ(store->read("personal").secret, key_before.secret);
  EXPECT_EQ(config.get_profile("personal").base_url, "https://first.example.test/v1");
  // The next window offers the stored value.
  EXPECT_EQ(rig.shell->requests.back().title, "Set Transcription model (personal)");
  // Requests count from the first window: 0 is the base URL saved above, 1 the API key, 2 the
  // second base URL window.
  EXPECT_EQ(rig.shell->requests[2].default_text, "https://first.example.test/v1");
}

}  // namespace
}  // namespace tovira
