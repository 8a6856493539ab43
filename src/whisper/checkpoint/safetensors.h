#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "whisper/checkpoint/model_error.h"

namespace tovira::whisper {

enum class DType { F32, F16, BF16 };

// One tensor as the file's header describes it; `data` points into the mapped file.
struct TensorEntry {
  std::string name;
  DType dtype = DType::F32;
  std::vector<std::int64_t> shape;
  std::span<const std::byte> data;
};

// Parses the safetensors header of `file` (the whole file: the 8-byte little-endian length, the
// JSON header, the data section) and checks each tensor's dtype, shape and data_offsets against
// the data section; the tensors' data is not read. `__metadata__` is ignored. Throws ModelError
// naming `file_label` and the offending tensor. Exposed for the fuzzer and the tests.
std::vector<TensorEntry> parse_safetensors_header(std::span<const std::byte> file,
                                                  std::string_view file_label);

// A model.safetensors mapped read-only and used in place. F32 tensors are served straight from
// the mapping; F16 and BF16 tensors (and an F32 tensor placed off a 4-byte boundary) are converted
// to F32 once, at open, into owned storage. Spans stay valid while the object lives.
class SafetensorsFile {
 public:
  // Throws ModelError (missing, unreadable, truncated, malformed header).
  static std::unique_ptr<SafetensorsFile> open(const std::filesystem::path& path);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  [[nodiscard]] bool contains(const std::string& name) const;
  // The tensor as F32, checked against `shape`; throws ModelError naming the file and the tensor
  // when it is missing or its shape differs.
  [[nodiscard]] std::span<const float> f32(const std::string& name,
                                           std::span<const std::int64_t> shape) const;
  [[nodiscard]] std::span<const float> f32(const std::string& name,
                                           std::initializer_list<std::int64_t> shape) const;
  [[nodiscard]] const std::vector<TensorEntry>& entries() const { return entries_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::size_t mapped_bytes() const { return mapped_size_; }

 private:
  SafetensorsFile() = default;
  std::filesystem::path path_;
  const std::byte* mapped_ = nullptr;
  std::size_t mapped_size_ = 0;
  std::vector<TensorEntry> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
  std::map<std::string, std::vector<float>, std::less<>> converted_;
};

}  // namespace tovira::whisper
