// Without a PulseAudio server the backend hands everything to its fallback, decided once; without
// a fallback every use fails with the reason. The server's address points at a socket that is not
// there, so no sound server is needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/pulse/pulse_backend.h"
#include "common/log.h"
#include "fake_capture.h"

namespace tovira {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// PULSE_SERVER pointing at nothing while it lives.
class NoServer {
 public:
  NoServer() {
    // The value is copied into a string before setenv runs, because changing the environment may
    // invalidate the pointer that getenv returned.
    if (const char* was = std::getenv("PULSE_SERVER")) was_ = was;
    ::setenv("PULSE_SERVER", "unix:/nonexistent/tovira-test/pulse.sock", 1);
  }
  ~NoServer() {
    if (was_) {
      ::setenv("PULSE_SERVER", was_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }
  // A copy would write the saved value back a second time, when its own life ends.
  NoServer(const NoServer&) = delete;
  NoServer& operator=(const NoServer&) = delete;

 private:
  // Empty means the variable was not set at all, so the destructor removes it; a variable set to
  // an empty string is kept as that and put back.
  std::optional<std::string> was_;
};

TEST(PulseFallbackTest, WithoutAServerTheFallbackIsMadeOnceAndTakesEveryCall) {
  const NoServer no_server;
  std::vector<std::string> logged;
  std::mutex log_mutex;
  set_log_sink([&](std::string_view line) {
    const std::lock_guard lock(log_mutex);
    logged.emplace_back(line);
  });
  auto device = std::make_shared<testing::FakeDevice>();
  device->device_names = {"Fake Microphone"};
  // Counts runs of the factory: the four backend calls below must leave it at 1.
  int made = 0;
  const auto backend = make_pulse_backend(
      [&] {
        ++made;
        return std::make_shared<testing::FakeBackend>(device);
      },
      "the fake");

  backend->prepare();
  EXPECT_TRUE(device->made("prepare"));
  const auto stream = backend->open_input({16000, 1, "Fake Microphone"}, {});
  EXPECT_TRUE(device->made("open#1"));
  EXPECT_EQ(device->format.device, "Fake Microphone");
  EXPECT_THAT(backend->input_device_names(), ElementsAre("Fake Microphone"));
  backend->prepare();
  // The sink holds references to this test's locals, so it is replaced before they go, and ahead
  // of the ASSERT below, which leaves the test at once when it fails.
  set_log_sink({});

  EXPECT_EQ(made, 1);
  // Fatal on a mismatch, since logged[0] below would be out of range for an empty log.
  ASSERT_EQ(logged.size(), 1U) << ::testing::PrintToString(logged);
  EXPECT_THAT(logged[0], StartsWith("Audio capture through the fake: no sound server answered: "));
}

TEST(PulseFallbackTest, WithoutAServerOrAFallbackEveryUseFailsWithTheReason) {
  const NoServer no_server;
  const auto backend = make_pulse_backend();
  // The second round shows that the failure repeats on a backend that has already failed once.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Caught by hand rather than with EXPECT_THROW so that the message can be checked too.
    try {
      backend->open_input({16000, 1, ""}, {});
      ADD_FAILURE() << "opened without a server";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("no sound server answered: "));
    }
    EXPECT_THROW(backend->input_device_names(), std::runtime_error);
    EXPECT_THROW(backend->prepare(), std::runtime_error);
  }
}

}  // namespace
}  // namespace tovira
