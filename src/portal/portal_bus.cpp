/*
 * Makes D-Bus portal calls from a dedicated event-loop thread and turns their outcomes into
 * callbacks. A request subscribes to the Response signal, starts a timer and then makes the call;
 * an error reply, the Response or the timer, whichever comes first, goes through finish, which
 * reports once and drops the rest. Relays, timers and watchers are children of the thread's
 * context and also listed in owned_, so that close can remove them while the context lives on.
 * PortalConnection takes no lock, so its methods belong on the context's thread.
 */
#include "portal/portal_bus.h"

#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <future>
#include <utility>

#include "common/queued_call.h"

namespace tovira::portal {

namespace {

constexpr const char* REQUEST_INTERFACE = "org.freedesktop.portal.Request";

// The local static makes the registration run once, even when several threads arrive together.
// QtDBus needs it before a Shortcut can travel inside a QVariant.
void register_types() {
  static const bool registered = [] {
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<QList<Shortcut>>();
    return true;
  }();
  (void)registered;
}

// Qt's timers and call timeouts take an int, so a limit has to stay below about 24.8 days.
int milliseconds(std::chrono::milliseconds limit) {
  return static_cast<int>(limit.count());
}

}  // namespace

// The fields go out in the order of the signature (sa{sv}), and operator>> has to read them in
// that same order.
QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut) {
  argument.beginStructure();
  argument << shortcut.id << shortcut.properties;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut) {
  argument.beginStructure();
  argument >> shortcut.id >> shortcut.properties;
  argument.endStructure();
  return argument;
}

std::vector<Shortcut> shortcuts_of(const QVariant& value) {
  register_types();
  if (!value.canConvert<QDBusArgument>()) {
    return {};
  }
  const auto argument = value.value<QDBusArgument>();
  // The signature is compared first because demarshalling another structure as shortcuts would not
  // give meaningful entries.
  if (argument.currentSignature() != "a(sa{sv})") {
    return {};
  }
  const auto list = qdbus_cast<QList<Shortcut>>(argument);
  return {list.begin(), list.end()};
}

QString object_path_text(const QVariant& value) {
  // The exact type is tested too, so that a plain string takes the toString route; an invalid
  // variant ends there as an empty string.
  if (value.canConvert<QDBusObjectPath>() &&
      value.metaType() == QMetaType::fromType<QDBusObjectPath>()) {
    return value.value<QDBusObjectPath>().path();
  }
  return value.toString();
}

std::string text_of(const QString& text) {
  return text.toStdString();
}

// The context gets no parent because moveToThread refuses an object that has one. Work posted
// before the event loop is up waits in the queue.
PortalThread::PortalThread(const QString& name)
    : thread_(std::make_unique<QThread>()), context_(new QObject) {
  register_types();
  thread_->setObjectName(name);
  context_->moveToThread(thread_.get());
  thread_->start();
}

// A PortalConnection keeps raw pointers to the context's children, so it has to be closed before
// this runs. The final wait has no limit: destruction blocks until work in progress returns.
PortalThread::~PortalThread() {
  QObject* context = context_;
  // The context and its children (timers, watchers) belong to the thread: delete them there.
  run([context] { delete context; }, std::chrono::seconds(5));
  thread_->quit();
  thread_->wait();
}

bool PortalThread::on_thread() const {
  return QThread::currentThread() == thread_.get();
}

void PortalThread::post(std::function<void()> work) {
  // The call is bound to the context, so Qt drops it if the context is deleted first. Even when
  // posted from the thread itself, the work runs later, from the event loop.
  QMetaObject::invokeMethod(context_, QueuedCall(std::move(work)), Qt::QueuedConnection);
}

bool PortalThread::run(std::function<void()> work, std::chrono::milliseconds limit) {
  // Waiting here would block the very loop that has to run the work, so it runs in place and the
  // limit does not apply.
  if (on_thread()) {
    work();
    return true;
  }
  // Shared, so that the promise outlives a caller that gave up: the work still runs later and sets
  // a value nobody reads.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  post([work = std::move(work), done] {
    work();
    done->set_value();
  });
  return finished.wait_for(limit) == std::future_status::ready;
}

// QDBusConnection::connect wants a receiver and a slot rather than a function, so this one slot
// carries whatever handler it is given.
SignalRelay::SignalRelay(std::function<void(const QDBusMessage&)> handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

void SignalRelay::deliver(const QDBusMessage& message) {
  if (handler_) {
    handler_(message);
  }
}

// One request in flight. pending_ holds it strongly and the relay, timer and watcher callbacks
// weakly, so a callback that comes after finish or close finds nothing to act on.
struct PortalConnection::Pending {
  std::function<void(const RequestResult&)> done;
  QString expected_path;
  QString handle_path;
  SignalRelay* relay = nullptr;
  QTimer* timer = nullptr;
  bool finished = false;
};

PortalConnection::PortalConnection(QObject* context, QString name)
    : context_(context), name_(std::move(name)) {}

PortalConnection::~PortalConnection() {
  close();
}

std::optional<std::string> PortalConnection::open() {
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name_);
  if (!bus.isConnected()) {
    const std::string failure = text_of(bus.lastError().message());
    // Gives the name up again, so that a later open under it starts afresh instead of finding the
    // failed connection.
    QDBusConnection::disconnectFromBus(name_);
    return failure.empty() ? std::string("no session bus") : failure;
  }
  open_ = true;
  // Request paths name the caller by its unique name without the colon, dots as underscores.
  sender_ = bus.baseService().mid(1).replace('.', '_');
  return std::nullopt;
}

// May be called twice, as when the destructor follows an explicit close: the lists are then empty
// and open_ is false.
void PortalConnection::close() {
  for (const auto& pending : pending_) {
    // Should a finish still come for this request, it returns at once and the callback stays
    // unrun.
    pending->finished = true;
  }
  pending_.clear();
  // Later: one of them may be the caller (a handler that stops its backend).
  for (QObject* object : owned_) {
    object->deleteLater();
  }
  owned_.clear();
  if (open_) {
    QDBusConnection::disconnectFromBus(name_);
    open_ = false;
  }
}

QString PortalConnection::token(const char* prefix) {
  // Counts up before use, so the first token with prefix "tovira" is tovira_1. The counter serves
  // all prefixes and close does not reset it.
  return QString("%1_%2").arg(prefix).arg(++next_token_);
}

// The one exit of a request, where the first outcome wins. `pending` must be the caller's own
// pointer and not an element of pending_, since the erase below would change that element under
// the reference.
void PortalConnection::finish(const std::shared_ptr<Pending>& pending,
                              const RequestResult& result) {
  if (pending->finished) {
    return;
  }
  pending->finished = true;
  std::erase(pending_, pending);
  QDBusConnection bus(name_);
  // Undoes the subscription on the predicted path and, if the portal chose another, the one on its
  // handle. A request that failed for want of a bus has no relay and skips both.
  for (const QString& path : {pending->expected_path, pending->handle_path}) {
    if (!path.isEmpty() && pending->relay != nullptr) {
      bus.disconnect(DESKTOP_SERVICE, path, REQUEST_INTERFACE, "Response", pending->relay,
                     SLOT(deliver(QDBusMessage)));
    }
  }
  for (QObject* object :
       {static_cast<QObject*>(pending->relay), static_cast<QObject*>(pending->timer)}) {
    if (object == nullptr) {
      continue;
    }
    std::erase(owned_, object);
    object->deleteLater();  // the relay may be delivering right now
  }
  // deleteLater waits for the event loop, so the timer is stopped now to keep it from firing in
  // between.
  if (pending->timer != nullptr) {
    pending->timer->stop();
  }
  // Moved out and run last, because the callback may start the next request or close this
  // connection; nothing after it touches a member.
  std::function<void(const RequestResult&)> done = std::move(pending->done);
  if (done) {
    done(result);
  }
}

void PortalConnection::request(const QString& interface, const QString& method,
                               QVariantList arguments, QVariantMap options, RequestLimits limits,
                               std::function<void(const RequestResult&)> done) {
  auto pending = std::make_shared<Pending>();
  pending->done = std::move(done);
  pending_.push_back(pending);
  if (!open_) {
    RequestResult result;
    // In this case `done` runs before request returns, so a caller must be ready for it already.
    result.kind = RequestResult::Kind::CallError;
    result.error_message = "not connected to the session bus";
    finish(pending, result);
    return;
  }
  QDBusConnection bus(name_);
  const QString handle_token = token("tovira");
  options.insert("handle_token", handle_token);
  // With the unique name :1.42 and the token tovira_1 this gives
  // /org/freedesktop/portal/desktop/request/1_42/tovira_1.
  pending->expected_path = QString("%1/request/%2/%3").arg(DESKTOP_PATH, sender_, handle_token);

  // Follow the Response before calling: a quick portal answers before the call returns.
  auto* relay = new SignalRelay(
      [this, weak = std::weak_ptr(pending)](const QDBusMessage& message) {
        auto locked = weak.lock();
        if (!locked) {
          return;
        }
        const QVariantList args = message.arguments();
        RequestResult result;
        const uint code = args.value(0).toUInt();
        result.kind = code == 0   ? RequestResult::Kind::Ok
                      : code == 1 ? RequestResult::Kind::Cancelled
                                  : RequestResult::Kind::Failed;
        if (args.size() > 1) {
          result.results = qdbus_cast<QVariantMap>(args.at(1));
        }
        finish(locked, result);
      },
      context_);
  owned_.push_back(relay);
  pending->relay = relay;
  bus.connect(DESKTOP_SERVICE, pending->expected_path, REQUEST_INTERFACE, "Response", relay,
              SLOT(deliver(QDBusMessage)));

  auto* timer = new QTimer(context_);
  owned_.push_back(timer);
  pending->timer = timer;
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, context_, [this, weak = std::weak_ptr(pending)] {
    auto locked = weak.lock();
    if (!locked) {
      return;
    }
    const QString path =
        locked->handle_path.isEmpty() ? locked->expected_path : locked->handle_path;
    // Whatever the portal still shows for it is no longer wanted.
    send(path, REQUEST_INTERFACE, "Close", {});
    RequestResult result;
    result.kind = RequestResult::Kind::TimedOut;
    finish(locked, result);
  });
  // The timer starts before the call and so covers both halves: the defaults 5000 and 30000 give
  // 35000 ms until the Response must be there.
  timer->start(milliseconds(limits.call + limits.response));

  arguments.append(options);
  QDBusMessage message =
      QDBusMessage::createMethodCall(DESKTOP_SERVICE, DESKTOP_PATH, interface, method);
  message.setArguments(arguments);
  // The method call has its own, shorter limit, so a portal that never answers it ends the request
  // as a CallError before the timer runs out.
  auto* watcher =
      new QDBusPendingCallWatcher(bus.asyncCall(message, milliseconds(limits.call)), context_);
  owned_.push_back(watcher);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_,
                   [this, watcher, weak = std::weak_ptr(pending)] {
                     std::erase(owned_, watcher);
                     watcher->deleteLater();
                     auto locked = weak.lock();
                     // A Response or the timer may have overtaken this reply, and then the outcome
                     // has already been reported.
                     if (!locked || locked->finished) {
                       return;
                     }
                     const QDBusMessage reply = watcher->reply();
                     if (reply.type() == QDBusMessage::ErrorMessage) {
                       RequestResult result;
                       result.kind = RequestResult::Kind::CallError;
                       result.error_name = reply.errorName();
                       result.error_message = reply.errorMessage();
                       finish(locked, result);
                       return;
                     }
                     const QString handle = object_path_text(reply.arguments().value(0));
                     if (handle != locked->expected_path) {
                       // An older portal chose its own path: follow that one too.
                       locked->handle_path = handle;
                       QDBusConnection(name_).connect(DESKTOP_SERVICE, handle, REQUEST_INTERFACE,
                                                      "Response", locked->relay,
                                                      SLOT(deliver(QDBusMessage)));
                     }
                   });
}

void PortalConnection::call(const QString& path, const QString& interface, const QString& method,
                            const QVariantList& arguments, std::chrono::milliseconds limit,
                            std::function<void(const QDBusMessage&)> done) {
  // As in request, a missing connection is reported through `done` before this returns.
  if (!open_) {
    done(QDBusMessage::createError("org.freedesktop.DBus.Error.Disconnected",
                                   "not connected to the session bus"));
    return;
  }
  QDBusMessage message = QDBusMessage::createMethodCall(DESKTOP_SERVICE, path, interface, method);
  message.setArguments(arguments);
  auto* watcher = new QDBusPendingCallWatcher(
      QDBusConnection(name_).asyncCall(message, milliseconds(limit)), context_);
  owned_.push_back(watcher);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_,
                   [this, watcher, done = std::move(done)] {
                     // Off the list first, since `done` may close the connection. deleteLater
                     // keeps the watcher alive long enough for its reply to be read below.
                     std::erase(owned_, watcher);
                     watcher->deleteLater();
                     done(watcher->reply());
                   });
}

void PortalConnection::send(const QString& path, const QString& interface, const QString& method,
                            const QVariantList& arguments) {
  if (!open_) {
    return;
  }
  QDBusMessage message = QDBusMessage::createMethodCall(DESKTOP_SERVICE, path, interface, method);
  message.setArguments(arguments);
  // NoBlock queues the message and returns at once, so an error reply is not seen here.
  QDBusConnection(name_).call(message, QDBus::NoBlock);
}

void PortalConnection::on_signal(const QString& path, const QString& interface, const QString& name,
                                 std::function<void(const QDBusMessage&)> handler) {
  if (!open_) {
    return;
  }
  auto* relay = new SignalRelay(std::move(handler), context_);
  // The subscription lasts until close, and a second call for the same signal adds a second
  // handler.
  owned_.push_back(relay);
  QDBusConnection(name_).connect(DESKTOP_SERVICE, path, interface, name, relay,
                                 SLOT(deliver(QDBusMessage)));
}

void PortalConnection::on_portal_gone(std::function<void()> gone) {
  if (!open_) {
    return;
  }
  // Reports only an owner lost from now on. A portal that was not running to begin with shows up
  // as a failed call instead.
  auto* watcher = new QDBusServiceWatcher(DESKTOP_SERVICE, QDBusConnection(name_),
                                          QDBusServiceWatcher::WatchForUnregistration, context_);
  owned_.push_back(watcher);
  QObject::connect(watcher, &QDBusServiceWatcher::serviceUnregistered, context_,
                   [gone = std::move(gone)] { gone(); });
}

// Sorts the D-Bus errors into no portal, a portal without the interface, and no answer; others are
// quoted as they came. `what_is_missing` has to fit after "offers no".
std::string call_failure(const QString& error_name, const QString& error_message,
                         const std::string& what_is_missing) {
  if (error_name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      error_name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return "no desktop portal is running (nothing owns org.freedesktop.portal.Desktop on the "
           "session bus)";
  }
  if (error_name == "org.freedesktop.DBus.Error.UnknownMethod" ||
      error_name == "org.freedesktop.DBus.Error.UnknownInterface" ||
      error_name == "org.freedesktop.DBus.Error.UnknownObject") {
    return "the desktop portal offers no " + what_is_missing;
  }
  if (error_name == "org.freedesktop.DBus.Error.NoReply" ||
      error_name == "org.freedesktop.DBus.Error.Timeout") {
    return "the desktop portal did not answer in time";
  }
  return "the desktop portal failed (" + text_of(error_name) + ": " + text_of(error_message) + ")";
}

std::string request_failure(const std::string& what, const RequestResult& result,
                            const std::string& what_is_missing) {
  switch (result.kind) {
    case RequestResult::Kind::CallError:
      return call_failure(result.error_name, result.error_message, what_is_missing);
    case RequestResult::Kind::TimedOut:
      return "the desktop portal did not answer in time to " + what;
    case RequestResult::Kind::Cancelled:
      return "the desktop refused to " + what;
    // Kind::Failed ends here, which is a Response code other than 0 and 1. `what` has to be a verb
    // phrase such as "open a keyboard session".
    default:
      return "the desktop portal could not " + what;
  }
}

}  // namespace tovira::portal
