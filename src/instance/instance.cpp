/*
 * Lets one process hold a well-known name on the D-Bus session bus and run the commands other
 * processes send to it. claim() registers the Adaptor as a virtual object and then asks for the
 * name; until set_hooks() supplies the functions, commands get an error reply. A call goes through
 * handleMessage(), which checks it, copies the matching hook under the lock, replies, and queues
 * the hook to the thread the Adaptor belongs to. send_command() is the calling side: it blocks for
 * the reply and turns it into a status with a text for the user.
 */
#include "instance/instance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QMetaObject>
#include <algorithm>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>

#include "common/log.h"

namespace tovira::instance {

namespace {

constexpr int CALL_TIMEOUT_MS = 5000;

// Gives a pointer to a Hooks member, so that handleMessage() can apply it to the Hooks it holds:
// Command::Press gives &Hooks::press. A new command needs a case here and a field in Hooks.
std::function<void()> Hooks::*hook_of(Command command) {
  switch (command) {
    case Command::Toggle:
      return &Hooks::toggle;
    case Command::Press:
      return &Hooks::press;
    case Command::Release:
      return &Hooks::release;
    case Command::Cancel:
      return &Hooks::cancel;
    case Command::Settings:
      return &Hooks::open_settings;
    case Command::PasteLast:
      return &Hooks::paste_last;
    case Command::RetryLast:
      return &Hooks::retry_last;
    case Command::Quit:
      return &Hooks::quit;
  }
  return &Hooks::quit;
}

// The XML that Qt hands out when a client introspects the object. The method list is built once
// and placed under both interfaces, because handleMessage() accepts the same methods on either.
QString introspection() {
  QString methods;
  for (const CommandInfo& command : commands()) {
    methods += QStringLiteral("    <method name=\"%1\"/>\n").arg(command.method);
  }
  QString interfaces;
  for (const char* name : {INTERFACE, COMMAND_LINE_INTERFACE}) {
    interfaces +=
        QStringLiteral("  <interface name=\"%1\">\n%2  </interface>\n").arg(name, methods);
  }
  return interfaces;
}

bool one_of(const QString& error, std::initializer_list<QDBusError::ErrorType> types) {
  return std::ranges::any_of(types, [&error](QDBusError::ErrorType type) {
    return error == QDBusError::errorString(type);
  });
}

// Where a call came from, for the log.
std::string origin(const QDBusMessage& message) {
  if (message.interface() == QLatin1String(COMMAND_LINE_INTERFACE)) {
    return "from the command line";
  }
  return "over the session bus from " + message.service().toStdString();
}

}  // namespace

// The bus may call in on its own thread: the call is answered there at once and its hook queued
// to the service's thread, where queued calls keep their order.
struct InstanceService::Adaptor : QDBusVirtualObject {
  std::mutex lock;
  // Empty until set_hooks() runs, which differs from holding Hooks with an empty function: the
  // first is answered with "still starting", the second with "not available yet".
  std::optional<Hooks> hooks;  // under lock

  [[nodiscard]] QString introspect(const QString& /*path*/) const override {
    return introspection();
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // D-Bus lets a caller leave the interface out, so an empty one is accepted. Returning false
    // leaves the message to Qt's own handling, which serves standard interfaces such as
    // introspection.
    if (message.type() != QDBusMessage::MethodCallMessage ||
        (!message.interface().isEmpty() && message.interface() != QLatin1String(INTERFACE) &&
         message.interface() != QLatin1String(COMMAND_LINE_INTERFACE))) {
      return false;
    }
    const CommandInfo* found = nullptr;
    for (const CommandInfo& command : commands()) {
      if (message.member() == QLatin1String(command.method)) {
        found = &command;
      }
    }
    if (found == nullptr) {
      return false;
    }
    // Every method takes nothing: a call that brings something was meant for something else.
    if (!message.signature().isEmpty()) {
      const QString text = QStringLiteral("%1 takes no arguments; this call gave \"%2\"")
                               .arg(QLatin1String(found->method), message.signature());
      log_line("[Instance] Refused " + std::string(found->flag) + " " + origin(message) + ": " +
               text.toStdString());
      connection.send(message.createErrorReply(QDBusError::InvalidArgs, text));
      return true;
    }
    // The hook is copied out so that the lock is held only for the lookup. The copy also means
    // that a later set_hooks() does not change a call that is already queued.
    std::function<void()> hook;
    bool starting = false;
    {
      const std::lock_guard guard(lock);
      starting = !hooks.has_value();
      if (hooks) {
        hook = (*hooks).*hook_of(found->command);
      }
    }
    if (!hook) {
      const QString text =
          starting ? QStringLiteral("Tovira is still starting; try again in a moment")
                   : QStringLiteral("%1 is not available yet in this version").arg(found->flag);
      connection.send(message.createErrorReply(QLatin1String(NOT_AVAILABLE_ERROR), text));
      return true;
    }
    // The reply goes out before the hook runs, so success tells the caller that the command was
    // accepted, not that it worked; a hook that throws shows up only in the log.
    connection.send(message.createReply());
    log_line(std::string("[Instance] ") + found->flag + " " + origin(message));
    // With the Adaptor as context, the lambda runs in the event loop of the Adaptor's thread and
    // is dropped if the Adaptor is destroyed first. The catch keeps a std::exception from leaving
    // through Qt's event loop.
    QMetaObject::invokeMethod(
        this,
        [hook = std::move(hook), flag = found->flag] {
          try {
            hook();
          } catch (const std::exception& error) {
            log_line(std::string("[Instance] ") + flag + " failed: " + error.what());
          }
        },
        Qt::QueuedConnection);
    return true;
  }
};

InstanceService::InstanceService(QString service_name)
    : service_name_(std::move(service_name)), adaptor_(std::make_unique<Adaptor>()) {}

// The name goes first, so that new callers stop finding this process, then the object, because the
// connection holds a plain pointer to the Adaptor, which dies with the members.
InstanceService::~InstanceService() {
  release();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    bus.unregisterObject(QLatin1String(OBJECT_PATH));
  }
}

InstanceService::Claim InstanceService::claim() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    log_line(
        "[Instance] No session bus: other starts cannot find this one, and commands from "
        "the command line cannot reach it");
    return Claim::NoBus;
  }
  // The object first: a command may arrive the moment the name is ours.
  if (!bus.registerVirtualObject(QLatin1String(OBJECT_PATH), adaptor_.get())) {
    log_line("[Instance] Could not serve " + std::string(OBJECT_PATH) + " on the session bus");
  }
  // DontQueueService makes the bus decide at once: if another process has the name, the reply is
  // valid but not ServiceRegistered, and claim() ends in Taken. DontAllowReplacement keeps a later
  // process from taking the name over.
  const auto reply =
      bus.interface()->registerService(service_name_, QDBusConnectionInterface::DontQueueService,
                                       QDBusConnectionInterface::DontAllowReplacement);
  if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
    owned_ = true;
    return Claim::Owned;
  }
  bus.unregisterObject(QLatin1String(OBJECT_PATH));
  // An error reply does not prove that another instance exists, so the result is NoBus and not
  // Taken.
  if (!reply.isValid()) {
    log_line("[Instance] The session bus refused the name " + service_name_.toStdString() + ": " +
             reply.error().message().toStdString());
    return Claim::NoBus;
  }
  return Claim::Taken;
}

void InstanceService::set_hooks(Hooks hooks) {
  const std::lock_guard guard(adaptor_->lock);
  adaptor_->hooks = std::move(hooks);
}

// The flag is cleared on the first call, so the destructor does not give back a name already
// released. The object itself stays registered until the destructor runs.
void InstanceService::release() {
  if (!owned_) {
    return;
  }
  owned_ = false;
  QDBusConnection::sessionBus().interface()->unregisterService(service_name_);
}

SendResult send_command(Command command, const QString& service_name,
                        const std::optional<QDBusConnection>& connection) {
  const CommandInfo& command_info = info(command);
  QDBusConnection bus = connection.value_or(QDBusConnection::sessionBus());
  if (!bus.isConnected()) {
    return {SendResult::Status::NotRunning,
            "no session bus, so no running Tovira can be reached (" +
                bus.lastError().message().toStdString() + ")"};
  }
  // Each call blocks for at most CALL_TIMEOUT_MS. A timeout is not one of the errors that lead to
  // the second call, so a silent owner costs one wait, not two.
  const auto call_on = [&](const char* interface) {
    const QDBusMessage call = QDBusMessage::createMethodCall(
        service_name, QLatin1String(OBJECT_PATH), QLatin1String(interface),
        QLatin1String(command_info.method));
    return bus.call(call, QDBus::Block, CALL_TIMEOUT_MS);
  };
  const auto unknown = [](const QDBusMessage& reply) {
    return one_of(reply.errorName(), {QDBusError::UnknownMethod, QDBusError::UnknownObject,
                                      QDBusError::UnknownInterface});
  };
  QDBusMessage reply = call_on(COMMAND_LINE_INTERFACE);
  if (reply.type() == QDBusMessage::ErrorMessage && unknown(reply)) {
    reply = call_on(INTERFACE);  // a Tovira from before the command line had its own
  }
  if (reply.type() == QDBusMessage::ReplyMessage) {
    return {};
  }
  const QString error = reply.errorName();
  // Both names mean that nobody owns the service name, so there is no process to look up below.
  if (error == QDBusError::errorString(QDBusError::ServiceUnknown) ||
      error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
    return {SendResult::Status::NotRunning, "Tovira is not running"};
  }
  if (error == QLatin1String(NOT_AVAILABLE_ERROR)) {
    return {SendResult::Status::Refused, reply.errorMessage().toStdString()};
  }
  std::string owner = service_name.toStdString();
  if (bus.interface() != nullptr) {
    const auto pid = bus.interface()->servicePid(service_name);
    if (pid.isValid()) {
      owner += " (process " + std::to_string(pid.value()) + ")";
    }
  }
  if (unknown(reply)) {
    return {SendResult::Status::NotTovira, "the program that owns " + owner +
                                               " on the session bus is not Tovira (" +
                                               reply.errorMessage().toStdString() + ")"};
  }
  if (one_of(error, {QDBusError::NoReply, QDBusError::Timeout, QDBusError::TimedOut})) {
    return {SendResult::Status::Failed, "the program that owns " + owner +
                                            " on the session bus did not answer within " +
                                            std::to_string(CALL_TIMEOUT_MS / 1000) + " s"};
  }
  return {SendResult::Status::Failed,
          "the program that owns " + owner +
              " on the session bus answered with an error: " + reply.errorMessage().toStdString()};
}

}  // namespace tovira::instance
