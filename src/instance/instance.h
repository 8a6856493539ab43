#pragma once

#include <QDBusConnection>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "instance/command_line.h"

namespace tovira::instance {

// Where the running Tovira answers on the session bus.
inline constexpr const char* SERVICE_NAME = "io.tovira.Tovira";
inline constexpr const char* OBJECT_PATH = "/io/tovira/Tovira";
inline constexpr const char* INTERFACE = "io.tovira.Tovira";
// The same methods, as `tovira --NAME` calls them: the log can then say where a command came from.
inline constexpr const char* COMMAND_LINE_INTERFACE = "io.tovira.Tovira.CommandLine";
// The error a command without a hook answers with.
inline constexpr const char* NOT_AVAILABLE_ERROR = "io.tovira.Tovira.Error.NotAvailable";

// What each command does in the running program. They run on the thread that made the service
// (the UI thread), one after another in the order the calls came. An empty hook makes its command
// answer "not available".
struct Hooks {
  std::function<void()> toggle;
  std::function<void()> press;
  std::function<void()> release;
  std::function<void()> cancel;
  std::function<void()> open_settings;
  std::function<void()> paste_last;
  std::function<void()> retry_last;
  std::function<void()> quit;
};

// The running program's face on the session bus: owns the well-known name and answers the
// commands. Make it on the UI thread, after the QCoreApplication.
class InstanceService {
 public:
  enum class Claim {
    Owned,  // this process is the one instance
    Taken,  // another process owns the name
    NoBus,  // no session bus: nothing to claim, the program runs alone
  };

  explicit InstanceService(QString service_name = SERVICE_NAME);
  ~InstanceService();
  InstanceService(const InstanceService&) = delete;
  InstanceService& operator=(const InstanceService&) = delete;

  // Serves the object, then asks for the name (never queued behind its owner).
  Claim claim();
  // Until called, every command answers that Tovira is still starting.
  void set_hooks(Hooks hooks);
  // Gives the name back. The bus answers in order, so replies sent before have left too.
  void release();

 private:
  struct Adaptor;
  QString service_name_;
  std::unique_ptr<Adaptor> adaptor_;
  bool owned_ = false;
};

struct SendResult {
  enum class Status {
    Done,
    NotRunning,
    Refused,    // the running Tovira answered that it cannot (still starting, not available)
    NotTovira,  // the name's owner does not know Tovira's methods
    Failed,     // no answer, or another error
  };
  Status status = Status::Done;
  std::string message;  // all but Done: for stderr
};

// Sends one command to the running instance and waits for its answer (a few seconds at most).
// Needs a QCoreApplication. `connection` absent: the session bus.
SendResult send_command(Command command, const QString& service_name = SERVICE_NAME,
                        const std::optional<QDBusConnection>& connection = std::nullopt);

}  // namespace tovira::instance
