// Downloads to disk: a file takes its name only once it is whole and its hash matches, an
// interrupted one is continued where it stopped, and a failure leaves what was there untouched.
#include "net/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "client_fixture.h"

namespace tovira::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// SHA-256 of "abc", as published with the algorithm.
constexpr const char* ABC_SHA256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

FakeResponse file_body(std::string body) {
  return FakeResponse::text(200, std::move(body), "application/octet-stream");
}

class DownloadTest : public ClientTest {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("tovira-download-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    destination_ = folder_ / "model.safetensors";
    partial_ = destination_.string() + ".part";
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string url() const { return server_.base_url() + "/model.safetensors"; }
  void old_model_in_place() const {
    std::ofstream(destination_, std::ios::binary) << "the model that was here";
  }

  fs::path folder_;
  fs::path destination_;
  fs::path partial_;
};

TEST_F(DownloadTest, AWholeBodyTakesTheNameAndTellsItsProgress) {
  const std::string body(300000, 'w');
  server_.enqueue(file_body(body));
  std::uint64_t last_total = 0;
  std::uint64_t last_received = 0;
  net::DownloadOptions options;
  options.on_progress = [&](const net::DownloadProgress& progress) {
    last_total = progress.total.value_or(0);
    last_received = progress.received;
  };

  const net::DownloadResult result = net::download_file(url(), destination_, options);

  ASSERT_TRUE(result.bytes) << result.failure;
  EXPECT_EQ(*result.bytes, body.size());
  EXPECT_EQ(read_file(destination_), body);
  EXPECT_FALSE(fs::exists(partial_));
  EXPECT_EQ(last_total, body.size());
  EXPECT_EQ(last_received, body.size());
}

TEST_F(DownloadTest, AFailureNamesNothingAndKeepsWhatCanBeContinued) {
  const struct {
    const char* name;
    FakeResponse response;
    std::string failure;
    bool part_kept;
  } cases[] = {
      {"refused", FakeResponse::text(404, "Entry not found"), "HTTP 404", false},
      {"broken off",
       [] {
         auto r = file_body(std::string(100000, 'x'));
         r.close_after_bytes = 5000;
         return r;
       }(),
       "", true},
      {"stalled",
       [] {
         auto r = file_body(std::string(100000, 'x'));
         r.stall_after_bytes = 1000;
         r.stall_seconds = 20;
         return r;
       }(),
       "no data for 1 s", true},
  };
  for (const auto& c : cases) {
    old_model_in_place();
    fs::remove(partial_);
    server_.enqueue(c.response);
    net::DownloadOptions options;
    options.stall_seconds = 1.0;

    const net::DownloadResult result = net::download_file(url(), destination_, options);

    EXPECT_FALSE(result.bytes) << c.name;
    EXPECT_THAT(result.failure, HasSubstr(c.failure)) << c.name;
    EXPECT_FALSE(result.failure.empty()) << c.name;
    EXPECT_EQ(result.kept_partial, c.part_kept) << c.name;
    EXPECT_EQ(fs::exists(partial_), c.part_kept) << c.name;
    EXPECT_EQ(read_file(destination_), "the model that was here") << c.name;
  }
}

TEST_F(DownloadTest, AnInterruptedDownloadContinuesWithARangeRequest) {
  std::string body;
  for (int i = 0; i < 20000; ++i)
    body += std::to_string(i % 10);
  auto broken = file_body(body);
  broken.close_after_bytes = 7000;
  server_.enqueue(broken);
  EXPECT_FALSE(net::download_file(url(), destination_).bytes);
  ASSERT_EQ(fs::file_size(partial_), 7000U);

  server_.enqueue(file_body(body));
  const net::DownloadResult result = net::download_file(url(), destination_);

  ASSERT_TRUE(result.bytes) << result.failure;
  EXPECT_EQ(read_file(destination_), body);
  EXPECT_EQ(server_.requests().back().header("Range"), "bytes=7000-");
}

TEST_F(DownloadTest, AFileWhoseHashDiffersIsNeverNamed) {
  old_model_in_place();
  server_.enqueue(file_body("abd"));
  net::DownloadOptions options;
  options.expected_sha256 = ABC_SHA256;
  const net::DownloadResult wrong = net::download_file(url(), destination_, options);
  EXPECT_FALSE(wrong.bytes);
  EXPECT_THAT(wrong.failure, HasSubstr("SHA-256"));
  EXPECT_FALSE(fs::exists(partial_));
  EXPECT_EQ(read_file(destination_), "the model that was here");

  server_.enqueue(file_body("abc"));
  const net::DownloadResult right = net::download_file(url(), destination_, options);
  ASSERT_TRUE(right.bytes) << right.failure;
  EXPECT_EQ(read_file(destination_), "abc");
  EXPECT_EQ(net::file_sha256(destination_), ABC_SHA256);
}

TEST_F(DownloadTest, TheProbeTakesTheHubsLfsHashAndIgnoresAGitBlobId) {
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> sha256;
  } cases[] = {
      {{{"X-Linked-Etag", std::string("\"") + ABC_SHA256 + "\""}, {"ETag", "\"0123\""}},
       ABC_SHA256},
      {{{"ETag", std::string("\"") + ABC_SHA256 + "\""}}, ABC_SHA256},
      {{{"ETag", "\"417aa9de49a132dd3eb6a56d3be2718b15f08917\""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto response = file_body("abc");
    response.headers = c.headers;
    server_.enqueue(response);
    const auto remote = net::probe_file(url());
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->sha256, c.sha256);
    EXPECT_EQ(remote->size, 3U);
  }
}

TEST_F(DownloadTest, CancellingEndsTheDownloadWithoutAFile) {
  auto response = file_body(std::string(100000, 'x'));
  response.stall_after_bytes = 1000;
  response.stall_seconds = 20;
  server_.enqueue(response);
  std::atomic<bool> cancel{false};
  net::DownloadOptions options;
  options.cancel = &cancel;
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });

  const double seconds = seconds_taken([&] {
    const net::DownloadResult result = net::download_file(url(), destination_, options);
    EXPECT_EQ(result.failure, "cancelled");
  });
  canceller.join();

  EXPECT_LT(seconds, 10.0);
  EXPECT_FALSE(fs::exists(destination_));
}

}  // namespace
}  // namespace tovira::testing
