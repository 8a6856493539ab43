/*
 * Two threads meet here: tests call these helpers from their own thread, while bus registration,
 * teardown and Notify handling run on the Qt main thread. Notify calls collect in the listener
 * behind its mutex until received() copies them out. The hotkey helpers build on one another:
 * dictate_successfully calls hold_hotkey, which waits for the capture stream and then plays a tone
 * on a further thread while the keys stay down. Progress is read from the program's growing list
 * of states, so a hold notes the list's size before pressing and looks only at what comes after.
 */
#include "rig_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QMetaObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace tovira::faults {

// --- NotificationServer ---------------------------------------------------------------------

struct NotificationServer::Listener : QDBusVirtualObject {
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != "Notify") return false;
    const QVariantList arguments = message.arguments();
    // Notify takes eight arguments, with the summary at index 3 and the body at index 4. A call
    // with another count still gets a reply but is not recorded.
    if (arguments.size() == 8) {
      const std::lock_guard lock(mutex);
      calls.emplace_back(arguments[3].toString().toStdString(),
                         arguments[4].toString().toStdString());
    }
    // The reply is the notification's id, which the standard defines as an unsigned 32-bit number,
    // hence 1U. Every call gets the same id.
    connection.send(message.createReply(QVariant::fromValue(1U)));
    return true;
  }
  QString introspect(const QString& /*path*/) const override { return {}; }

  mutable std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;
};

namespace {

// Runs `work` on the Qt main thread and waits for it.
void on_qt_thread(const std::function<void()>& work) {
  // The caller blocks until the work is done, so lambdas may capture its locals by reference.
  // Called on the Qt main thread itself this would deadlock.
  QMetaObject::invokeMethod(QCoreApplication::instance(), work, Qt::BlockingQueuedConnection);
}

}  // namespace

NotificationServer::NotificationServer()
    : listener_(new Listener),
      connection_name_("tovira-faults-notifications-" + std::to_string(::getpid())) {
  // A new QObject belongs to the thread that made it, here the test's. It moves so that its
  // messages are handled where an event loop runs.
  listener_->moveToThread(QCoreApplication::instance()->thread());
}

NotificationServer::~NotificationServer() {
  // The object leaves the bus before it is deleted, and the deletion runs on the Qt thread, so it
  // cannot overlap a handleMessage call there.
  stop();
  Listener* listener = listener_;
  on_qt_thread([listener] { delete listener; });
}

// Returns nothing on success, otherwise the first step that failed. The object is registered
// before the name, so a client that sees the name finds the object behind it.
std::optional<std::string> NotificationServer::start() {
  std::optional<std::string> failure;
  const QString name = QString::fromStdString(connection_name_);
  on_qt_thread([&] {
    auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    if (!bus.isConnected()) {
      failure = "no session bus";
    } else if (!bus.registerVirtualObject("/org/freedesktop/Notifications", listener_)) {
      failure = "cannot register the notification object";
    } else if (!bus.registerService("org.freedesktop.Notifications")) {
      failure = "cannot own org.freedesktop.Notifications";
    }
  });
  started_ = !failure;
  return failure;
}

void NotificationServer::stop() {
  // A test may have stopped the server already when the destructor calls this again. Recorded
  // calls survive a stop and a new start, so counts taken earlier stay comparable.
  if (!started_) return;
  started_ = false;
  const QString name = QString::fromStdString(connection_name_);
  on_qt_thread([&] {
    auto bus = QDBusConnection(name);
    bus.unregisterService("org.freedesktop.Notifications");
    bus.unregisterObject("/org/freedesktop/Notifications");
    QDBusConnection::disconnectFromBus(name);
  });
}

std::vector<std::pair<std::string, std::string>> NotificationServer::received() const {
  const std::lock_guard lock(listener_->mutex);
  return listener_->calls;
}

// --- the hotkey -----------------------------------------------------------------------------

void wait_for_capture(const Tovira& tovira, std::size_t states_before, double seconds) {
  // The recording state comes before the sound device opens, and the first opening in a process
  // can take seconds on a loaded machine: a release before the stream runs leaves no audio.
  wait_until([&] { return tovira.states().size() > states_before + 1 || tovira.capturing(); },
             seconds);
}

bool play_tone(double seconds) {
  char name[32];
  std::snprintf(name, sizeof name, "tone-%.2f.wav", seconds);
  static const fs::path tones = rig::scratch_dir("faults", "tones");
  const fs::path file = tones / name;
  if (!run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", file.string(), "synth",
            std::to_string(seconds), "sine", "300", "vol", "0.3"})
           .succeeded()) {
    return false;
  }
  return run({"paplay", "-d", "vmic_feed", file.string()}, 30).succeeded();
}

bool hold_hotkey(const Tovira& tovira, double extra_seconds, double seconds, bool silent) {
  // The player needs a moment before its sound reaches the microphone.
  constexpr double TONE_LEAD_SECONDS = 0.6;
  // Also the index of the first new state: with 3 states so far, states[3] must be RECORDING.
  const std::size_t before = tovira.states().size();
  press_hotkey();
  const bool recording = wait_until(
      [&] {
        const auto states = tovira.states();
        return states.size() > before && states[before] == RECORDING;
      },
      seconds);
  std::future<bool> tone;
  if (recording) {
    wait_for_capture(tovira, before, 20.0);
    if (!silent) {
      tone = std::async(std::launch::async,
                        [extra_seconds] { return play_tone(extra_seconds + TONE_LEAD_SECONDS); });
    }
    // By default the keys stay down for 0.4 + 0.6 = 1.0 s, as long as the tone lasts; a silent
    // hold takes just the 0.4 s.
    const double held = extra_seconds + (silent ? 0.0 : TONE_LEAD_SECONDS);
    std::this_thread::sleep_for(std::chrono::milliseconds(int(held * 1000)));
  }
  // Runs even when no recording started, or the keys would stay down for whatever follows.
  release_hotkey();
  // Played out before the next hold, which must not hear its tail.
  if (tone.valid() && !tone.get()) ADD_FAILURE() << "the tone could not be played";
  return recording;
}

bool dictate_successfully(const Tovira& tovira, const TextWindow& window,
                          const std::string& expected) {
  // Right after a finished sentence the program puts a space first (the spacing between
  // dictations); it says so in its log.
  const auto spacings = [&tovira] {
    const std::vector<std::string> lines = lines_of(tovira.log());
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.starts_with("[Spacing] "); });
  };
  const std::string earlier = window.text();
  // Only an increase counts, since the log still holds the spacing lines of earlier dictations.
  // With "One." in the window and one new line, "Two." must give "One. Two.".
  const auto spaced_before = spacings();
  const std::size_t before = tovira.states().size();
  if (!hold_hotkey(tovira)) {
    ADD_FAILURE() << "the hotkey started no recording; log:\n" << tovira.log();
    return false;
  }
  if (!tovira.wait_for_states(before, {RECORDING, PROCESSING, IDLE})) return false;
  const std::string wanted = earlier + (spacings() > spaced_before ? " " : "") + expected;
  // Waits for length, not for equality: wrong or surplus text is then caught by comparing the
  // settled text.
  wait_until([&] { return window.text().size() >= wanted.size(); }, 5.0);
  const std::string text = window.settled_text();
  if (text != wanted) {
    ADD_FAILURE() << "window shows: \"" << text << "\"\n  expected: \"" << wanted << "\"";
    return false;
  }
  return true;
}

}  // namespace tovira::faults
