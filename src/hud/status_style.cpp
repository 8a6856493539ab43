/*
 * Turns a raw status and tone into the label's text and colour, the latter from a small table with
 * the idle colour as fallback.
 */
#include "hud/status_style.h"

#include <QString>
#include <array>
#include <utility>

#include "common/text.h"

namespace tovira::hud_status {

namespace {

constexpr Rgb IDLE_COLOR{0.84, 0.78, 0.72};

constexpr std::array<std::pair<std::string_view, Rgb>, 7> STATUS_COLORS{{
    {"recording", {1.0, 0.56, 0.35}},
    {"processing", {0.97, 0.79, 0.42}},
    {"quick", {0.56, 0.84, 1.0}},
    {"verified", {0.54, 0.92, 0.7}},
    {"fallback", {1.0, 0.74, 0.74}},
    {"error", {1.0, 0.52, 0.52}},
    {"idle", IDLE_COLOR},
}};

}  // namespace

std::string label_text(std::string_view status) {
  std::string trimmed = text::trim(status);
  if (trimmed.empty()) {
    return trimmed;
  }
  // QString upper-cases letters outside ASCII too, so "é" becomes "É".
  return QString::fromStdString(trimmed).toUpper().toStdString();
}

Rgb tone_color(std::string_view tone) {
  // " Recording " becomes "recording" and gets {1.0, 0.56, 0.35}; table names must therefore be
  // lower case.
  const std::string key = text::to_lower(text::trim(tone));
  for (const auto& [name, color] : STATUS_COLORS) {
    if (name == key) {
      return color;
    }
  }
  return IDLE_COLOR;
}

}  // namespace tovira::hud_status
