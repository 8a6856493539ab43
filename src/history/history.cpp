/*
 * Maps each DictationOutcome to its stored text and back through one shared table, so the two
 * directions cannot drift apart. An enum value without a row there is written as "failed", while
 * an unknown text gives nullopt.
 */
#include "history/history.h"

#include <array>
#include <utility>

namespace tovira {

namespace {

constexpr std::array<std::pair<DictationOutcome, const char*>, 5> NAMES{{
    {DictationOutcome::pasted, "pasted"},
    {DictationOutcome::clipboard, "clipboard"},
    {DictationOutcome::failed, "failed"},
    {DictationOutcome::recovered, "recovered"},
    {DictationOutcome::nothing_heard, "nothing_heard"},
}};

}  // namespace

const char* outcome_name(DictationOutcome outcome) {
  for (const auto& [value, name] : NAMES) {
    if (value == outcome) {
      return name;
    }
  }
  return "failed";
}

std::optional<DictationOutcome> outcome_from_name(const std::string& name) {
  for (const auto& [value, known] : NAMES) {
    if (name == known) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace tovira
