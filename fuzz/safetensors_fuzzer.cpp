// model.safetensors comes from a download: whatever its header says, parsing it ends in a
// ModelError or in tensors whose data lies inside the file and matches their shape and dtype.
#include <cstddef>
#include <cstdint>
#include <span>

#include "whisper/checkpoint/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
  try {
    for (const auto& entry : tovira::whisper::parse_safetensors_header(file, "fuzz.safetensors")) {
      std::size_t elements = 1;
      for (const auto dimension : entry.shape) {
        if (dimension < 0) __builtin_trap();
        elements *= static_cast<std::size_t>(dimension);
      }
      const std::size_t bytes = entry.dtype == tovira::whisper::DType::F32 ? 4 : 2;
      if (entry.data.size() != elements * bytes) __builtin_trap();
      if (entry.data.data() < file.data() ||
          entry.data.data() + entry.data.size() > file.data() + file.size()) {
        __builtin_trap();
      }
    }
  } catch (const tovira::whisper::ModelError&) {
    // A rejected file is the expected outcome for most inputs.
  }
  return 0;
}
