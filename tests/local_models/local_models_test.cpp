/*
 * Checks how a model setting is turned into a folder, how that folder is judged complete, and how
 * missing files are downloaded into it. The disk tests each work in a temporary folder of their
 * own, and downloads go to a hub on loopback whose faults the test switches on between attempts.
 * The download tests rely on the completeness check to see what an attempt left behind, so a
 * change to that check affects them too.
 */
#include "local_models/local_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>

#include "fake_openai.h"
#include "net/download.h"

namespace tovira::local_models {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeOpenAIServer;
using testing::FakeResponse;
using ::testing::HasSubstr;

// An id is exactly two parts around one slash. Dots are fine inside a part, as in
// whisper-small.en, but a part made only of dots would climb out of the cache folder and is turned
// down.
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
    // Process id and test name together keep parallel runs and the tests of one run out of each
    // other's files.
    root_ = fs::temp_directory_path() /
            ("tovira-models-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read right after.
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
  // The list comes from the code under test, so a newly required file is covered without a change
  // here.
  for (const std::string& file : required_files())
    write(folder / file, "x");
  EXPECT_TRUE(missing_files(folder).empty());
  fs::remove(folder / "merges.txt");
  write(folder / "model.safetensors", "");  // a download that never wrote a byte
  // ElementsAre also checks the order, so the missing files must be reported in this sequence.
  EXPECT_THAT(missing_files(folder), ElementsAre("merges.txt", "model.safetensors"));
  EXPECT_THAT(not_ready_message(locate("openai/whisper-tiny", root_), missing_files(folder)),
              HasSubstr("Download the model in Settings"));
}

// A model hub on loopback serving one checkpoint's files, with the weights' LFS hash in ETag as the
// hub sends it; the weights can be made to break off or to arrive changed.
class FakeHub {
 public:
  FakeHub() {
    for (const std::string& file : required_files())
      files_[file] = "contents of " + file;
    // The weights are long enough to be cut at 50000 or 60000 bytes and altered at byte 150000.
    files_["model.safetensors"] = std::string(200000, 'w');
    hub_.set_responder([this](const testing::RecordedRequest& request) {
      const std::string prefix = "/v1/openai/whisper-tiny/resolve/main/";
      // Capping the offset at the path's length keeps substr from throwing on a path shorter than
      // the prefix; such a request then gets the 404 below.
      const std::string file = request.path.substr(std::min(prefix.size(), request.path.size()));
      const auto found = files_.find(file);
      if (!request.path.starts_with(prefix) || found == files_.end()) {
        return FakeResponse::text(404, "Entry not found");
      }
      auto response = FakeResponse::text(200, found->second, "application/octet-stream");
      if (file == "model.safetensors") {
        // The hash is taken from the unaltered contents, so a body changed further down no longer
        // matches it.
        response.headers = {{"ETag", "\"" + net::sha256_hex(found->second) + "\""}};
        if (const std::uint64_t announced = announced_weights_size; announced != 0) {
          response.headers.emplace_back("X-Linked-Size", std::to_string(announced));
        }
        // Only GET answers are cut or changed; other requests still see the true headers.
        if (const std::size_t cut = break_weights_after; request.method == "GET" && cut != 0) {
          response.close_after_bytes = cut;
        }
        // One byte is replaced and the length stays the same, so only the hash can give the change
        // away.
        if (request.method == "GET" && change_weights) response.body[150000] = 'X';
      }
      return response;
    });
  }
  std::string url() const { return hub_.base_url(); }
  // Counting GETs alone tells whether file contents were asked for, whatever other requests came
  // first.
  std::vector<testing::RecordedRequest> gets() const {
    std::vector<testing::RecordedRequest> found;
    for (const auto& request : hub_.requests()) {
      if (request.method == "GET") found.push_back(request);
    }
    return found;
  }
  // Set by the test between downloads, read on the server's threads. 0: not so.
  std::atomic<std::size_t> break_weights_after{0};
  std::atomic<bool> change_weights{false};
  std::atomic<std::uint64_t> announced_weights_size{0};

 private:
  // Filled in the constructor and only read afterwards, so the server's threads need no lock for
  // it. It is declared before the server and so outlives it on destruction.
  std::map<std::string, std::string> files_;
  FakeOpenAIServer hub_;
};

TEST_F(LocalModelsOnDisk, ADownloadBrokenOffIsContinuedAndAChangedFileNeverNamed) {
  FakeHub hub;
  DownloadOptions options;
  options.hub_url = hub.url();
  const fs::path folder = root_ / "openai/whisper-tiny";

  hub.break_weights_after = 50000;
  const DownloadResult broken = download("openai/whisper-tiny", root_, options);
  EXPECT_FALSE(broken.folder);
  EXPECT_THAT(broken.failure, HasSubstr("model.safetensors: "));
  // A cut file under its final name would be non-empty and pass as complete, so its absence here
  // shows the partial data is kept apart. The small files arrived whole and stay.
  EXPECT_THAT(missing_files(folder), ElementsAre("model.safetensors"));

  hub.break_weights_after = 0;
  hub.change_weights = true;
  const DownloadResult changed = download("openai/whisper-tiny", root_, options);
  EXPECT_EQ(changed.failure, "model.safetensors: the file's SHA-256 does not match the server's");
  // All the bytes came this time, yet a file that fails its hash must not get the final name
  // either.
  EXPECT_THAT(missing_files(folder), ElementsAre("model.safetensors"));

  // Whole at last; only the weights were asked for again, and from where they had stopped.
  hub.change_weights = false;
  hub.break_weights_after = 60000;
  EXPECT_FALSE(download("openai/whisper-tiny", root_, options).folder);
  hub.break_weights_after = 0;
  // Counted after the broken attempt, so the difference below belongs to the last download alone.
  const std::size_t gets_before = hub.gets().size();
  const DownloadResult whole = download("openai/whisper-tiny", root_, options);
  ASSERT_TRUE(whole.folder) << whole.failure;
  EXPECT_EQ(*whole.folder, folder);
  EXPECT_TRUE(missing_files(folder).empty());
  const auto gets = hub.gets();
  ASSERT_EQ(gets.size(), gets_before + 1);
  // The offset is where the latest attempt broke off, neither the 50000 of the first nor the full
  // 200000 of the rejected one.
  EXPECT_EQ(gets.back().header("Range"), "bytes=60000-");
  // Matching the hash of 200000 unbroken bytes shows that the two pieces were joined without a gap
  // or an overlap.
  EXPECT_EQ(net::file_sha256(folder / "model.safetensors"),
            net::sha256_hex(std::string(200000, 'w')));
}

TEST_F(LocalModelsOnDisk, ADownloadThatCannotFitIsRefusedBeforeAnyByteMoves) {
  FakeHub hub;
  // The header claims 2 to the power 60 bytes while the real file has 200000, so the refusal has
  // to come from the announced size.
  hub.announced_weights_size = std::uint64_t{1} << 60U;  // more than any disk holds
  DownloadOptions options;
  options.hub_url = hub.url();

  const DownloadResult result = download("openai/whisper-tiny", root_, options);

  EXPECT_FALSE(result.folder);
  EXPECT_THAT(result.failure, HasSubstr("not enough free space"));
  // No GET at all means that even the small files were not fetched before the space was checked.
  EXPECT_TRUE(hub.gets().empty());
}

TEST_F(LocalModelsOnDisk, DownloadRefusesWhatIsNotAHubId) {
  const DownloadResult result = download("../../etc", root_);
  EXPECT_FALSE(result.folder);
  EXPECT_THAT(result.failure, HasSubstr("not a model hub id"));
  // The id is refused before any folder is made, so not even an empty one is left under the root.
  EXPECT_TRUE(fs::is_empty(root_));
}

}  // namespace
}  // namespace tovira::local_models
