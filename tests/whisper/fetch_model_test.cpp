// scripts/fetch-model against a small model hub on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/process.h"
#include "test_files.h"

namespace tovira::whisper {
namespace {

using ::testing::HasSubstr;
using testing::ScratchDir;

// The route in FakeHub and the default cache path expected below spell this id out again, so all
// of them have to change together.
const char* const MODEL = "owner/model-x";

// Serves /owner/model-x/resolve/main/<file> from `files`; anything else is 404. A file named in
// `cut_short` announces its whole length but the connection ends halfway. Counts requests.
class FakeHub {
 public:
  // Binds to a free port, then serves from a thread of its own. The constructor returns only once
  // the server reports that it is running, so a test may start the script straight away.
  explicit FakeHub(std::map<std::string, std::string> files, std::set<std::string> cut_short = {})
      : files_(std::move(files)), cut_short_(std::move(cut_short)) {
    server_.Get(R"(/owner/model-x/resolve/main/([^/]+))", [this](const httplib::Request& request,
                                                                 httplib::Response& response) {
      const std::string file = request.matches[1];
      // Handlers run on the server's threads while the test asks for counts from its own, so
      // requests_ is touched only under this lock.
      std::lock_guard lock(mutex_);
      // Counted before the lookup, so a request that ends in 404 counts as well.
      ++requests_[file];
      const auto found = files_.find(file);
      if (found == files_.end()) {
        response.status = 404;
        response.set_content("Entry not found", "text/plain");
      } else if (cut_short_.contains(file)) {
        // The provider is called after this handler has returned, so it captures its own copy of
        // the content.
        const std::string content = found->second;
        response.set_content_provider(content.size(), "application/octet-stream",
                                      [content](std::size_t, std::size_t, httplib::DataSink& sink) {
                                        // Of a 4096-byte file the client is promised 4096 bytes
                                        // and gets 2048.
                                        sink.write(content.data(), content.size() / 2);
                                        return false;  // the connection ends here
                                      });
      } else {
        response.set_content(found->second, "application/octet-stream");
      }
    });
    // Binding comes before the thread starts, so port_ is already final when listening begins and
    // url() needs no lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeHub() {
    // listen_after_bind() blocks its thread until the server is stopped, so stop() has to come
    // before join(). The join also keeps the members alive for as long as the handler may use
    // them.
    server_.stop();
    thread_.join();
  }
  // The handler and the thread both hold `this`, so the object has to stay where it was built.
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests(const std::string& file) {
    std::lock_guard lock(mutex_);
    // A file that was never asked for gives 0, because operator[] inserts a zero count.
    return requests_[file];
  }

 private:
  std::map<std::string, std::string> files_;
  std::set<std::string> cut_short_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, int> requests_;
};

// The files each successful run here is given. The contents are placeholders, except that the 4096
// bytes of model.safetensors leave a real half to send when a download is cut short.
std::map<std::string, std::string> required_files() {
  return {{"config.json", "{\"d_model\":4}"}, {"generation_config.json", "{}"},
          {"preprocessor_config.json", "{}"}, {"vocab.json", "{\"a\":0}"},
          {"merges.txt", "#version: 0.2\n"},  {"model.safetensors", std::string(4096, '\x7f')}};
}

// Runs the script through env(1), which gives it the hub's address (and `variables`).
process::Outcome fetch(const FakeHub& hub, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& variables = {}) {
  // env sets the variables for the child alone, so the test's own environment stays as it was.
  // They have to precede the script's path, since env takes the first argument without an equals
  // sign as the command.
  std::vector<std::string> argv = {"env", "TOVIRA_MODEL_HUB=" + hub.url()};
  argv.insert(argv.end(), variables.begin(), variables.end());
  argv.push_back(std::string(TOVIRA_SOURCE_DIR) + "/scripts/fetch-model");
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return process::run(argv, 60);
}

// Names that start with a dot; the tests take an empty list to mean that no partial download was
// left behind. The folder has to exist, because directory_iterator throws on a missing one.
std::vector<std::string> hidden_files(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".")) names.push_back(name);
  }
  return names;
}

// Runs the script twice on one destination and lets the hub's counters show whether the second run
// downloaded anything.
TEST(FetchModel, DownloadsTheFilesOnceAndDoesWithoutOptionalOnes) {
  auto files = required_files();
  files["tokenizer_config.json"] = "{\"x\":1}";  // one optional file there, the others missing
  FakeHub hub(files);
  ScratchDir scratch;
  // The id contains a slash, so this is cache/owner/model-x below the scratch folder, and the
  // script has to create the levels itself.
  const auto dest = scratch.path() / "cache" / MODEL;

  const auto first = fetch(hub, {MODEL, dest.string()});
  ASSERT_TRUE(first.succeeded()) << first.standard_error << first.failure.value_or("");
  // Standard output has to be the destination and a newline, nothing more, so that a caller can
  // capture it; notes about optional files go to standard error.
  EXPECT_EQ(first.standard_output, dest.string() + "\n");
  for (const auto& [name, content] : files) {
    std::ifstream in(dest / name, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, content) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dest / "normalizer.json"));
  EXPECT_THAT(first.standard_error, HasSubstr("has no normalizer.json (optional)"));
  EXPECT_TRUE(hidden_files(dest).empty());

  // Files already there are not asked for again.
  const auto second = fetch(hub, {MODEL, dest.string()});
  ASSERT_TRUE(second.succeeded()) << second.standard_error;
  // The counters span both runs, so 1 means fetched by the first and left alone by the second.
  EXPECT_EQ(hub.requests("model.safetensors"), 1);
  EXPECT_EQ(hub.requests("tokenizer_config.json"), 1);
  EXPECT_EQ(hub.requests("config.json"), 1);
}

// Without a destination argument the script derives one from XDG_CACHE_HOME. Pointing that at the
// scratch folder also keeps the test out of the user's real cache.
TEST(FetchModel, FillsTheCacheFolderByDefault) {
  FakeHub hub(required_files());
  ScratchDir scratch;
  const auto outcome = fetch(hub, {MODEL}, {"XDG_CACHE_HOME=" + scratch.path().string()});
  ASSERT_TRUE(outcome.succeeded()) << outcome.standard_error;
  const auto dest = scratch.path() / "tovira/models/owner/model-x";
  EXPECT_EQ(outcome.standard_output, dest.string() + "\n");
  EXPECT_TRUE(std::filesystem::exists(dest / "model.safetensors"));
}

// The hub answers 404 for merges.txt. For an optional file that is only a note on standard error;
// for this one the whole run has to fail and name both the file and the status.
TEST(FetchModel, AMissingRequiredFileFailsAndLeavesNoPartFile) {
  auto files = required_files();
  files.erase("merges.txt");
  FakeHub hub(files);
  ScratchDir scratch;
  const auto dest = scratch.path() / "m";
  const auto outcome = fetch(hub, {MODEL, dest.string()});
  EXPECT_FALSE(outcome.succeeded());
  EXPECT_THAT(outcome.standard_error, HasSubstr("could not download merges.txt of owner/model-x"));
  EXPECT_THAT(outcome.standard_error, HasSubstr("HTTP status 404"));
  EXPECT_FALSE(std::filesystem::exists(dest / "merges.txt"));
  EXPECT_TRUE(std::filesystem::exists(dest / "vocab.json"));  // what came before it stays
  EXPECT_TRUE(hidden_files(dest).empty());
}

// A later run skips files that already exist, so a truncated file under its final name would be
// taken for a complete one. Neither that name nor a hidden partial file may remain.
TEST(FetchModel, ADownloadCutShortLeavesNoFileUnderItsName) {
  FakeHub hub(required_files(), {"model.safetensors"});
  ScratchDir scratch;
  const auto dest = scratch.path() / "m";
  const auto outcome = fetch(hub, {MODEL, dest.string()});
  EXPECT_FALSE(outcome.succeeded());
  EXPECT_THAT(outcome.standard_error, HasSubstr("could not download model.safetensors"));
  EXPECT_FALSE(std::filesystem::exists(dest / "model.safetensors"));
  EXPECT_TRUE(hidden_files(dest).empty());
}

TEST(FetchModel, RefusesIdsThatAreNotOwnerSlashName) {
  FakeHub hub(required_files());
  ScratchDir scratch;
  // The ids break the form in different ways: a parent folder on either side of the slash, no
  // slash, two slashes, or a leading dash that could pass for an option.
  for (const std::string id : {"../etc", "owner/../x", "owner", "owner/name/extra", "-x/y", ""}) {
    const auto outcome = fetch(hub, {id, (scratch.path() / "d").string()});
    EXPECT_FALSE(outcome.succeeded()) << id;
    EXPECT_THAT(outcome.standard_error, HasSubstr("is not a model id")) << id;
  }
  // The refusal has to come before the destination folder is created.
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "d"));
}

}  // namespace
}  // namespace tovira::whisper
