/*
 * Reads the modes file from JSON text and finds the mode for an application. Broken JSON or a
 * missing list ends the parse with an error and no file, while a bad entry is recorded as a
 * problem and left out. The helpers report such entries by throwing a private type that
 * parse_modes catches, so it does not reach the caller.
 */
#include "wording/modes.h"

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace tovira::wording {

namespace {

using Json = nlohmann::json;

// A member of the wrong type is a mistake worth naming, not a reason to guess.
struct BadMember {
  std::string message;
};

// Returns nothing for a member that is absent or null, and throws for one of the wrong type. T is
// bool or std::string; the else branch checks for a string whatever else T may be.
template <typename T>
std::optional<T> member(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) {
    return std::nullopt;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (!found->is_boolean()) {
      throw BadMember{std::string("\"") + name + "\" is not true or false"};
    }
  } else {
    if (!found->is_string()) {
      throw BadMember{std::string("\"") + name + "\" is not a text"};
    }
  }
  return found->get<T>();
}

// Stops at the first bad member, so an entry yields one problem at most.
Mode read_mode(const Json& object) {
  if (!object.is_object()) {
    throw BadMember{"not an object"};
  }
  Mode mode;
  // Trimmed before the test, so a name of blanks counts as missing.
  mode.name = text::trim(member<std::string>(object, "name").value_or(""));
  if (mode.name.empty()) {
    throw BadMember{R"(has no "name")"};
  }
  const auto apps = object.find("apps");
  if (apps == object.end() || !apps->is_array() || apps->empty()) {
    throw BadMember{"\"apps\" is not a list of application names"};
  }
  for (const Json& app : *apps) {
    if (!app.is_string() || text::trim(app.get<std::string>()).empty()) {
      throw BadMember{"\"apps\" holds something that is not an application name"};
    }
    mode.apps.push_back(text::trim(app.get<std::string>()));
  }
  // Passed on without a default, so unset stays distinct from false.
  mode.refine = member<bool>(object, "refine");
  mode.style = text::trim(member<std::string>(object, "style").value_or(""));
  mode.language = member<std::string>(object, "language");
  mode.engine = member<std::string>(object, "engine");
  if (mode.engine && *mode.engine != "service" && *mode.engine != "local") {
    throw BadMember{R"("engine" is neither "service" nor "local")"};
  }
  mode.spoken_punctuation = member<bool>(object, "spoken_punctuation");
  // Not trimmed, unlike name and style: leading and trailing blanks in before and after are kept.
  mode.before = member<std::string>(object, "before").value_or("");
  mode.after = member<std::string>(object, "after").value_or("");
  mode.spacing = member<bool>(object, "spacing");
  return mode;
}

}  // namespace

ModesParse parse_modes(const std::string& json_text) {
  ModesParse result;
  Json root;
  try {
    root = Json::parse(json_text);
  } catch (const Json::parse_error& error) {
    // nlohmann's message names the place ("at line 3, column 5").
    result.error = error.what();
    return result;
  }
  if (!root.is_object() || !root.contains("modes") || !root["modes"].is_array()) {
    result.error = "expected an object with a \"modes\" list";
    return result;
  }
  ModeFile file;
  try {
    file.spoken_punctuation = member<bool>(root, "spoken_punctuation").value_or(false);
    file.spacing = member<bool>(root, "spacing").value_or(true);
  } catch (const BadMember& bad) {
    result.problems.push_back(bad.message + "; the default applies");
  }
  std::size_t position = 0;
  for (const Json& entry : root["modes"]) {
    // Counts from 1 and includes skipped entries, so the label gives the place in the list.
    ++position;
    try {
      file.modes.push_back(read_mode(entry));
    } catch (const BadMember& bad) {
      std::string label = "mode " + std::to_string(position);
      // The name is checked again because the entry may have failed for having none, or for not
      // being an object.
      if (entry.is_object() && entry.contains("name") && entry["name"].is_string()) {
        label += " (\"" + entry["name"].get<std::string>() + "\")";
      }
      result.problems.push_back(label + ": " + bad.message + "; skipped");
    }
  }
  // Set even if every mode was skipped; error stays empty and problems tells what was left out.
  result.file = std::move(file);
  return result;
}

// The first mode in list order wins. Names must match whole, ignoring case; read_mode has already
// trimmed those in the list. The pointer refers into modes and is valid while that vector is
// unchanged.
const Mode* match_mode(const std::vector<Mode>& modes, std::string_view application) {
  const std::string wanted = text::to_lower(text::trim(application));
  if (wanted.empty()) {
    return nullptr;
  }
  for (const Mode& mode : modes) {
    for (const std::string& app : mode.apps) {
      if (text::to_lower(app) == wanted) {
        return &mode;
      }
    }
  }
  return nullptr;
}

}  // namespace tovira::wording
