// The notification's button through org.freedesktop.Notifications, against a server of the
// test's own on the rig's session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/qt/ui_thread.h"
#include "paste/linux/dbus_notifier.h"
#include "rig.h"

namespace tovira {
namespace {

using rig::wait_until;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* PATH = "/org/freedesktop/Notifications";
// Serves twice: as the interface of the signals and as the bus name the server owns.
constexpr const char* INTERFACE = "org.freedesktop.Notifications";

// Answers GetCapabilities with its list (none: not at all) and Notify with a fresh id, keeping
// each Notify's body and actions.
class ServerObject : public QDBusVirtualObject {
 public:
  explicit ServerObject(std::optional<QStringList> capabilities)
      : capabilities_(std::move(capabilities)) {}

  // Returning false makes Qt answer the caller with a D-Bus error. That is how a server without
  // GetCapabilities is played: with no list the first test is passed over and the call is refused
  // by the second.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == "GetCapabilities" && capabilities_) {
      connection.send(message.createReply(QVariant::fromValue(*capabilities_)));
      return true;
    }
    // Notify takes eight arguments; index 4 is the body and index 5 the actions, a flat list in
    // which each key is followed by its label.
    if (message.member() != "Notify" || message.arguments().size() != 8) return false;
    std::uint32_t id = 0;
    {
      // Calls are handled on the application's thread while the test reads the lists from its own,
      // so both sides take this lock. The reply is sent after it is released.
      const std::lock_guard lock(mutex);
      id = next_id++;
      bodies.push_back(message.arguments()[4].toString().toStdString());
      actions.push_back(message.arguments()[5].toStringList());
    }
    connection.send(message.createReply(QVariant::fromValue(id)));
    return true;
  }
  QString introspect(const QString& /*path*/) const override { return {}; }

  std::mutex mutex;
  // The first two notifications get the ids 7 and 8, which the button test names literally in its
  // signals.
  std::uint32_t next_id = 7;
  std::vector<std::string> bodies;
  std::vector<QStringList> actions;

 private:
  std::optional<QStringList> capabilities_;
};

// Owns the notification service's name on a connection of its own while it lives.
class NotificationServer {
 public:
  explicit NotificationServer(std::optional<QStringList> capabilities)
      : object_(std::move(capabilities)) {
    // Moved before it is registered, since a QObject can be pushed to another thread only from the
    // one it lives in.
    object_.moveToThread(QCoreApplication::instance()->thread());
    // A constructor cannot use ASSERT, so a failure on the UI thread is stored and each test
    // checks failure() before going on.
    failure_ = run_on_ui_thread(
        [this]() -> std::optional<std::string> {
          auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, NAME);
          if (!bus.registerVirtualObject(PATH, &object_)) return "cannot register the object";
          // The name is claimed last, so a caller that sees the service also finds its object.
          if (!bus.registerService(INTERFACE)) return "cannot own the name";
          return std::nullopt;
        },
        10.0);
  }
  // Undoes the registration in reverse while object_ is still alive; members are destroyed only
  // after this body. Giving up the name and the connection lets the next server in a loop claim
  // both again.
  ~NotificationServer() {
    run_on_ui_thread(
        []() -> std::optional<std::string> {
          auto bus = QDBusConnection(NAME);
          bus.unregisterService(INTERFACE);
          bus.unregisterObject(PATH);
          QDBusConnection::disconnectFromBus(NAME);
          return std::nullopt;
        },
        10.0);
  }
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
  // The signal as the server sends it, about notification `id`.
  void signal(const char* name, std::uint32_t id, const QVariant& second) {
    QDBusMessage message = QDBusMessage::createSignal(PATH, INTERFACE, name);
    message.setArguments({QVariant::fromValue(id), second});
    // Looks up the connection already opened under NAME; it does not open another.
    QDBusConnection(NAME).send(message);
  }
  ServerObject& object() { return object_; }

 private:
  static constexpr const char* NAME = "tovira-test-notice-buttons";
  ServerObject object_;
  std::optional<std::string> failure_;
};

// A button that counts its presses and notes whether they came on the application's thread.
struct CountingButton {
  std::atomic<int> presses{0};
  std::atomic<bool> off_thread{false};
  NoticeAction action(const std::string& label) {
    // The second text is the one to show, in place of the message, where no button can be drawn.
    return {label, "Key refused.\nChoose \"Settings\" in the menu.", [this] {
              if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
                off_thread = true;
              }
              // Raised after off_thread is set, so a test that has seen the press can trust the
              // note about its thread.
              ++presses;
            }};
  }
};

// Lets signals already sent reach the notifier.
void let_signals_arrive() {
  run_on_ui_thread([]() -> std::optional<std::string> { return std::nullopt; }, 10.0);
  QThread::msleep(200);
  run_on_ui_thread([]() -> std::optional<std::string> { return std::nullopt; }, 10.0);
}

TEST(NoticeButton, AServerWithActionsDrawsTheButtonAndItsPressRunsItOnceOnTheUiThread) {
  rig::require_rig({});
  NotificationServer server(QStringList{"body", "actions"});
  ASSERT_EQ(server.failure(), std::nullopt);
  DbusNotifier notifier;
  CountingButton pressed;
  CountingButton closed;

  ASSERT_TRUE(notifier.notify_with_action("Voice to Text", "Key refused.",
                                          pressed.action("Open Settings")));
  ASSERT_TRUE(
      notifier.notify_with_action("Voice to Text", "Key refused.", closed.action("Open Settings")));
  {
    const std::lock_guard lock(server.object().mutex);
    // The button stands in for the words.
    EXPECT_THAT(server.object().bodies, ElementsAre("Key refused.", "Key refused."));
    ASSERT_EQ(server.object().actions.size(), 2u);
    ASSERT_EQ(server.object().actions[0].size(), 2);
    EXPECT_EQ(server.object().actions[0][1].toStdString(), "Open Settings");
  }
  // The key is the notifier's own choice, so it is taken from the recorded Notify call and not
  // assumed.
  const QString key = [&] {
    const std::lock_guard lock(server.object().mutex);
    return server.object().actions[0][0];
  }();

  // Another notification's id, another button's key, and a closed notification run nothing.
  server.signal("ActionInvoked", 99, key);
  server.signal("ActionInvoked", 8, QString("default"));
  server.signal("NotificationClosed", 8, QVariant::fromValue(2U));
  server.signal("ActionInvoked", 8, key);
  server.signal("ActionInvoked", 7, key);
  EXPECT_TRUE(wait_until([&] { return pressed.presses > 0; }));
  server.signal("ActionInvoked", 7, key);  // pressed once, then forgotten
  let_signals_arrive();
  EXPECT_EQ(pressed.presses, 1);
  EXPECT_FALSE(pressed.off_thread);
  EXPECT_EQ(closed.presses, 0);
}

TEST(NoticeButton, WithoutActionsTheWordsShowInsteadAndNoButtonIsOffered) {
  rig::require_rig({});
  // The second server refuses GetCapabilities altogether; the notifier must take that as having no
  // actions and still show the notice.
  const std::optional<QStringList> servers[] = {QStringList{"body"}, std::nullopt};
  for (const auto& capabilities : servers) {
    SCOPED_TRACE(capabilities ? "no actions listed" : "no GetCapabilities");
    NotificationServer server(capabilities);
    ASSERT_EQ(server.failure(), std::nullopt);
    DbusNotifier notifier;
    CountingButton button;
    ASSERT_TRUE(notifier.notify_with_action("Voice to Text", "Key refused.",
                                            button.action("Open Settings")));
    // Declared last in the loop body, so it is released before the server that owns the mutex is
    // destroyed.
    const std::lock_guard lock(server.object().mutex);
    EXPECT_THAT(server.object().bodies,
                ElementsAre("Key refused.\nChoose \"Settings\" in the menu."));
    ASSERT_EQ(server.object().actions.size(), 1u);
    EXPECT_THAT(server.object().actions[0], IsEmpty());
  }
}

}  // namespace
}  // namespace tovira
