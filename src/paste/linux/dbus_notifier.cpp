#include "paste/linux/dbus_notifier.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QMetaObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <string>
#include <utility>

#include "common/log.h"
#include "portal/portal_bus.h"

namespace tovira {
namespace {

// A hung server would otherwise hold the caller for the bus default of 25 seconds.
constexpr int NOTIFY_TIMEOUT_MS = 5000;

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
    if (draws_buttons_) return *draws_buttons_;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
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

void DbusNotifier::listen() {
  QCoreApplication* application = QCoreApplication::instance();
  const std::lock_guard lock(lock_);
  if (relay_ || application == nullptr) return;
  relay_.reset(new portal::SignalRelay(
      [waiting = waiting_](const QDBusMessage& signal) {
        const QVariantList arguments = signal.arguments();
        if (arguments.empty()) return;
        std::function<void()> pressed;
        {
          const std::lock_guard lock(waiting->lock);
          const auto it = waiting->buttons.find(arguments[0].toUInt());
          if (it == waiting->buttons.end()) return;
          if (signal.member() == "ActionInvoked" && arguments.size() > 1 &&
              arguments[1].toString() == BUTTON_KEY) {
            pressed = std::move(it->second);
          }
          waiting->buttons.erase(it);
        }
        if (pressed) pressed();
      },
      nullptr));
  // A receiver hears signals on the thread it lives on: the application's, which the button's
  // function expects.
  relay_->moveToThread(application->thread());
  QDBusConnection bus = QDBusConnection::sessionBus();
  for (const char* name : {"ActionInvoked", "NotificationClosed"}) {
    if (!bus.connect(SERVICE, PATH, INTERFACE, name, relay_.get(), SLOT(deliver(QDBusMessage)))) {
      log_line(std::string("Notification error: cannot hear ") + name);
    }
  }
}

bool DbusNotifier::notify_with_action(const std::string& title, const std::string& message,
                                      const NoticeAction& action) {
  if (!server_draws_buttons()) {
    return notify(title, action.message_without_button);
  }
  listen();
  const auto id = send(title, message, {BUTTON_KEY, from_utf8(action.label)});
  if (!id) return false;
  const std::lock_guard lock(waiting_->lock);
  // Ids grow; a server that never says a notification closed leaves only the latest waiting.
  waiting_->buttons[*id] = action.invoked;
  while (waiting_->buttons.size() > BUTTONS_KEPT) {
    waiting_->buttons.erase(waiting_->buttons.begin());
  }
  return true;
}

}  // namespace tovira
