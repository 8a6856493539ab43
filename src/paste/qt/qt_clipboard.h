#pragma once

#include <optional>
#include <string>

#include "paste/desktop_backend.h"

namespace tovira {

// The plain-text clipboard through Qt. Qt's clipboard lives on the UI thread, whose event loop
// also serves the text to the application that pastes it; calls from other threads are queued
// there and awaited.
class QtClipboard : public Clipboard {
 public:
  // Construct on the UI thread.
  QtClipboard();
  Attempt write(const std::string& text) override;
  ClipboardText read() override;
  // Puts the clipboard's text on the primary selection too (X11 programs that paste it).
  std::optional<std::string> copy_to_selection();
};

}  // namespace tovira
