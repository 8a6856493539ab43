// Downloads to disk: a file takes its name only once it is whole, and a failure leaves what was
// there before untouched.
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

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class DownloadTest : public ClientTest {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("tovira-download-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    destination_ = folder_ / "model.safetensors";
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string url() const { return server_.base_url() + "/model.safetensors"; }

  fs::path folder_;
  fs::path destination_;
};

TEST_F(DownloadTest, AWholeBodyTakesTheNameAndTellsItsProgress) {
  const std::string body(300000, 'w');
  server_.enqueue(FakeResponse::text(200, body, "application/octet-stream"));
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
  EXPECT_FALSE(fs::exists(destination_.string() + ".part"));
  EXPECT_EQ(last_total, body.size());
  EXPECT_EQ(last_received, body.size());
}

TEST_F(DownloadTest, AFailureKeepsNothingNewAndLeavesTheOldFileAsItWas) {
  const struct {
    const char* name;
    FakeResponse response;
    std::string failure;
  } cases[] = {
      {"refused", FakeResponse::text(404, "Entry not found"), "HTTP 404"},
      {"broken off",
       [] {
         auto r = FakeResponse::text(200, std::string(100000, 'x'), "application/octet-stream");
         r.close_after_bytes = 5000;
         return r;
       }(),
       ""},
      {"stalled",
       [] {
         auto r = FakeResponse::text(200, std::string(100000, 'x'), "application/octet-stream");
         r.stall_after_bytes = 1000;
         r.stall_seconds = 20;
         return r;
       }(),
       "no data for 1 s"},
  };
  for (const auto& c : cases) {
    { std::ofstream(destination_, std::ios::binary) << "the model that was here"; }
    server_.enqueue(c.response);
    net::DownloadOptions options;
    options.stall_seconds = 1.0;

    const net::DownloadResult result = net::download_file(url(), destination_, options);

    EXPECT_FALSE(result.bytes) << c.name;
    EXPECT_THAT(result.failure, HasSubstr(c.failure)) << c.name;
    EXPECT_FALSE(result.failure.empty()) << c.name;
    EXPECT_EQ(read_file(destination_), "the model that was here") << c.name;
    EXPECT_FALSE(fs::exists(destination_.string() + ".part")) << c.name;
  }
}

TEST_F(DownloadTest, CancellingEndsTheDownloadWithoutAFile) {
  auto response = FakeResponse::text(200, std::string(100000, 'x'), "application/octet-stream");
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
  EXPECT_FALSE(fs::exists(destination_.string() + ".part"));
}

}  // namespace
}  // namespace tovira::testing
