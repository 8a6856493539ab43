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
    for (const std::string mode : {"cold", "warm"}) {
      for (const std::string backend : {"portaudio", "pulse"}) {
        const std::string name = std::string(c.name) + ", " + mode + ", " + backend;
        std::vector<std::string> argv = {"env"};
        argv.insert(argv.end(), c.environment.begin(), c.environment.end());
        argv.emplace_back(AUDIO_START_PROBE);
        argv.push_back(mode);
        argv.push_back(backend);
        const auto outcome = process::run(argv, 60.0);
        ASSERT_FALSE(outcome.failure) << name << ": " << *outcome.failure;
        EXPECT_EQ(outcome.exit_status, 0) << name;
        // The sound libraries' own complaints stay off stderr; the reason is in the one log line.
        EXPECT_EQ(outcome.standard_error, "") << name;
        std::string output = outcome.standard_output;
        if (backend == "pulse") {
          // Which backend captures is said once, before anything is tried with it.
          EXPECT_THAT(output, StartsWith("Audio capture through PortAudio: no sound server "
                                         "answered: Connection refused\n"))
              << name;
          output.erase(0, output.find('\n') + 1);
        }
        EXPECT_THAT(output, StartsWith("Error starting recording: ")) << name;
        const auto at = output.find("refused after ");
        ASSERT_NE(at, std::string::npos) << name << ": " << output;
        EXPECT_EQ(output.find('\n'), at - 1) << name;  // one line for the failure
        const double seconds = std::strtod(output.c_str() + at + 14, nullptr);
        EXPECT_LT(seconds, 6.0) << name;  // at most the start time limit, not a hang
      }
    }
  }
  std::filesystem::remove_all(dir);
}

// On a working sound server nothing is printed but which backend captures, whether the first start
// comes cold or while the warm-up is still under way.
TEST(NoDeviceTest, StartOnAWorkingServerPrintsNothingButTheProbesLine) {
  if (std::getenv("TOVIRA_RIG_DIR") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
    GTEST_SKIP() << "needs the test rig's sound server: run under scripts/with-rig";
  }
  for (const std::string mode : {"cold", "warm"}) {
    for (const std::string backend : {"portaudio", "pulse"}) {
      const std::string name = mode + ", " + backend;
      const auto outcome = process::run({AUDIO_START_PROBE, mode, backend}, 60.0);
      ASSERT_FALSE(outcome.failure) << name << ": " << *outcome.failure;
      std::string output = outcome.standard_output;
      if (backend == "pulse") {
        EXPECT_THAT(output, StartsWith("Audio capture through PulseAudio (pulseaudio ")) << name;
        output.erase(0, output.find('\n') + 1);
      }
      EXPECT_THAT(output, StartsWith("started after ")) << name;
      EXPECT_EQ(output.find('\n'), output.size() - 1) << name;
      EXPECT_EQ(outcome.standard_error, "") << name;
    }
  }
}

}  // namespace
}  // namespace tovira
