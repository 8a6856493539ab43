#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "paste/desktop_backend.h"

namespace tovira {

namespace portal {
class SignalRelay;
}  // namespace portal

// Notifications through org.freedesktop.Notifications on the session bus. A button is offered
// where the server lists "actions" among its capabilities; its ActionInvoked signal runs the
// button's function on the Qt application's thread.
class DbusNotifier : public Notifier {
 public:
  DbusNotifier() = default;
  ~DbusNotifier() override = default;
  DbusNotifier(const DbusNotifier&) = delete;
  DbusNotifier& operator=(const DbusNotifier&) = delete;

  bool notify(const std::string& title, const std::string& message) override;
  bool notify_with_action(const std::string& title, const std::string& message,
                          const NoticeAction& action) override;

  // Notifications whose button is still waited for; older ones are forgotten beyond this.
  static constexpr std::size_t BUTTONS_KEPT = 16;

 private:
  // Asked once per run when the answer came; a server that did not answer is asked again.
  bool server_draws_buttons();
  // Listens for the button's press and for the notification's closing, once, on the
  // application's thread; false when that thread did not answer or the bus refused.
  bool listen();

  struct RelayDeleter {
    void operator()(portal::SignalRelay* relay) const;
  };
  // The buttons still waited for, by notification id, and the receiver of the signals, which
  // lives on the application's thread and is deleted there. Shared with the work that makes the
  // receiver there, which may run after a caller stopped waiting for it.
  struct Listening {
    std::mutex lock;
    std::map<std::uint32_t, std::function<void()>> buttons;    // under lock
    std::unique_ptr<portal::SignalRelay, RelayDeleter> relay;  // under lock
  };

  std::mutex lock_;
  std::optional<bool> draws_buttons_;  // under lock_
  std::shared_ptr<Listening> listening_ = std::make_shared<Listening>();
};

}  // namespace tovira
