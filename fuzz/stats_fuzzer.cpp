// stats.json is rewritten on every dictation: whatever it holds, loading it, counting a
// dictation and building the summary must not crash, and the file written back must be JSON.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "stats/stats.h"

namespace {

const std::filesystem::path& stats_file() {
  static const std::filesystem::path path = [] {
    const auto dir = std::filesystem::temp_directory_path() / "tovira-fuzz-stats";
    std::filesystem::create_directories(dir);
    return dir / "stats.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tovira::set_stats_file(stats_file());
  {
    std::ofstream out(stats_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)tovira::load_stats();
  (void)tovira::get_stats_summary();
  tovira::record_dictation("two words", std::string("Fuzz App"));
  std::ifstream in(stats_file(), std::ios::binary);
  std::stringstream written;
  written << in.rdbuf();
  if (!nlohmann::json::accept(written.str())) {
    __builtin_trap();
  }
  (void)tovira::get_stats_summary();
  return 0;
}
