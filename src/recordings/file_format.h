#pragma once

// The on-disk form of a recording: its WAV header while written and once finished, its file name,
// and what a file found in the folder holds.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/wav.h"
#include "recordings/recordings.h"

namespace tovira::recordings {

// The header's sizes while the file is being written; a finished file never has them.
constexpr std::uint32_t UNFINISHED_SIZE = 0xFFFFFFFFU;

using Header = std::array<std::uint8_t, WAV_HEADER_SIZE>;

Header make_header(const WavFormat& format, std::uint32_t data_size);

// File names: the start time in UTC to the millisecond, and a counter when two share it.
std::string name_for(double start_time, int counter);

// The end of a partial twin's name (partial_twin, recordings.h).
constexpr const char* PARTIAL_SUFFIX = ".partial.wav";
bool is_partial(const std::filesystem::path& path);

// What the header of a recording file says, against what the file holds.
struct Inspection {
  bool readable = false;  // a recording's header, whatever its sizes
  bool finished = false;  // the sizes match the file
  std::uint64_t file_size = 0;
  std::uint32_t frame_bytes = 0;
  std::uint32_t byte_rate = 0;
  std::uint64_t whole_data = 0;  // bytes of the whole frames after the header
  Header header{};
};

Inspection inspect(int fd);

// Recording files of a folder, by start time (oldest first).
std::vector<std::pair<double, std::filesystem::path>> recording_paths(
    const std::filesystem::path& folder);

// The file as a recording: its path, start time and the duration of its whole frames.
RecordingFile described(const std::filesystem::path& path, double start, const Inspection& seen);

}  // namespace tovira::recordings
