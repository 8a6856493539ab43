#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

// The process's anonymous resident memory (heap and anonymous mappings, not the mapped
// checkpoint), from /proc/self/status, and a sampler of its peak over a stretch of work.
namespace tovira::whisper::bench {

// A field of /proc/self/status in kB ("RssAnon", "VmHWM", "RssFile"); -1 where there is none.
inline long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

class PeakSampler {
 public:
  PeakSampler() : thread_([this] { run(); }) {}
  ~PeakSampler() { stop(); }
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;

  // Stops sampling; the peak of RssAnon in kB while it ran.
  long stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
    }
    return peak_;
  }

 private:
  void run() {
    while (!done_) {
      const long now = status_kb("RssAnon");
      if (now > peak_) {
        peak_ = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

}  // namespace tovira::whisper::bench
