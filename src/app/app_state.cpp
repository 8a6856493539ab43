/*
 * Maps the application state and the overlay phase to fixed strings and tells which phases hold
 * the overlay for a moment.
 */
#include "app/app_state.h"

namespace tovira {

const char* state_value(AppState state) {
  switch (state) {
    case AppState::IDLE:
      return "idle";
    case AppState::RECORDING:
      return "recording";
    case AppState::PROCESSING:
      return "processing";
    case AppState::ERROR:
      return "error";
  }
  // Reached only by a value outside the enumerators; with no default label, a compiler can warn
  // when a new state lacks its case.
  return "idle";
}

const char* state_glyph(AppState state) {
  switch (state) {
    case AppState::IDLE:
      return "\U0001F3A4";
    case AppState::RECORDING:
      return "\U0001F534";
    case AppState::PROCESSING:
      return "\u23F3";
    case AppState::ERROR:
      return "\u26A0\uFE0F";
  }
  return "\U0001F3A4";
}

const char* hud_value(HudState phase) {
  switch (phase) {
    case HudState::IDLE:
      return "idle";
    case HudState::RECORDING:
      return "recording";
    case HudState::PROCESSING:
      return "processing";
    case HudState::QUICK_INSERTED:
      return "quick-inserted";
    case HudState::FINAL_VERIFIED:
      return "final-verified";
    case HudState::FALLBACK_COPIED:
      return "fallback-copied";
    case HudState::ERROR:
      return "error";
  }
  return "idle";
}

// IDLE, RECORDING and PROCESSING are left out: they last until the dictation moves on.
bool is_transient(HudState phase) {
  return phase == HudState::QUICK_INSERTED || phase == HudState::FINAL_VERIFIED ||
         phase == HudState::FALLBACK_COPIED || phase == HudState::ERROR;
}

}  // namespace tovira
