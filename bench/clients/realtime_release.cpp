// Prints release -> final text of the realtime session: the rest of the audio, the commit and the
// service's answer, for dictations of 2, 10 and 30 s whose audio up to the last visit of the
// recorder has reached the service (as it has while the user speaks). Against the fake realtime
// service on loopback, directly and behind slow_link.py (a one-way delay per direction), the
// median of a few runs; "over RTT" is what the client adds to the link's round trip.
//
//   realtime_release [PATH/TO/slow_link.py] [runs]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.h"
#include "fake_realtime.h"
#include "realtime/realtime.h"
#include "support/loopback_speech.h"

namespace {

using namespace tovira;
using bench::free_port;
using Clock = std::chrono::steady_clock;

// The relay as a child started from its argument vector; ended with the link.
struct Relay {
  pid_t pid = 0;
  ~Relay() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

double release_ms(const testing::FakeRealtime& service, const std::string& url, int seconds) {
  std::vector<float> recording(static_cast<std::size_t>(seconds) * 16000);
  for (std::size_t i = 0; i < recording.size(); ++i) {
    recording[i] = 0.3F * static_cast<float>(std::sin(0.07 * static_cast<double>(i)));
  }
  std::atomic<std::size_t> captured{0};
  realtime::RealtimeSession::Options options;
  options.source = [&](std::size_t first, std::vector<float>& out) {
    const std::size_t now = captured.load();
    out.assign(recording.begin() + static_cast<std::ptrdiff_t>(std::min(first, now)),
               recording.begin() + static_cast<std::ptrdiff_t>(now));
    return now;
  };
  realtime::RealtimeSession session(std::move(options));
  const std::size_t heard_before = service.seen().audio.size();
  session.begin({url, "sk-realtime", "gpt-4o-transcribe", "en"});
  // Everything but the last visit's worth (50 ms) has reached the service while the user spoke;
  // the resampler holds back a millisecond more.
  captured = recording.size() - 800;
  const std::size_t arrived = (recording.size() - 800) * 3 / 2 - 48;
  const auto given_up = Clock::now() + std::chrono::seconds(60);
  while (service.seen().audio.size() - heard_before < arrived && Clock::now() < given_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const WavBytes wav = encode_wav(recording.data(), recording.size(), 1, 16000);
  const auto start = Clock::now();
  session.finish(wav);
  try {
    session.transcribe("en", "");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return -1.0;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const std::string relay_script = argc > 1 ? argv[1] : "";
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  testing::FakeRealtime service({});
  struct Link {
    const char* name;
    int one_way_ms;  // < 0: no relay
  };
  std::vector<Link> links = {{"loopback", -1}};
  if (!relay_script.empty()) {
    links.push_back({"40 ms RTT", 20});
    links.push_back({"150 ms RTT", 75});
  }
  std::printf("%-12s %6s %12s %12s\n", "link", "speech", "release ms", "over RTT ms");
  for (const Link& link : links) {
    Relay relay;
    std::string url = service.url();
    if (link.one_way_ms >= 0) {
      const int port = free_port();
      std::vector<std::string> args{
          "python3", relay_script, std::to_string(port),           std::to_string(service.port()),
          "5000000", "20000000",   std::to_string(link.one_way_ms)};
      std::vector<char*> argv_c;
      for (auto& a : args) {
        argv_c.push_back(a.data());
      }
      argv_c.push_back(nullptr);
      if (posix_spawnp(&relay.pid, "python3", nullptr, nullptr, argv_c.data(), environ) != 0) {
        std::fprintf(stderr, "python3 did not start\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      url = "ws://127.0.0.1:" + std::to_string(port) + "/v1/realtime?intent=transcription";
    }
    for (const int seconds : {2, 10, 30}) {
      std::vector<double> times;
      for (int run = 0; run < runs; ++run) {
        times.push_back(release_ms(service, url, seconds));
      }
      std::sort(times.begin(), times.end());
      const double median = times[times.size() / 2];
      const double rtt = link.one_way_ms >= 0 ? 2.0 * link.one_way_ms : 0.0;
      std::printf("%-12s %5ds %12.1f %12.1f\n", link.name, seconds, median, median - rtt);
      std::fflush(stdout);
    }
  }
  return 0;
}
