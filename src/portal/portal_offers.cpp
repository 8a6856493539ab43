/*
 * Finds out which of two portal interfaces, RemoteDesktop and GlobalShortcuts, the session bus
 * offers, by reading the version property of each. offered_portals() gives up at once without a
 * bus; otherwise it makes one blocking call per interface, so it can hold its caller for up to
 * twice the limit.
 */
#include "portal/portal_offers.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QString>

#include "portal/portal_bus.h"

namespace tovira::portal {

namespace {

// The interface's version, or the error that said it is not there.
bool offers(const QDBusConnection& bus, const char* interface, std::chrono::milliseconds limit,
            std::string& problem) {
  QDBusMessage ask = QDBusMessage::createMethodCall(
      QString::fromLatin1(DESKTOP_SERVICE), QString::fromLatin1(DESKTOP_PATH),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  ask << QString::fromLatin1(interface) << QStringLiteral("version");
  const QDBusMessage answer = bus.call(ask, QDBus::Block, static_cast<int>(limit.count()));
  if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()) {
    // The value comes wrapped in a D-Bus variant; one that is not a number reads as 0 and counts
    // as not offered.
    return answer.arguments().first().value<QDBusVariant>().variant().toUInt() > 0;
  }
  // Keeps the first error, so RemoteDesktop's is the one reported when both calls fail.
  if (problem.empty()) {
    problem = text_of(answer.errorName() + QStringLiteral(": ") + answer.errorMessage());
  }
  return false;
}

}  // namespace

Offered offered_portals(std::chrono::milliseconds limit) {
  Offered offered;
  const QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    offered.problem = "no session bus";
    return offered;
  }
  std::string problem;
  offered.remote_desktop = offers(bus, "org.freedesktop.portal.RemoteDesktop", limit, problem);
  offered.global_shortcuts = offers(bus, "org.freedesktop.portal.GlobalShortcuts", limit, problem);
  if (!offered.remote_desktop && !offered.global_shortcuts) {
    offered.problem = problem;
  }
  return offered;
}

}  // namespace tovira::portal
