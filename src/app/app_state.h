#pragma once

#include <array>
#include <string>

namespace tovira {

// The application state, shown as the status item's glyph.
enum class AppState { IDLE, RECORDING, PROCESSING, ERROR };

// The overlay phase recorded for the HUD refresh.
enum class HudState {
  IDLE,
  RECORDING,
  PROCESSING,
  QUICK_INSERTED,
  FINAL_VERIFIED,
  FALLBACK_COPIED,
  ERROR
};

// "idle", "recording", ... as logged.
const char* state_value(AppState state);
// The status-item title of each state (🎤 🔴 ⏳ ⚠️).
const char* state_glyph(AppState state);

// "idle", "quick-inserted", ...
const char* hud_value(HudState phase);
// The overlay's label and tone of each phase, indexed by the phase's value.
struct HudPhaseMeta {
  HudState phase;
  const char* label;
  const char* tone;
};
inline constexpr std::array<HudPhaseMeta, 7> HUD_PHASE_META = {{
    {HudState::IDLE, "Idle", "idle"},
    {HudState::RECORDING, "Recording", "recording"},
    {HudState::PROCESSING, "Processing", "processing"},
    {HudState::QUICK_INSERTED, "Quick inserted", "quick"},
    {HudState::FINAL_VERIFIED, "Final verified", "verified"},
    {HudState::FALLBACK_COPIED, "Fallback copied", "fallback"},
    {HudState::ERROR, "Error", "error"},
}};
constexpr const HudPhaseMeta& hud_phase_meta(HudState phase) {
  return HUD_PHASE_META.at(static_cast<std::size_t>(phase));
}

// The phases that hold the overlay for a moment after they are set.
bool is_transient(HudState phase);

}  // namespace tovira
