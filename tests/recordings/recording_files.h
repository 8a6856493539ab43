#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "audio/wav.h"
#include "common/bytes.h"

namespace tovira::testing {

// A fresh folder, removed with everything in it when the test ends.
class RecordingsDir {
 public:
  RecordingsDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovira-rec-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~RecordingsDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  RecordingsDir(const RecordingsDir&) = delete;
  RecordingsDir& operator=(const RecordingsDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline WavBytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const WavBytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),  // NOLINT(*-reinterpret-cast)
            static_cast<std::streamsize>(bytes.size()));
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777U;
}

// A known signal that never repeats within a recording's first minutes, so a lost or shifted
// stretch of audio shows up.
inline float known_sample(std::size_t sample) {
  const std::size_t value = (sample * 7919U + sample / 4096U) % 65536U;
  return (static_cast<float>(value) - 32768.0F) / 32768.0F;
}

}  // namespace tovira::testing
