/*
 * Types paste and undo chords through a Wayland virtual keyboard. The factory opens a connection,
 * builds a keymap that has all the needed keys, and returns the object only after set_up has
 * created the keyboard and uploaded the keymap, so the sending code can rely on both. A paste
 * first asks for the front application to choose the chord, then sends the steps and waits for a
 * roundtrip. One mutex keeps the chords of different threads from mixing on the shared keyboard.
 */
#include "paste/wayland/wayland_keystrokes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "common/log.h"
#include "paste/wayland/chord_steps.h"
#include "paste/wayland/virtual_keymap.h"
#include "stats/active_app/active_app.h"
#include "wayland/connection.h"
#include "wayland/virtual-keyboard-unstable-v1-client-protocol.h"

namespace tovira {
namespace {

constexpr double SETUP_TIMEOUT = 3.0;
constexpr const char* MANAGER = "zwp_virtual_keyboard_manager_v1";

// The keys every chord of this backend needs; the keymap is checked for them once.
const std::vector<std::string>& chord_keysyms() {
  // Must cover every name keysym_names can return: send() dereferences the key lookup without a
  // check, so a new chord with another key needs that key added here.
  static const std::vector<std::string> names{"Control_L", "Shift_L", "v", "z"};
  return names;
}

// The compositor reads the keymap from a file descriptor: a memory file holding the text and its
// terminating NUL.
class KeymapFile {
 public:
  // The size counts the terminating NUL, so a text of 10 bytes makes a file of 11. Any failure
  // leaves the descriptor at -1, which the caller has to test.
  explicit KeymapFile(const std::string& text) : size_(text.size() + 1) {
    fd_ = memfd_create("tovira-keymap", MFD_CLOEXEC);
    if (fd_ < 0) {
      return;
    }
    const char* data = text.c_str();
    std::size_t left = size_;
    // write() may take only part of the data, so the loop goes on from where it stopped. c_str()
    // guarantees that the NUL counted in `left` can be read.
    while (left > 0) {
      const ssize_t written = write(fd_, data, left);
      if (written <= 0) {
        close(fd_);
        fd_ = -1;
        return;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  ~KeymapFile() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  KeymapFile(const KeymapFile&) = delete;
  KeymapFile& operator=(const KeymapFile&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::uint32_t size() const { return static_cast<std::uint32_t>(size_); }

 private:
  int fd_ = -1;
  std::size_t size_;
};

// Milliseconds from a clock that does not jump when the system time is set. The 32 bits the
// protocol has for them wrap around after about 49.7 days.
std::uint32_t now_milliseconds() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

class WaylandKeystrokes : public Keystrokes {
 public:
  WaylandKeystrokes(WaylandKeystrokeOptions options,
                    std::unique_ptr<wayland::Connection> connection,
                    std::unique_ptr<VirtualKeymap> keymap)
      : options_(std::move(options)),
        connection_(std::move(connection)),
        keymap_(std::move(keymap)) {}

  // Also runs after a set_up that stopped halfway, hence the null checks. The destroy calls only
  // queue requests, so the flush sends them while the connection, a member released after this
  // body, still exists.
  ~WaylandKeystrokes() override {
    if (keyboard_ != nullptr) {
      zwp_virtual_keyboard_v1_destroy(keyboard_);
    }
    if (manager_ != nullptr) {
      zwp_virtual_keyboard_manager_v1_destroy(manager_);
    }
    if (connection_) {
      wl_display_flush(connection_->display());
    }
  }
  WaylandKeystrokes(const WaylandKeystrokes&) = delete;
  WaylandKeystrokes& operator=(const WaylandKeystrokes&) = delete;
  WaylandKeystrokes(WaylandKeystrokes&&) = delete;
  WaylandKeystrokes& operator=(WaylandKeystrokes&&) = delete;

  // Creates the keyboard and hands it the keymap; the compositor answers a refusal with a
  // protocol error, which the roundtrip brings to light.
  bool set_up(std::string& reason) {
    // The checks run before anything is created, so a compositor lacking the protocol or a seat
    // gets its own reason instead of a protocol error.
    if (!connection_->global(MANAGER)) {
      reason = "the compositor offers no virtual keyboards (" + std::string(MANAGER) + ")";
      return false;
    }
    if (connection_->seat() == nullptr) {
      reason = "the compositor has no seat for a virtual keyboard";
      return false;
    }
    manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
        connection_->bind(zwp_virtual_keyboard_manager_v1_interface, 1));
    if (manager_ == nullptr) {
      reason = "the virtual keyboard manager could not be bound";
      return false;
    }
    keyboard_ =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, connection_->seat());
    const KeymapFile file(keymap_->text());
    if (file.fd() < 0) {
      reason = "the keymap could not be put in a memory file";
      return false;
    }
    // The request carries a copy of the descriptor: ours may close once it is made.
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, file.fd(),
                                   file.size());
    // Requests are sent without an answer of their own; waiting here makes a refusal show up
    // during setup and not at the first paste.
    const Attempt answered = connection_->roundtrip(SETUP_TIMEOUT);
    if (!answered.ok()) {
      reason = "the virtual keyboard was not accepted: " + answered.reason();
      return false;
    }
    return true;
  }

  // The front application is asked for before the lock is taken, so a slow answer does not hold up
  // another chord. paste_into locks the mutex itself, and it is not recursive, so it must not be
  // held here.
  Attempt paste(double timeout_seconds) override {
    return paste_into(ask_front_app(options_.front_app), timeout_seconds);
  }

  Attempt paste_into(const std::string& front_app, double timeout_seconds) override {
    const std::lock_guard lock(mutex_);
    return send(wayland_chord::paste_chord_for(front_app), timeout_seconds);
  }

  Attempt undo(double timeout_seconds) override {
    const std::lock_guard lock(mutex_);
    return send(wayland_chord::Chord::ControlZ, timeout_seconds);
  }

 private:
  // The caller must hold mutex_, and set_up must have succeeded: neither the keyboard nor the keys
  // are checked here.
  Attempt send(wayland_chord::Chord chord, double timeout_seconds) {
    std::vector<wayland_chord::ChordKey> keys;
    for (const std::string& name : wayland_chord::keysym_names(chord)) {
      // Checked when the keymap was made.
      keys.push_back(*keymap_->key(name));
    }
    // One timestamp serves the whole chord; the order of the requests, not their times, separates
    // press from release.
    const std::uint32_t time = now_milliseconds();
    for (const auto& step : wayland_chord::chord_steps(keys)) {
      if (step.kind == wayland_chord::Step::Kind::Modifiers) {
        // Only the depressed mask varies. The zeros are the latched and locked modifiers and the
        // layout group; group 0 is the layout in which the keymap code looked up its keys.
        zwp_virtual_keyboard_v1_modifiers(keyboard_, step.value, 0, 0, 0);
      } else {
        zwp_virtual_keyboard_v1_key(
            keyboard_, time, step.value,
            step.press ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
      }
    }
    // A chord that reached the compositor late may still land: sending it again could paste
    // twice, so no failure here is worth a retry.
    const Attempt handled = connection_->roundtrip(timeout_seconds);
    // The requests above are merely queued; the roundtrip sends them and waits until the
    // compositor has processed them.
    if (handled.ok()) {
      return handled;
    }
    log_line("Keystroke error: " + handled.reason());
    return Attempt::failed(handled.reason());
  }

  WaylandKeystrokeOptions options_;
  std::unique_ptr<wayland::Connection> connection_;
  std::unique_ptr<VirtualKeymap> keymap_;
  zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  // Held for a whole chord including its roundtrip, so a second chord cannot start between the
  // presses and releases of the first.
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Keystrokes> make_wayland_keystrokes(WaylandKeystrokeOptions options,
                                                    std::string& reason) {
  // Uses options.display, so it has to come before `options` is moved into the object below.
  auto connection = wayland::Connection::open(reason, options.display);
  if (!connection) {
    return nullptr;
  }
  auto keymap = VirtualKeymap::make(chord_keysyms(), reason);
  if (!keymap) {
    return nullptr;
  }
  auto keystrokes = std::make_shared<WaylandKeystrokes>(std::move(options), std::move(connection),
                                                        std::move(keymap));
  // On failure the only shared_ptr goes away here, and the destructor releases whatever set_up had
  // created.
  if (!keystrokes->set_up(reason)) {
    return nullptr;
  }
  return keystrokes;
}

}  // namespace tovira
