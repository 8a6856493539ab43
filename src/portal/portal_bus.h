#pragma once
// What both portal backends share: a thread with an event loop of its own, a session-bus
// connection of their own, and the portal's request pattern (a call answers with a Request
// object whose Response signal carries the outcome) with a time limit on both halves.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QThread;

namespace tovira::portal {

inline constexpr const char* DESKTOP_SERVICE = "org.freedesktop.portal.Desktop";
inline constexpr const char* DESKTOP_PATH = "/org/freedesktop/portal/desktop";
inline constexpr const char* SESSION_INTERFACE = "org.freedesktop.portal.Session";

// One entry of the portal's a(sa{sv}) shortcut lists.
struct Shortcut {
  QString id;
  QVariantMap properties;
};
QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut);
// The shortcut list carried by a result or a signal argument; empty for anything else.
std::vector<Shortcut> shortcuts_of(const QVariant& value);
// A session handle, which portals send as an object path or as a string.
QString object_path_text(const QVariant& value);
std::string text_of(const QString& text);

// A thread running an event loop, on which one backend's D-Bus work happens.
class PortalThread {
 public:
  explicit PortalThread(const QString& name);
  ~PortalThread();
  PortalThread(const PortalThread&) = delete;
  PortalThread& operator=(const PortalThread&) = delete;
  PortalThread(PortalThread&&) = delete;
  PortalThread& operator=(PortalThread&&) = delete;

  // An object living on the thread: parent for timers and watchers.
  [[nodiscard]] QObject* context() const { return context_; }
  [[nodiscard]] bool on_thread() const;
  void post(std::function<void()> work);
  // Runs `work` on the thread (in place when already there) and waits at most `limit`; false
  // when it had not finished by then. `work` must own everything it touches.
  bool run(std::function<void()> work, std::chrono::milliseconds limit);

 private:
  std::unique_ptr<QThread> thread_;
  QObject* context_;
};

// Hands D-Bus signals, as whole messages, to a function on the thread it lives on.
class SignalRelay : public QObject {
  Q_OBJECT
 public:
  SignalRelay(std::function<void(const QDBusMessage&)> handler, QObject* parent);

 public Q_SLOTS:  // NOLINT(readability-redundant-access-specifiers): moc needs it
  void deliver(const QDBusMessage& message);

 private:
  std::function<void(const QDBusMessage&)> handler_;
};

struct RequestResult {
  enum class Kind { Ok, Cancelled, Failed, CallError, TimedOut };
  Kind kind = Kind::Failed;
  QVariantMap results;
  QString error_name;  // call_error only
  QString error_message;
};

struct RequestLimits {
  std::chrono::milliseconds call{5000};       // until the method answers with its Request
  std::chrono::milliseconds response{30000};  // until the Response (a dialog may be open)
};

// A session-bus connection of one backend's own, used on its portal thread only.
class PortalConnection {
 public:
  PortalConnection(QObject* context, QString name);
  ~PortalConnection();
  PortalConnection(const PortalConnection&) = delete;
  PortalConnection& operator=(const PortalConnection&) = delete;
  PortalConnection(PortalConnection&&) = delete;
  PortalConnection& operator=(PortalConnection&&) = delete;

  // Connects; the failure's description when the bus cannot be reached.
  std::optional<std::string> open();
  // Drops every pending request (their callbacks never run), every signal and the connection.
  void close();
  [[nodiscard]] bool is_open() const { return open_; }

  // Calls `interface.method(arguments..., options)` on the portal with a fresh handle token and
  // reports the Response, or why none came.
  void request(const QString& interface, const QString& method, QVariantList arguments,
               QVariantMap options, RequestLimits limits,
               std::function<void(const RequestResult&)> done);
  // A plain call on the portal object; `done` gets the reply or the error message.
  void call(const QString& path, const QString& interface, const QString& method,
            const QVariantList& arguments, std::chrono::milliseconds limit,
            std::function<void(const QDBusMessage&)> done);
  // Sends a call without waiting for its answer.
  void send(const QString& path, const QString& interface, const QString& method,
            const QVariantList& arguments);
  // Follows a signal of the portal.
  void on_signal(const QString& path, const QString& interface, const QString& name,
                 std::function<void(const QDBusMessage&)> handler);
  // Runs `gone` when the portal's bus name loses its owner.
  void on_portal_gone(std::function<void()> gone);
  // A token unique within this connection, for handle and session tokens.
  QString token(const char* prefix);

 private:
  struct Pending;
  void finish(const std::shared_ptr<Pending>& pending, const RequestResult& result);

  QObject* context_;
  QString name_;
  bool open_ = false;
  QString sender_;  // the unique name as request paths spell it
  unsigned next_token_ = 0;
  std::vector<std::shared_ptr<Pending>> pending_;
  std::vector<QObject*> owned_;  // relays and watchers, deleted on close
};

// Why a call to the portal failed, in words the user can act on.
std::string call_failure(const QString& error_name, const QString& error_message,
                         const std::string& what_is_missing);

// Why a request came to nothing, for the log and the caller: `what` is the step ("bind the
// hotkey"), `what_is_missing` the interface in the user's words.
std::string request_failure(const std::string& what, const RequestResult& result,
                            const std::string& what_is_missing);

}  // namespace tovira::portal

Q_DECLARE_METATYPE(tovira::portal::Shortcut)
