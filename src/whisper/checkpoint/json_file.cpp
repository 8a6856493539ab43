/*
 * Loads a checkpoint's JSON file and pulls typed integers out of it. A caller gets the parsed
 * object from read_object, then passes it with the same path to the field readers, which hand
 * every number to integer for the type and range check. Field problems go through fail, problems
 * with the file as a whole are thrown by read_object, and both end in a ModelError. Nothing is
 * kept between calls.
 */
#include "whisper/checkpoint/json_file.h"

#include <fstream>
#include <limits>
#include <sstream>

namespace tovira::whisper::json_file {

int integer(const nlohmann::json& value, const std::string& field,
            const std::filesystem::path& path) {
  // A number written as 3.0 is stored as a float, so it is refused here even though its value is
  // whole.
  if (!value.is_number_integer()) {
    fail(path, field, "is not an integer");
  }
  // Unsigned values are compared as uint64 first: read as int64, one above the int64 range would
  // turn negative. 2147483648 is one too many for an int and is refused.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > std::numeric_limits<int>::max()) {
      fail(path, field, "is out of range");
    }
    return static_cast<int>(value.get<std::uint64_t>());
  }
  const auto number = value.get<std::int64_t>();
  if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
    fail(path, field, "is out of range");
  }
  return static_cast<int>(number);
}

void fail(const std::filesystem::path& path, const std::string& field, const std::string& problem) {
  throw ModelError(path.string() + ": field '" + field + "' " + problem);
}

nlohmann::json read_object(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ModelError(path.string() + ": cannot be opened");
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    throw ModelError(path.string() + ": cannot be read");
  }
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& error) {  // parse_error; out_of_range for huge numbers
    throw ModelError(path.string() + ": not valid JSON (" + error.what() + ")");
  }
  if (!json.is_object()) {
    throw ModelError(path.string() + ": not a JSON object");
  }
  return json;
}

int required_int(const nlohmann::json& object, const std::string& field,
                 const std::filesystem::path& path) {
  const auto found = object.find(field);
  if (found == object.end()) {
    fail(path, field, "is missing");
  }
  return integer(*found, field, path);
}

std::optional<int> optional_int(const nlohmann::json& object, const std::string& field,
                                const std::filesystem::path& path) {
  const auto found = object.find(field);
  // An explicit null counts as absent, whereas required_int passes it on to integer, which rejects
  // it.
  if (found == object.end() || found->is_null()) {
    return std::nullopt;
  }
  return integer(*found, field, path);
}

std::vector<int> int_list(const nlohmann::json& object, const std::string& field,
                          const std::filesystem::path& path) {
  const auto found = object.find(field);
  if (found == object.end() || found->is_null()) {
    return {};
  }
  if (!found->is_array()) {
    fail(path, field, "is not a list");
  }
  std::vector<int> values;
  values.reserve(found->size());
  for (std::size_t i = 0; i < found->size(); ++i) {
    // The index becomes part of the field name, so a bad third element is reported as
    // "suppress_tokens[2]".
    values.push_back(integer((*found)[i], field + "[" + std::to_string(i) + "]", path));
  }
  return values;
}

}  // namespace tovira::whisper::json_file
