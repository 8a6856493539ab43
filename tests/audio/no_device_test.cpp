// Without a sound server or device, starting must fail fast and say why. Each case needs a fresh
// process, since the audio library reads its configuration once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.h"

namespace tovira {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(NoDeviceTest, StartFailsQuicklyWithTheReason) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tovira-audio-nodevice-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string dead_socket = "PULSE_SERVER=unix:" + (dir / "no-such.sock").string();
  // No autospawned sound server either.
  std::ofstream(dir / "client.conf") << "autospawn = no\n";
  const std::string client_conf = "PULSE_CLIENTCONFIG=" + (dir / "client.conf").string();
  // ALSA's default device pointing at a card that is not there. (An ALSA configuration that
  // cannot be read at all is not tried: the audio library then aborts the process in its own
  // device enumeration, which no caller can catch.)
  std::ofstream(dir / "alsa.conf") << "pcm.!default { type hw card 7 }\n"
                                      "ctl.!default { type hw card 7 }\n";
  const std::string no_alsa = "ALSA_CONFIG_PATH=" + (dir / "alsa.conf").string();

  struct Case {
    const char* name;
    std::vector<std::string> environment;
  };
  const Case cases[] = {
      {"dead sound server", {dead_socket, client_conf}},
      {"dead sound server, ALSA default on a missing card", {dead_socket, client_conf, no_alsa}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), c.environment.begin(), c.environment.end());
    argv.emplace_back(AUDIO_START_PROBE);
    const auto outcome = process::run(argv, 60.0);
    ASSERT_FALSE(outcome.failure) << c.name << ": " << *outcome.failure;
    EXPECT_EQ(outcome.exit_status, 0) << c.name << ": " << outcome.standard_error;
    EXPECT_THAT(outcome.standard_output, StartsWith("Error starting recording: ")) << c.name;
    EXPECT_THAT(outcome.standard_output, HasSubstr("\nrefused after ")) << c.name;
    const auto at = outcome.standard_output.find("refused after ");
    if (at != std::string::npos) {
      const double seconds = std::strtod(outcome.standard_output.c_str() + at + 14, nullptr);
      EXPECT_LT(seconds, 6.0) << c.name;  // at most the start time limit, not a hang
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tovira
