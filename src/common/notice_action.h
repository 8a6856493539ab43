#pragma once

#include <functional>
#include <string>

namespace tovira {

// A button on a notification, where the notification server draws buttons. Where it cannot (no
// server, a server without actions, the tray's balloon), the notification says
// `message_without_button` instead, which tells the user where to go by hand.
struct NoticeAction {
  std::string label;                   // "Open Settings"
  std::string message_without_button;  // the whole message, with the way there in words
  // Runs on the UI thread when the user presses the button.
  std::function<void()> invoked;
};

}  // namespace tovira
