#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "paste/desktop_backend.h"

namespace tovira {

// The clipboard through Qt. Qt's clipboard lives on the UI thread, whose event loop
// also serves the text to the application that pastes it; calls from other threads are queued
// there and awaited.
class QtClipboard : public Clipboard {
 public:
  // Construct on the UI thread.
  QtClipboard();
  Attempt write(const std::string& text) override;
  ClipboardText read() override;
  // Every type Qt lists for the clipboard, each read as its owner hands it over.
  ClipboardContents read_all(std::size_t bound) override;
  Attempt write_all(const ClipboardContents& contents) override;
  // Counted from Qt's change signal, which on X11 follows every new owner of the clipboard
  // (XFixes). Elsewhere Qt may learn of another program's copy late or never: nothing there.
  [[nodiscard]] std::optional<std::uint64_t> revision() const override;
  // Read on the UI thread as each copy of another program is announced (X11).
  [[nodiscard]] std::optional<std::string> last_copied() const override;
  // From Qt's ownership of the clipboard, which on X11 ends as soon as another program copies.
  // Elsewhere Qt may not know: unknown there.
  ClipboardHolder holder() override;
  // Puts the clipboard's text on the primary selection too (X11 programs that paste it).
  std::optional<std::string> copy_to_selection();

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> changes_;  // null when changes are not heard of
  struct Copied {
    std::mutex lock;
    std::optional<std::string> text;
  };
  std::shared_ptr<Copied> copied_;  // null when changes are not heard of
};

}  // namespace tovira
