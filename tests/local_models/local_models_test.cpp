#include "local_models/local_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "fake_openai.h"

namespace tovira::local_models {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeOpenAIServer;
using testing::FakeResponse;
using ::testing::HasSubstr;

TEST(LocalModels, OnlyAPlainOwnerAndNameIsAHubId) {
  const struct {
    const char* setting;
    bool hub_id;
  } cases[] = {
      {"openai/whisper-base", true},
      {"openai/whisper-small.en", true},
      {"Org_1/model-v2.0", true},
      {"", false},
      {"whisper-base", false},
      {"/home/me/models/whisper", false},
      {"openai/../../etc", false},
      {"../openai", false},
      {"openai/..", false},
      {"./whisper", false},
      {"a/b/c", false},
      {"openai/whisper base", false},
      {"openai/", false},
      {"~/models", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_hub_id(c.setting), c.hub_id) << c.setting;
}

class LocalModelsOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tovira-models-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path root_;
};

TEST_F(LocalModelsOnDisk, ASettingNamesAFolderOrAHubIdUnderTheCache) {
  const fs::path cache = root_ / "cache";
  EXPECT_EQ(locate("openai/whisper-tiny", cache).path, cache / "openai/whisper-tiny");
  EXPECT_EQ(locate("openai/whisper-tiny", cache).hub_id, "openai/whisper-tiny");
  EXPECT_EQ(locate("", cache).hub_id, DEFAULT_LOCAL_MODEL);
  const fs::path own = root_ / "my-model";
  EXPECT_EQ(locate(own.string(), cache).path, own);
  EXPECT_FALSE(locate(own.string(), cache).hub_id);
  // Never a path that leaves the cache, whatever the setting says.
  EXPECT_FALSE(locate("openai/../../etc", cache).hub_id);
}

TEST_F(LocalModelsOnDisk, AFolderIsCompleteOnlyWithEveryRequiredFileNonEmpty) {
  const fs::path folder = root_ / "model";
  for (const std::string& file : required_files())
    write(folder / file, "x");
  EXPECT_TRUE(missing_files(folder).empty());
  fs::remove(folder / "merges.txt");
  write(folder / "model.safetensors", "");  // a download that never wrote a byte
  EXPECT_THAT(missing_files(folder), ElementsAre("merges.txt", "model.safetensors"));
  EXPECT_THAT(not_ready_message(locate("openai/whisper-tiny", root_), missing_files(folder)),
              HasSubstr("Download the model in Settings"));
}

TEST_F(LocalModelsOnDisk, DownloadFetchesWhatIsMissingAndNamesTheFileThatFailed) {
  FakeOpenAIServer hub;
  DownloadOptions options;
  options.hub_url = hub.base_url();
  // Optional files first (the hub has none of them), then the required ones; the weights break.
  for (std::size_t i = 0; i < optional_files().size(); ++i) {
    hub.enqueue(FakeResponse::text(404, "Entry not found"));
  }
  for (const std::string& file : required_files()) {
    if (file == "model.safetensors") {
      hub.enqueue(FakeResponse::text(500, "upstream broke"));
    } else {
      hub.enqueue(FakeResponse::text(200, "contents of " + file, "application/octet-stream"));
    }
  }
  const DownloadResult broken = download("openai/whisper-tiny", root_, options);
  EXPECT_FALSE(broken.folder);
  EXPECT_EQ(broken.failure, "model.safetensors: HTTP 500");
  const fs::path folder = root_ / "openai/whisper-tiny";
  EXPECT_THAT(missing_files(folder), ElementsAre("model.safetensors"));

  // Again: only the missing files are asked for.
  const std::size_t asked_before = hub.requests().size();
  for (std::size_t i = 0; i < optional_files().size(); ++i) {
    hub.enqueue(FakeResponse::text(404, "Entry not found"));
  }
  hub.enqueue(FakeResponse::text(200, "weights", "application/octet-stream"));
  const DownloadResult whole = download("openai/whisper-tiny", root_, options);
  ASSERT_TRUE(whole.folder) << whole.failure;
  EXPECT_EQ(*whole.folder, folder);
  EXPECT_TRUE(missing_files(folder).empty());
  const auto requests = hub.requests();
  ASSERT_EQ(requests.size() - asked_before, optional_files().size() + 1);
  // The fake serves under /v1, which the test took as the hub's address.
  EXPECT_EQ(requests.back().path, "/v1/openai/whisper-tiny/resolve/main/model.safetensors");
}

TEST_F(LocalModelsOnDisk, DownloadRefusesWhatIsNotAHubId) {
  const DownloadResult result = download("../../etc", root_);
  EXPECT_FALSE(result.folder);
  EXPECT_THAT(result.failure, HasSubstr("not a model hub id"));
  EXPECT_TRUE(fs::is_empty(root_));
}

}  // namespace
}  // namespace tovira::local_models
