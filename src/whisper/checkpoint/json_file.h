#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "whisper/checkpoint/model_error.h"

// Reading a checkpoint's JSON files, with errors (ModelError) that name the file and the field.
namespace tovira::whisper::json_file {

// The file's JSON, which must be an object.
nlohmann::json read_object(const std::filesystem::path& path);

// `value` as an int; `field` names it in the message.
int integer(const nlohmann::json& value, const std::string& field,
            const std::filesystem::path& path);
// Fields of `object` (read from `path`, for the message): required ones throw when missing.
int required_int(const nlohmann::json& object, const std::string& field,
                 const std::filesystem::path& path);
std::optional<int> optional_int(const nlohmann::json& object, const std::string& field,
                                const std::filesystem::path& path);
std::vector<int> int_list(const nlohmann::json& object, const std::string& field,
                          const std::filesystem::path& path);  // missing: empty
[[noreturn]] void fail(const std::filesystem::path& path, const std::string& field,
                       const std::string& problem);

}  // namespace tovira::whisper::json_file
