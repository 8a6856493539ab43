#pragma once

#include <cstdint>
#include <vector>

namespace tovira {

// A complete RIFF/WAVE file in memory, as recorded and as uploaded.
using WavBytes = std::vector<std::uint8_t>;

}  // namespace tovira
