/*
 * Runs a scripted Python back end and, if asked, a portal front end as child processes on the
 * session bus, and lets a test steer and observe them. Control goes in as D-Bus calls; typed keys
 * come back through a file the back end writes in the rig's own directory. A process counts as up
 * once its bus name is owned, and the back end has to get there before the front end is launched.
 * Launch trouble is kept as text in failure_, which a test has to check before using the rig.
 */
#include "portal_rig.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcessEnvironment>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tovira::portal_test {

namespace {

// The same name goes into the .portal file, the back end's arguments and the control calls; they
// must agree or the front end and the tests miss the back end.
constexpr const char* BACKEND_NAME = "org.freedesktop.impl.portal.desktop.tovirarig";
// Ties UseIn in the .portal file to XDG_CURRENT_DESKTOP of the front end.
constexpr const char* DESKTOP = "tovirarig";

// A file that does not exist reads as empty text, so a rig on which nothing was typed yet simply
// has no keysym lines.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool owned(const QString& name) {
  return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

// Asks politely, waits up to 3 s, then kills. The early return lets the destructor run this again
// after stop_front_end.
void stop(QProcess& process) {
  if (process.state() == QProcess::NotRunning) {
    return;
  }
  process.terminate();
  if (!process.waitForFinished(3000)) {
    process.kill();
    process.waitForFinished(3000);
  }
}

}  // namespace

bool wait_until(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // One last look, so a condition that came true during the final sleep still counts.
      return done();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

PortalRig::PortalRig(const std::string& name, Front front, bool forward_to_wayland)
    : control_name_(BACKEND_NAME) {
  const char* rig = std::getenv("TOVIRA_RIG_DIR");  // NOLINT(concurrency-mt-unsafe)
  if (rig == nullptr ||
      std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {  // NOLINT(concurrency-mt-unsafe)
    failure_ = "not inside the rig (run through scripts/with-rig)";
    return;
  }
  dir_ = fs::path(rig) / ("portal-" + name);
  // Clears what an earlier run left; its keysym lines would otherwise be counted as this run's.
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "portals");
  // The temporary stream closes at the end of the statement, so the file is complete before any
  // process starts.
  std::ofstream(dir_ / "portals" / "tovirarig.portal")
      << "[portal]\nDBusName=" << BACKEND_NAME
      << "\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;"
         "org.freedesktop.impl.portal.RemoteDesktop;\nUseIn="
      << DESKTOP << "\n";

  // Here one process is both portal and test control, so control calls go to the portal's own name
  // and front_end_ stays unused.
  if (front == Front::RemoteDesktopV2) {
    control_name_ = "org.freedesktop.portal.Desktop";
    start(backend_, "/usr/bin/python3",
          {REMOTE_DESKTOP_V2, "--bus-name", control_name_, "--record-dir",
           QString::fromStdString(dir_.string())},
          {}, dir_ / "backend.log", control_name_);
    return;
  }
  QStringList backend_arguments{PORTAL_BACKEND, "--bus-name", BACKEND_NAME, "--record-dir",
                                QString::fromStdString(dir_.string())};
  QStringList backend_environment;
  if (forward_to_wayland) {
    backend_arguments << "--forward-keys" << TOVIRA_WL_KEYS;
    // Given to the back end alone; the test process keeps its own environment.
    backend_environment << "WAYLAND_DISPLAY=" + qEnvironmentVariable("TOVIRA_RIG_WAYLAND_DISPLAY");
  }
  if (!start(backend_, "/usr/bin/python3", backend_arguments, backend_environment,
             dir_ / "backend.log", BACKEND_NAME)) {
    return;
  }
  if (front == Front::None) {
    return;
  }
  start(front_end_, "/usr/libexec/xdg-desktop-portal", {"--replace"},
        {"XDG_DESKTOP_PORTAL_DIR=" + QString::fromStdString((dir_ / "portals").string()),
         QString("XDG_CURRENT_DESKTOP=") + DESKTOP},
        dir_ / "front-end.log", "org.freedesktop.portal.Desktop");
}

bool PortalRig::start(QProcess& process, const QString& program, const QStringList& arguments,
                      const QStringList& environment, const fs::path& log,
                      const QString& bus_name) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString& pair : environment) {
    // Splits at the first equals sign only: "A=b=c" sets A to "b=c".
    env.insert(pair.section('=', 0, 0), pair.section('=', 1));
  }
  process.setProcessEnvironment(env);
  process.setStandardOutputFile(QString::fromStdString(log.string()));
  process.setStandardErrorFile(QString::fromStdString(log.string()), QIODevice::Append);
  process.start(program, arguments);
  if (!process.waitForStarted(5000)) {
    failure_ = program.toStdString() + " did not start";
    return false;
  }
  // A started process is not yet reachable; owning the name is the sign that calls can be sent to
  // it.
  if (!wait_until([&] { return owned(bus_name); }, 15.0)) {
    failure_ = bus_name.toStdString() + " did not come onto the bus:\n" + read(log);
    return false;
  }
  return true;
}

PortalRig::~PortalRig() {
  stop(front_end_);
  stop(backend_);
}

// The back end keeps running, so this plays a portal that vanishes while the desktop stays.
void PortalRig::stop_front_end() {
  stop(front_end_);
}

QVariant PortalRig::control(const QString& method, const QVariantList& arguments) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      control_name_, "/org/freedesktop/portal/desktop", "org.tovira.test.PortalBackend", method);
  call.setArguments(arguments);
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
  // An answer without values gives an invalid QVariant, which toUInt turns into 0.
  return reply.arguments().value(0);
}

std::vector<std::string> PortalRig::keysyms() const {
  std::vector<std::string> lines;
  std::istringstream in(read(dir_ / "keysyms"));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> PortalRig::keysyms_after(std::size_t from, std::size_t count) const {
  // The result is ignored on purpose: after a timeout the caller gets the short list and its
  // comparison shows what is missing. With from 3 and count 4 this waits for seven lines.
  wait_until([&] { return keysyms().size() >= from + count; }, 10.0);
  const auto all = keysyms();
  if (all.size() <= from) {
    return {};
  }
  // Everything after from is returned, not just count lines, so surplus keys fail an exact
  // comparison.
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

std::string PortalRig::logs() const {
  return "--- back end\n" + read(dir_ / "backend.log") + "--- front end\n" +
         read(dir_ / "front-end.log");
}

}  // namespace tovira::portal_test
