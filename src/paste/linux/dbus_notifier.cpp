#include "paste/linux/dbus_notifier.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/qt/ui_thread.h"
#include "portal/portal_bus.h"

namespace tovira {
namespace {

// A hung server would otherwise hold the caller for the bus default of 25 seconds.
constexpr int NOTIFY_TIMEOUT_MS = 5000;
// The application's thread makes the signals' receiver; a busy one costs the button only.
constexpr double LISTEN_TIMEOUT_SECONDS = 2.0;

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";
// The key of the one button a notification of ours carries.
constexpr const char* BUTTON_KEY = "tovira-button";

QString from_utf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The server's id of the notification; nothing when it was not shown.
std::optional<std::uint32_t> send(const std::string& title, const std::string& message,
                                  const QStringList& actions) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    log_line("Notification error: no session bus: " + bus.lastError().message().toStdString());
    return std::nullopt;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, "Notify");
  call << QString("Tovira") << 0U << QString() << from_utf8(title) << from_utf8(message) << actions
       << QVariantMap() << -1;
  QDBusPendingReply<std::uint32_t> reply = bus.asyncCall(call, NOTIFY_TIMEOUT_MS);
  reply.waitForFinished();
  if (reply.isError()) {
    log_line("Notification error: " + reply.error().message().toStdString());
    return std::nullopt;
  }
  // A server may answer with something other than an id: shown all the same.
  return reply.isValid() ? reply.value() : 0U;
}

}  // namespace

void DbusNotifier::RelayDeleter::operator()(portal::SignalRelay* relay) const {
  // After any signal already queued for it, on its own thread.
  relay->deleteLater();
}

bool DbusNotifier::notify(const std::string& title, const std::string& message) {
  return send(title, message, {}).has_value();
}

bool DbusNotifier::server_draws_buttons() {
  {
    const std::lock_guard lock(lock_);
    if (draws_buttons_) {
      return *draws_buttons_;
    }
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    return false;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, "GetCapabilities");
  QDBusPendingReply<QStringList> reply = bus.asyncCall(call, NOTIFY_TIMEOUT_MS);
  reply.waitForFinished();
  bool draws = false;
  if (reply.isValid()) {
    draws = reply.value().contains("actions");
  } else if (reply.error().type() != QDBusError::UnknownMethod &&
             reply.error().type() != QDBusError::UnknownObject &&
             reply.error().type() != QDBusError::UnknownInterface) {
    return false;  // no server, or no answer: the next one may have buttons
  }
  const std::lock_guard lock(lock_);
  draws_buttons_ = draws;
  return draws;
}

bool DbusNotifier::listen() {
  {
    const std::lock_guard lock(listening_->lock);
    if (listening_->relay) {
      return true;
    }
  }
  // Made on the application's thread: the receiver lives there, and so runs the button.
  const auto failure = run_on_ui_thread(
      [listening = listening_]() -> std::optional<std::string> {
        const std::lock_guard lock(listening->lock);
        if (listening->relay) {
          return std::nullopt;
        }
        std::unique_ptr<portal::SignalRelay, RelayDeleter> relay(new portal::SignalRelay(
            [weak = std::weak_ptr(listening)](const QDBusMessage& signal) {
              const auto held = weak.lock();
              const QVariantList arguments = signal.arguments();
              if (!held || arguments.empty()) {
                return;
              }
              std::function<void()> pressed;
              {
                const std::lock_guard lock(held->lock);
                const auto it = held->buttons.find(arguments[0].toUInt());
                if (it == held->buttons.end()) {
                  return;
                }
                if (signal.member() == "ActionInvoked" && arguments.size() > 1 &&
                    arguments[1].toString() == BUTTON_KEY) {
                  pressed = std::move(it->second);
                }
                held->buttons.erase(it);
              }
              if (pressed) {
                pressed();
              }
            },
            nullptr));
        QDBusConnection bus = QDBusConnection::sessionBus();
        for (const char* name : {"ActionInvoked", "NotificationClosed"}) {
          if (!bus.connect(SERVICE, PATH, INTERFACE, name, relay.get(),
                           SLOT(deliver(QDBusMessage)))) {
            return std::string("cannot hear ") + name;
          }
        }
        listening->relay = std::move(relay);
        return std::nullopt;
      },
      LISTEN_TIMEOUT_SECONDS);
  if (failure) {
    log_line("Notification error: no button, as its press cannot be heard: " + *failure);
  }
  return !failure;
}

bool DbusNotifier::notify_with_action(const std::string& title, const std::string& message,
                                      const NoticeAction& action) {
  if (!server_draws_buttons()) {
    return notify(title, action.message_without_button);
  }
  // A button nobody hears would do nothing: the words instead.
  if (!listen()) {
    return notify(title, action.message_without_button);
  }
  const auto id = send(title, message, {BUTTON_KEY, from_utf8(action.label)});
  if (!id) {
    return false;
  }
  const std::lock_guard lock(listening_->lock);
  // Ids grow; a server that never says a notification closed leaves only the latest waiting.
  listening_->buttons[*id] = action.invoked;
  while (listening_->buttons.size() > BUTTONS_KEPT) {
    listening_->buttons.erase(listening_->buttons.begin());
  }
  return true;
}

}  // namespace tovira
