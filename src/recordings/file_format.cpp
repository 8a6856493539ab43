/*
 * Turns a recording's format and start time into a header and a name, and reads both back from
 * disk. Times go through UTC in both directions, so a name gives its start back to the millisecond
 * in whatever time zone. The name alone decides what recording_paths() lists; inspect() judges the
 * contents, and described() joins the two into a RecordingFile. Nothing here writes to disk or
 * keeps state.
 */
#include "recordings/file_format.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "recordings/fd_io.h"

namespace tovira::recordings {

namespace {

namespace fs = std::filesystem;

// The bytes are joined by hand, lowest first, so the host's byte order does not matter: 0x44 0xAC
// 0 0 gives 44100.
std::uint32_t get_u32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8U) |
         (static_cast<std::uint32_t>(at[2]) << 16U) | (static_cast<std::uint32_t>(at[3]) << 24U);
}

std::uint16_t get_u16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8U));
}

// The start time a recording's file name holds; nothing for any other name.
std::optional<double> start_time_of(const fs::path& path) {
  const std::string name = path.filename().string();
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millis = 0;
  int consumed = 0;
  // NOLINTNEXTLINE(cert-err34-c): every field is checked by the length and the round trip below
  if (std::sscanf(name.c_str(), "%4d%2d%2d-%2d%2d%2d-%3d%n", &year, &month, &day, &hour, &minute,
                  &second, &millis, &consumed) != 7 ||
      consumed != 19) {
    return std::nullopt;
  }
  // For "20240102-030405-678-2.wav" this leaves "-2.wav"; the digits end at index 2, so ".wav" is
  // what gets compared.
  std::string rest = name.substr(19);
  if (rest.size() > 5 && rest[0] == '-') {
    const std::size_t digits = rest.find_first_not_of("0123456789", 1);
    if (digits == 1 || digits == std::string::npos) {
      return std::nullopt;
    }
    rest = rest.substr(digits);
  }
  if (rest != ".wav" && rest != PARTIAL_SUFFIX) {
    return std::nullopt;
  }
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  const std::time_t seconds = timegm(&utc);
  if (seconds == static_cast<std::time_t>(-1)) {
    return std::nullopt;
  }
  return static_cast<double>(seconds) + millis / 1000.0;
}

}  // namespace

fs::path partial_twin(const fs::path& recording) {
  return recording.parent_path() / (recording.stem().string() + PARTIAL_SUFFIX);
}

bool is_partial(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.size() > std::strlen(PARTIAL_SUFFIX) && name.ends_with(PARTIAL_SUFFIX);
}

Header make_header(const WavFormat& format, std::uint32_t data_size) {
  Header header{};
  write_wav_header(header.data(), format.channels, format.sample_rate, data_size);
  // The RIFF size is otherwise 36 more than the data size, which for the marker would not fit in
  // 32 bits; so both sizes take the marker itself.
  if (data_size == UNFINISHED_SIZE) {
    write_wav_sizes(header.data(), UNFINISHED_SIZE, UNFINISHED_SIZE);
  }
  return header;
}

std::string name_for(double start_time, int counter) {
  // Rounding down, not towards zero, keeps the milliseconds from going negative: -0.25 becomes
  // second -1 and 750 ms.
  const double whole = std::floor(start_time);
  const auto seconds = static_cast<std::time_t>(whole);
  const int millis = std::min(999, static_cast<int>((start_time - whole) * 1000.0));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 64> name{};
  std::snprintf(name.data(), name.size(), "%04d%02d%02d-%02d%02d%02d-%03d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  std::string text = name.data();
  if (counter > 1) {
    text += "-" + std::to_string(counter);
  }
  return text + ".wav";
}

// Reads from the descriptor's current position, so it must stand at the start of the file. On an
// early return `readable` stays false, and the other fields hold only what was learnt by then.
Inspection inspect(int fd) {
  Inspection seen;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return seen;
  }
  seen.file_size = static_cast<std::uint64_t>(info.st_size);
  if (seen.file_size < WAV_HEADER_SIZE || !read_all(fd, seen.header.data(), WAV_HEADER_SIZE)) {
    return seen;
  }
  const std::uint8_t* header = seen.header.data();
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0 ||
      std::memcmp(header + 12, "fmt ", 4) != 0 || std::memcmp(header + 36, "data", 4) != 0 ||
      get_u16(header + 20) != 1 || get_u16(header + 34) != 16) {
    return seen;
  }
  seen.frame_bytes = get_u16(header + 32);
  seen.byte_rate = get_u32(header + 28);
  // Both are divisors later: the frame size just below, the byte rate in described().
  if (seen.frame_bytes == 0 || seen.byte_rate == 0) {
    return seen;
  }
  seen.readable = true;
  const std::uint64_t data = seen.file_size - WAV_HEADER_SIZE;
  // The cap keeps 36 + data within the 32-bit RIFF size. With 4-byte frames and 10 bytes after the
  // header, whole_data is 8, and the 2 stray bytes alone make the file unfinished.
  const std::uint64_t largest = (UNFINISHED_SIZE - 36) / seen.frame_bytes;
  seen.whole_data =
      std::min<std::uint64_t>(data - data % seen.frame_bytes, largest * seen.frame_bytes);
  seen.finished = get_u32(header + 40) == seen.whole_data && data == seen.whole_data &&
                  get_u32(header + 4) == 36 + seen.whole_data;
  return seen;
}

std::vector<std::pair<double, fs::path>> recording_paths(const fs::path& folder) {
  std::vector<std::pair<double, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) {
      continue;
    }
    if (const auto start = start_time_of(it->path())) {
      found.emplace_back(*start, it->path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Needs a readable inspection, as byte_rate may be zero otherwise; 64000 whole bytes at 32000 a
// second last 2 seconds.
RecordingFile described(const fs::path& path, double start, const Inspection& seen) {
  return {path, start, static_cast<double>(seen.whole_data) / seen.byte_rate};
}

}  // namespace tovira::recordings
