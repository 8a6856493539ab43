// Prints release -> text on emulated links, WAV against Ogg Opus: the final request of a
// dictation of 2, 10, 30 and 60 s against an instant fake service behind slow_link.py (a relay
// with a rate per direction and a one-way delay), the median of a few runs per cell. The
// connection's handshakes are not part of it (the warm-up at the press opens it on a real link),
// nor TLS.
//
//   link_release PATH/TO/slow_link.py [runs]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/opus_stream.h"
#include "audio/wav.h"
#include "fake_openai.h"
#include "support/loopback_speech.h"
#include "transcribe/transcribe.h"

namespace {

using namespace tovira;
using bench::free_port;
using bench::voice;

// The rates are in bits per second and the delay counts for one direction, so the names show twice
// one_way_ms: 20 becomes 40 ms and 75 becomes 150 ms. The rate in the name is the uplink's, which
// carries the recording.
struct Link {
  const char* name;
  int up_bits, down_bits, one_way_ms;
};

}  // namespace

// Each link gets a relay process of its own in front of the one shared service, and every length
// of speech is sent through it in both formats before the relay is ended.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: link_release PATH/TO/slow_link.py [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  testing::FakeOpenAIServer service(0, 60);
  const Link links[] = {{"40 ms / 5 Mbit/s", 5'000'000, 20'000'000, 20},
                        {"150 ms / 1 Mbit/s", 1'000'000, 10'000'000, 75}};
  std::printf("%-18s %6s %10s %10s %12s %12s\n", "link", "speech", "WAV kB", "Opus kB", "WAV ms",
              "Opus ms");
  for (const Link& link : links) {
    const int port = free_port();
    std::vector<std::string> args{"python3",
                                  argv[1],
                                  std::to_string(port),
                                  std::to_string(service.port()),
                                  std::to_string(link.up_bits),
                                  std::to_string(link.down_bits),
                                  std::to_string(link.one_way_ms)};
    std::vector<char*> argv_c;
    argv_c.reserve(args.size() + 1);
    // argv_c only borrows the strings' buffers, so args has to be complete before this loop and
    // stay unchanged until the spawn.
    for (auto& a : args) {
      argv_c.push_back(a.data());
    }
    // posix_spawnp finds the end of the arguments by this null pointer.
    argv_c.push_back(nullptr);
    pid_t relay = 0;
    if (posix_spawnp(&relay, "python3", nullptr, nullptr, argv_c.data(), environ) != 0) {
      std::fprintf(stderr, "python3 did not start\n");
      return 1;
    }
    // Gives Python time to start and listen before the first request goes to the port.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // The base URL names the relay's port, not the service's, so that requests cross the emulated
    // link.
    const ServiceSettings settings{"sk-bench-key-0123456789",
                                   "http://127.0.0.1:" + std::to_string(port) + "/v1", "whisper-1",
                                   "r"};
    for (const int seconds : {2, 10, 30, 60}) {
      const auto samples = voice(static_cast<std::size_t>(seconds) * 16000);
      const WavBytes wav = encode_wav(samples.data(), samples.size(), 1, 16000);
      // Encoded once, ahead of the timed runs, so the Opus column leaves out the cost of encoding.
      const auto opus = encode_wav_as_opus(wav);
      double median[2] = {0, 0};
      for (int format = 0; format < 2; ++format) {
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
          TranscribeOptions options;
          // Points into opus above, which outlives all the runs for this length; format 0 is WAV
          // and 1 is Opus, the order of the printed columns.
          options.opus = format == 1 ? &*opus : nullptr;
          options.upload_format = format == 1 ? "opus" : "wav";
          const auto start = std::chrono::steady_clock::now();
          try {
            transcribe_audio_with(settings, "en", wav, std::nullopt, options);
          } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
          }
          times.push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
        }
        std::sort(times.begin(), times.end());
        // The middle of the sorted times: index 1 of 3 runs, and for an even count the upper of
        // the two middle ones, such as index 2 of 4.
        median[format] = times[times.size() / 2];
      }
      // Sizes are in units of 1000 bytes, which makes them easy to check against the link: 100 kB
      // is 800 kbit, so about 800 ms at 1 Mbit/s before any delay.
      std::printf("%-18s %5ds %10.0f %10.0f %12.0f %12.0f\n", link.name, seconds,
                  static_cast<double>(wav.size()) / 1000.0,
                  static_cast<double>(opus->size()) / 1000.0, median[0], median[1]);
      std::fflush(stdout);
    }
    kill(relay, SIGTERM);
    // Reaps the relay, so that no zombie is left and it is gone before the next link's relay
    // starts.
    waitpid(relay, nullptr, 0);
  }
  return 0;
}
