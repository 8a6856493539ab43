#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "paste/desktop_backend.h"

namespace tovira {

struct X11KeystrokeOptions {
  // Names the front application (its window class); decides which chord pastes there. Asked
  // with a time limit, like every front-application query.
  std::function<std::string()> front_app;
  // Puts the clipboard's text on the primary selection, for terminals that paste that.
  std::function<std::optional<std::string>()> copy_to_selection;
};

// Paste and undo chords synthesised with XTest on this backend's own X connection. Modifiers the
// user still holds from the hotkey would turn Control+V into another shortcut, so the physical key
// state is followed from XInput2 raw events on a thread of its own, and the chord is sent as
// exactly itself. Construct at start-up, before the first hotkey press.
class X11Keystrokes : public Keystrokes {
 public:
  explicit X11Keystrokes(X11KeystrokeOptions options);
  ~X11Keystrokes() override;
  X11Keystrokes(const X11Keystrokes&) = delete;
  X11Keystrokes& operator=(const X11Keystrokes&) = delete;

  Attempt paste(double timeout_seconds) override;
  Attempt paste_into(const std::string& front_app, double timeout_seconds) override;
  Attempt undo(double timeout_seconds) override;
  // The key tracker reads key events at leisure until a keystroke is announced.
  void expect_keystroke() override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovira
