/*
 * Takes apart a WAV file held in memory so that a test can compare its header fields and samples
 * with what it expects. parse_wav reads each field at its fixed offset through read_le and then
 * decodes everything after the header as 16-bit samples. Fields are filled in even when the layout
 * is wrong, so a caller checks canonical before relying on them.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace tovira::testing {

// The fields of a canonical 44-byte-header WAV file, read back for checks.
struct ParsedWav {
  bool canonical = false;  // RIFF/WAVE/"fmt "/data at their places and sizes consistent
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
  std::uint32_t data_size = 0;
  std::vector<std::int16_t> samples;
};

// Goes from the highest byte down, so 0x44 0xAC with size 2 gives 0xAC44, which is 44100. The
// caller keeps at + size within bytes.
inline std::uint32_t read_le(const WavBytes& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = (value << 8U) | bytes[at + i];
  return value;
}

inline ParsedWav parse_wav(const WavBytes& bytes) {
  ParsedWav wav;
  if (bytes.size() < 44) return wav;
  auto text_at = [&](std::size_t at) {
    return std::string(bytes.begin() + at, bytes.begin() + at + 4);
  };
  wav.format = static_cast<std::uint16_t>(read_le(bytes, 20, 2));
  wav.channels = static_cast<std::uint16_t>(read_le(bytes, 22, 2));
  wav.sample_rate = read_le(bytes, 24, 4);
  wav.byte_rate = read_le(bytes, 28, 4);
  wav.block_align = static_cast<std::uint16_t>(read_le(bytes, 32, 2));
  wav.bits = static_cast<std::uint16_t>(read_le(bytes, 34, 2));
  wav.data_size = read_le(bytes, 40, 4);
  // Four mono samples make data_size 8, the RIFF size 44 and the whole file 52 bytes.
  wav.canonical = text_at(0) == "RIFF" && text_at(8) == "WAVE" && text_at(12) == "fmt " &&
                  text_at(36) == "data" && read_le(bytes, 16, 4) == 16 &&
                  read_le(bytes, 4, 4) == 36 + wav.data_size &&
                  bytes.size() == 44 + static_cast<std::size_t>(wav.data_size);
  for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) {
    wav.samples.push_back(static_cast<std::int16_t>(read_le(bytes, at, 2)));
  }
  return wav;
}

}  // namespace tovira::testing
