/*
 * Counts the machine's physical cores from the CPU topology that Linux publishes under /sys, and
 * falls back to the number of logical CPUs.
 */
#include "whisper/cpu_cores.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace tovira::whisper {

int physical_core_count() {
  // Each core's hyper-threads share one sibling list; counting the distinct lists counts cores.
  std::set<std::string> cores;
  // With an error code, a directory that cannot be opened gives an empty loop instead of an
  // exception.
  std::error_code error;
  const std::filesystem::path cpus = "/sys/devices/system/cpu";
  for (const auto& entry : std::filesystem::directory_iterator(cpus, error)) {
    const auto name = entry.path().filename().string();
    // Keeps cpu0 or cpu12 and skips names such as cpufreq.
    if (name.size() < 4 || !name.starts_with("cpu") ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::ifstream siblings(entry.path() / "topology" / "thread_siblings_list");
    std::string list;
    if (siblings && std::getline(siblings, list) && !list.empty()) cores.insert(list);
  }
  if (!cores.empty()) return static_cast<int>(cores.size());
  // hardware_concurrency may return 0 when the count is unknown.
  return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

}  // namespace tovira::whisper
