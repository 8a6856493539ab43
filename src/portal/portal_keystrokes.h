#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/credential_store.h"
#include "paste/desktop_backend.h"

namespace tovira {

// One keysym event: the X keysym and whether it goes down.
using KeysymEvent = std::pair<int, bool>;

namespace keysym {
inline constexpr int CONTROL_L = 0xffe3;
inline constexpr int SHIFT_L = 0xffe1;
inline constexpr int LETTER_V = 0x76;
inline constexpr int LETTER_Z = 0x7a;
}  // namespace keysym

// The events of a chord: modifiers down in order, the key down and up, modifiers up in reverse.
std::vector<KeysymEvent> chord_events(const std::vector<int>& modifiers, int key);
// The paste chord for the application in front: Ctrl+Shift+V in a terminal, else Ctrl+V (also
// for "Unknown", when the desktop does not say which application is in front).
std::vector<KeysymEvent> paste_events(const std::string& front_app);

struct PortalKeystrokesOptions {
  // Keeps the desktop's restore token between runs; absent: consent is asked at every start.
  std::shared_ptr<CredentialStore> credentials;
  std::string token_entry = "desktop-portal-remote-desktop";
  // The application in front, for the terminal rule; absent: "Unknown".
  std::function<std::string()> front_app;
  std::chrono::milliseconds call_timeout{5000};
  // The consent dialog waits on the user.
  std::chrono::milliseconds consent_timeout{std::chrono::minutes(5)};
};

// Keystrokes through the desktop portal's RemoteDesktop keyboard (GNOME and KDE on Wayland): the
// session is set up once by start(), which may show the desktop's consent dialog, so that no
// dialog ever interrupts a dictation; paste and undo only send keysyms.
class PortalKeystrokes : public Keystrokes {
 public:
  enum class State { NotStarted, Starting, Ready, Refused, Failed };

  // Begins setting up the session and returns at once.
  virtual void start() = 0;
  [[nodiscard]] virtual State state() const = 0;
  // Why the keystrokes cannot be sent; empty when ready.
  [[nodiscard]] virtual std::string problem() const = 0;
};

std::shared_ptr<PortalKeystrokes> make_portal_keystrokes(PortalKeystrokesOptions options = {});

}  // namespace tovira
