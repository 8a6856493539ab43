/*
 * Shows a desktop notification through one blocking D-Bus call and tells whether it succeeded.
 * Both failures, no session bus and an error reply, are logged here, so the caller gets only
 * false.
 */
#include "paste/linux/dbus_notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>

#include "common/log.h"

namespace tovira {
namespace {

// A hung server would otherwise hold the caller for the bus default of 25 seconds.
constexpr int NOTIFY_TIMEOUT_MS = 5000;

QString from_utf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

bool DbusNotifier::notify(const std::string& title, const std::string& message) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    log_line("Notification error: no session bus: " + bus.lastError().message().toStdString());
    return false;
  }
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                     "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  // Zero replaces no earlier notification, and -1 leaves the display time to the server. The
  // argument types form the call's signature, so the zero must stay unsigned.
  call << QString("Tovira") << 0U << QString() << from_utf8(title) << from_utf8(message)
       << QStringList() << QVariantMap() << -1;
  QDBusPendingCall pending = bus.asyncCall(call, NOTIFY_TIMEOUT_MS);
  // Blocks the calling thread until the reply or the time-out, which then shows up as an error.
  pending.waitForFinished();
  if (pending.isError()) {
    log_line("Notification error: " + pending.error().message().toStdString());
    return false;
  }
  return true;
}

}  // namespace tovira
