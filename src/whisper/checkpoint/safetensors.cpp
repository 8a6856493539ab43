/*
 * Maps a safetensors file and serves its tensors as F32 spans. SafetensorsFile::open maps the
 * file, has parse_safetensors_header check the header and describe each tensor as a byte range
 * inside the mapping, then builds a name index and converts what cannot be used in place. After
 * that the object is only read: f32 looks a tensor up, compares its shape and returns a view of
 * either the converted copy or the mapping. Both belong to the object, so the views must not
 * outlive it.
 */
#include "whisper/checkpoint/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

namespace tovira::whisper {

// The file's numbers are little-endian, and F32 tensors are used in place.
static_assert(std::endian::native == std::endian::little);

namespace {

// Size of the length field in front of the JSON header, and so the smallest file that can be
// looked at.
constexpr std::size_t LENGTH_BYTES = 8;

[[noreturn]] void fail(std::string_view file_label, const std::string& problem) {
  throw ModelError(std::string(file_label) + ": " + problem);
}

[[noreturn]] void fail_tensor(std::string_view file_label, const std::string& tensor,
                              const std::string& problem) {
  fail(file_label, "tensor '" + tensor + "' " + problem);
}

// Everything but F32 is taken as two bytes wide, so a new DType of another width must be added
// here as well as in parse_dtype.
std::size_t dtype_bytes(DType dtype) {
  return dtype == DType::F32 ? 4 : 2;
}

DType parse_dtype(const nlohmann::json& value, std::string_view file_label,
                  const std::string& tensor) {
  if (!value.is_string()) {
    fail_tensor(file_label, tensor, "has no dtype string");
  }
  // get_ref avoids copying the string, but it throws the JSON library's own exception on another
  // type, hence the check first.
  const auto& text = value.get_ref<const std::string&>();
  if (text == "F32") {
    return DType::F32;
  }
  if (text == "F16") {
    return DType::F16;
  }
  if (text == "BF16") {
    return DType::BF16;
  }
  fail_tensor(file_label, tensor, "has dtype " + text + ", not F32, F16 or BF16");
}

// A non-negative integer of the header that fits in int64.
std::int64_t parse_count(const nlohmann::json& value, std::string_view file_label,
                         const std::string& tensor, const char* what) {
  // The parser stores non-negative integers as unsigned. One above the int64 maximum falls through
  // to the error at the end, as do negative numbers, floats and other types.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(number);
    }
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return value.get<std::int64_t>();
  }
  fail_tensor(file_label, tensor, std::string("has an invalid ") + what);
}

// Works out the byte count twice, from shape and dtype and from data_offsets, and accepts the
// tensor only when the two agree. The returned entry points into data_section and copies no tensor
// data.
TensorEntry parse_entry(const std::string& name, const nlohmann::json& description,
                        std::span<const std::byte> data_section, std::string_view file_label) {
  if (!description.is_object()) {
    fail_tensor(file_label, name, "is not described by an object");
  }
  TensorEntry entry;
  entry.name = name;
  const auto dtype = description.find("dtype");
  if (dtype == description.end()) {
    fail_tensor(file_label, name, "has no dtype");
  }
  entry.dtype = parse_dtype(*dtype, file_label, name);

  const auto shape = description.find("shape");
  if (shape == description.end() || !shape->is_array()) {
    fail_tensor(file_label, name, "has no shape list");
  }
  // Sizes are checked against the file's own size, so no product can overflow unnoticed.
  std::uint64_t elements = 1;
  // An empty shape leaves elements at 1, which is a scalar; a dimension of 0 makes the product 0
  // and so needs an empty data range.
  for (const auto& dimension : *shape) {
    const auto size = static_cast<std::uint64_t>(parse_count(dimension, file_label, name, "shape"));
    entry.shape.push_back(static_cast<std::int64_t>(size));
    // Dividing the maximum tests the product before it is formed, since unsigned multiplication
    // would wrap silently: 2^40 times 2^30 is caught because 2^40 exceeds roughly 2^34. The zero
    // test keeps the division defined.
    if (size != 0 && elements > std::numeric_limits<std::uint64_t>::max() / size) {
      fail_tensor(file_label, name, "has a shape too large for the file");
    }
    elements *= size;
  }
  // The element count may fit while the byte count does not, so the step to bytes needs its own
  // check.
  if (elements > std::numeric_limits<std::uint64_t>::max() / dtype_bytes(entry.dtype)) {
    fail_tensor(file_label, name, "has a shape too large for the file");
  }
  const std::uint64_t bytes = elements * dtype_bytes(entry.dtype);

  const auto offsets = description.find("data_offsets");
  if (offsets == description.end() || !offsets->is_array() || offsets->size() != 2) {
    fail_tensor(file_label, name, "has no data_offsets pair");
  }
  const auto begin =
      static_cast<std::uint64_t>(parse_count((*offsets)[0], file_label, name, "data_offsets"));
  const auto end =
      static_cast<std::uint64_t>(parse_count((*offsets)[1], file_label, name, "data_offsets"));
  // Offsets count from the start of the data section, with end exclusive. Both tests must pass
  // before end - begin is formed and used for subspan, or the subtraction could wrap and the view
  // could leave the mapping.
  if (begin > end || end > data_section.size()) {
    fail_tensor(file_label, name,
                "has data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
                    "] outside the data section of " + std::to_string(data_section.size()) +
                    " bytes");
  }
  // For example, an F16 tensor of shape [2, 3] needs 12 bytes, so offsets [0, 12] fit and [0, 24]
  // do not.
  if (end - begin != bytes) {
    fail_tensor(file_label, name,
                "has " + std::to_string(end - begin) + " bytes of data where its shape needs " +
                    std::to_string(bytes));
  }
  entry.data = data_section.subspan(begin, end - begin);
  return entry;
}

// Rebuilds the bits of a half float in F32 layout: the sign moves from bit 15 to bit 31, the
// 10-bit mantissa is widened to 23 bits by a shift of 13, and the exponent is rebiased. No half
// value is rounded, since F32 can hold them all.
float f16_to_f32(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000U) << 16U;
  std::uint32_t exponent = (half >> 10U) & 0x1fU;
  std::uint32_t mantissa = half & 0x3ffU;
  std::uint32_t bits = 0;
  if (exponent == 0x1fU) {
    bits = sign | 0x7f800000U | (mantissa << 13U);  // infinity, NaN
  } else if (exponent != 0) {
    // The exponent bias is 15 in F16 and 127 in F32, hence 112. 0x3C00 has exponent 15, which
    // becomes 127, and gives 1.0.
    bits = sign | ((exponent + 112U) << 23U) | (mantissa << 13U);
  } else if (mantissa != 0) {
    // Subnormal: shift until the implicit bit shows, lowering the exponent on the way.
    exponent = 113;
    // Ends because the mantissa is not zero here. For 0x0001 it shifts ten times, bringing the
    // exponent to 103, which is 2^-24, the smallest half subnormal.
    while ((mantissa & 0x400U) == 0) {
      mantissa <<= 1U;
      --exponent;
    }
    bits = sign | (exponent << 23U) | ((mantissa & 0x3ffU) << 13U);
  } else {
    // Keeps the sign, so negative zero stays negative zero.
    bits = sign;
  }
  return std::bit_cast<float>(bits);
}

std::vector<float> to_f32(const TensorEntry& entry) {
  const std::size_t count = entry.data.size() / dtype_bytes(entry.dtype);
  std::vector<float> values(count);
  if (entry.dtype == DType::F32) {
    // A byte copy works for a source at any address, which is why a misaligned F32 tensor also
    // comes through here.
    std::memcpy(values.data(), entry.data.data(), entry.data.size());
    return values;
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t half = 0;
    // Copied rather than read through a pointer, as the data may start at an odd address.
    std::memcpy(&half, entry.data.data() + 2 * i, sizeof half);
    if (entry.dtype == DType::BF16) {
      // BF16 is the upper half of an F32, so a shift is the whole conversion: 0x3F80 becomes
      // 0x3F800000, which is 1.0.
      values[i] = std::bit_cast<float>(static_cast<std::uint32_t>(half) << 16U);
    } else {
      values[i] = f16_to_f32(half);
    }
  }
  return values;
}

std::string shape_text(std::span<const std::int64_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

}  // namespace

std::vector<TensorEntry> parse_safetensors_header(std::span<const std::byte> file,
                                                  std::string_view file_label) {
  if (file.size() < LENGTH_BYTES) {
    fail(file_label, "too short for a safetensors header");
  }
  std::uint64_t header_length = 0;
  std::memcpy(&header_length, file.data(), LENGTH_BYTES);
  // Subtracting from the file size, known to be at least 8 here, avoids the wrap that adding 8 to
  // a huge header_length could cause.
  if (header_length > file.size() - LENGTH_BYTES) {
    fail(file_label, "header length " + std::to_string(header_length) +
                         " runs past the end of the file (" + std::to_string(file.size()) +
                         " bytes)");
  }
  const auto* text = reinterpret_cast<const char*>(file.data() + LENGTH_BYTES);
  nlohmann::json header;
  try {
    header = nlohmann::json::parse(text, text + header_length);
  } catch (const nlohmann::json::exception& error) {  // parse_error; out_of_range for huge numbers
    fail(file_label, std::string("header is not valid JSON (") + error.what() + ")");
  }
  if (!header.is_object()) {
    fail(file_label, "header is not a JSON object");
  }

  // data_offsets are relative to this point: with a 100-byte header the data section starts at
  // byte 108 of the file.
  const auto data_section = file.subspan(LENGTH_BYTES + header_length);
  std::vector<TensorEntry> entries;
  entries.reserve(header.size());
  for (const auto& [name, description] : header.items()) {
    if (name == "__metadata__") {
      continue;
    }
    entries.push_back(parse_entry(name, description, data_section, file_label));
  }
  return entries;
}

std::unique_ptr<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
  const std::string label = path.string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail(label, "cannot be opened: " + std::generic_category().message(errno));
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    fail(label, "is not a regular file");
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  // Checked before mapping, as mmap refuses a length of zero and would give a less helpful
  // message.
  if (size < LENGTH_BYTES) {
    ::close(fd);
    fail(label, "too short for a safetensors header");
  }
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved at once, because close may overwrite errno before the message is built.
  const int map_error = errno;
  ::close(fd);  // the mapping keeps the file
  if (mapping == MAP_FAILED) {
    fail(label, "cannot be mapped: " + std::generic_category().message(map_error));
  }

  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<SafetensorsFile> file(new SafetensorsFile());
  file->path_ = path;
  // Set before the header is parsed: if parsing or a conversion throws, the destructor unmaps the
  // file.
  file->mapped_ = static_cast<const std::byte*>(mapping);
  file->mapped_size_ = size;
  file->entries_ = parse_safetensors_header({file->mapped_, size}, label);
  for (std::size_t i = 0; i < file->entries_.size(); ++i) {
    const auto& entry = file->entries_[i];
    // The index holds positions in entries_, so that vector must not be reordered or shortened
    // afterwards.
    file->index_.emplace(entry.name, i);
    // Converted once; so is an F32 tensor the header placed off a float boundary.
    const bool aligned = reinterpret_cast<std::uintptr_t>(entry.data.data()) % alignof(float) == 0;
    if (entry.dtype != DType::F32 || !aligned) {
      file->converted_.emplace(entry.name, to_f32(entry));
    }
  }
  return file;
}

SafetensorsFile::~SafetensorsFile() {
  if (mapped_ != nullptr) {
    ::munmap(const_cast<std::byte*>(mapped_), mapped_size_);
  }
}

bool SafetensorsFile::contains(const std::string& name) const {
  return index_.contains(name);
}

// The shape must match in rank and order, so [80, 384] does not pass for [384, 80]. The span is a
// view and copies nothing.
std::span<const float> SafetensorsFile::f32(const std::string& name,
                                            std::span<const std::int64_t> shape) const {
  const auto found = index_.find(name);
  if (found == index_.end()) {
    fail_tensor(path_.string(), name, "is missing");
  }
  const auto& entry = entries_[found->second];
  if (!std::equal(entry.shape.begin(), entry.shape.end(), shape.begin(), shape.end())) {
    fail_tensor(path_.string(), name,
                "has shape " + shape_text(entry.shape) + ", expected " + shape_text(shape));
  }
  // The converted copy must be looked for first. What is not in this map is an F32 tensor on a
  // float boundary, the one case where the cast below is valid.
  if (const auto converted = converted_.find(name); converted != converted_.end()) {
    return converted->second;
  }
  return {reinterpret_cast<const float*>(entry.data.data()), entry.data.size() / sizeof(float)};
}

std::span<const float> SafetensorsFile::f32(const std::string& name,
                                            std::initializer_list<std::int64_t> shape) const {
  return f32(name, std::span<const std::int64_t>(shape.begin(), shape.size()));
}

}  // namespace tovira::whisper
