#pragma once

#include "paste/desktop_backend.h"

namespace tovira {

// Notifications through org.freedesktop.Notifications on the session bus.
class DbusNotifier : public Notifier {
 public:
  bool notify(const std::string& title, const std::string& message) override;
};

}  // namespace tovira
