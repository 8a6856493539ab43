// Prints release -> text on emulated slow links, the whole Ogg Opus sent at the release against
// the request streamed since the press: a dictation of 10, 30 and 60 s against an instant fake
// service behind slow_link.py, the median of a few runs per cell. The streamed request has had
// the hold to carry all but the last second; only that second and the form's end are timed, as
// the user waits for them. The streamed request's handshake is made while the user speaks; the
// whole file's includes a TCP connect (a loopback service's connection is not kept), one round
// trip that a kept connection to a distant service saves: the RTT column.
//
//   stream_release PATH/TO/slow_link.py [runs]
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
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/opus_stream.h"
#include "audio/wav.h"
#include "fake_openai.h"
#include "support/loopback_speech.h"
#include "transcribe/streamed_transcription.h"
#include "transcribe/transcribe.h"

namespace {

using namespace tovira;
using bench::free_port;
using bench::voice;
using Clock = std::chrono::steady_clock;

struct Link {
  const char* name;
  int up_bits, down_bits, one_way_ms;
};

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The release of a streamed request that has carried all but the last second of `opus`.
double streamed_release(const ServiceSettings& settings, const std::vector<std::uint8_t>& opus,
                        int seconds, const Link& link) {
  std::mutex mutex;
  const std::size_t held = opus.size() - opus.size() / static_cast<std::size_t>(seconds);
  StreamedTranscription request(
      settings, "en", std::nullopt, {}, [&](std::size_t from, std::vector<std::uint8_t>& out) {
        const std::lock_guard lock(mutex);
        out.clear();
        if (from < held) out.assign(opus.begin() + static_cast<long>(from), opus.begin() + held);
        return held;
      });
  // As long as the link needs for what was said before the release (a hold is at least that).
  const double carry = static_cast<double>(held) * 8.0 / link.up_bits + link.one_way_ms / 1000.0;
  std::this_thread::sleep_for(std::chrono::duration<double>(carry + 0.3));
  const auto start = Clock::now();
  try {
    if (!request.finish(opus, {}, nullptr)) std::fprintf(stderr, "not taken as streamed\n");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
  }
  return milliseconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stream_release PATH/TO/slow_link.py [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  testing::FakeOpenAIServer service(0, 60);
  const Link links[] = {{"150 ms / 1 Mbit/s", 1'000'000, 10'000'000, 75},
                        {"300 ms / 128 kbit/s", 128'000, 1'000'000, 150}};
  std::printf("%-20s %6s %9s %8s %14s %14s\n", "link", "speech", "Opus kB", "RTT ms", "whole ms",
              "streamed ms");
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
    for (auto& a : args) {
      argv_c.push_back(a.data());
    }
    argv_c.push_back(nullptr);
    pid_t relay = 0;
    if (posix_spawnp(&relay, "python3", nullptr, nullptr, argv_c.data(), environ) != 0) {
      std::fprintf(stderr, "python3 did not start\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const ServiceSettings settings{"sk-bench-key-0123456789",
                                   "http://127.0.0.1:" + std::to_string(port) + "/v1", "whisper-1",
                                   "r"};
    for (const int seconds : {10, 30, 60}) {
      const auto samples = voice(static_cast<std::size_t>(seconds) * 16000);
      const WavBytes wav = encode_wav(samples.data(), samples.size(), 1, 16000);
      const auto opus = encode_wav_as_opus(wav);
      std::vector<double> whole, streamed;
      for (int run = 0; run < runs; ++run) {
        TranscribeOptions options;
        options.opus = &*opus;
        options.upload_format = "opus";
        const auto start = Clock::now();
        try {
          transcribe_audio_with(settings, "en", wav, std::nullopt, options);
        } catch (const std::exception& error) {
          std::fprintf(stderr, "%s\n", error.what());
        }
        whole.push_back(milliseconds_since(start));
        streamed.push_back(streamed_release(settings, *opus, seconds, link));
      }
      std::printf("%-20s %5ds %9.0f %8d %14.0f %14.0f\n", link.name, seconds,
                  static_cast<double>(opus->size()) / 1000.0, 2 * link.one_way_ms, median(whole),
                  median(streamed));
      std::fflush(stdout);
    }
    kill(relay, SIGTERM);
    waitpid(relay, nullptr, 0);
  }
  return 0;
}
