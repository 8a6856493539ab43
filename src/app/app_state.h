#pragma once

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
// The phases that hold the overlay for a moment after they are set.
bool is_transient(HudState phase);

}  // namespace tovira
