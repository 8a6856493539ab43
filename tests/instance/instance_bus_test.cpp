// The instance's face on the session bus: the service and the client, under a name of the test's
// own so that a running Tovira is never disturbed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "instance/instance.h"
#include "log_capture.h"

namespace tovira::instance {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Qt allows one application object per process and keeps referring to argc and argv for as long as
// it lives. All of them are therefore static, built on the first call and shared by every test
// here.
QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "instance_bus_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// The service under test lives on the test's thread and can answer only while that thread
// processes events. Clients therefore block on a second thread, and send() and call() keep the
// events moving until the answer is in.
class InstanceBus : public ::testing::Test {
 protected:
  // The application must exist before the session bus is used. A failed assertion in SetUp keeps
  // the test body from running, so a missing bus gives one clear message.
  void SetUp() override {
    application();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected())
        << "no session bus (run the tests under scripts/with-rig)";
  }

  // Sends from a connection of its own, on another thread, while this thread serves the bus
  // and runs the hooks.
  SendResult send(Command command) {
    // The explicit async policy matters: a deferred task would never report ready, and the loop
    // below would spin for ever.
    auto sent = std::async(std::launch::async, [this, command] {
      return send_command(command, name,
                          QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                        QStringLiteral("instance-test-client")));
    });
    // Waiting on the future alone would deadlock the exchange, since the service's answer depends
    // on events handled here. The 5 ms wait keeps the loop from spinning at full speed.
    while (sent.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      QCoreApplication::processEvents();
    }
    // The hook was queued before the answer went out.
    for (int i = 0; i < 20; ++i)
      QCoreApplication::processEvents();
    // By now the hooks have run too, so a test may look at its counters as soon as this returns.
    return sent.get();
  }

  // A call as another program makes it, from a connection of its own.
  static QDBusMessage call(const QDBusMessage& message) {
    auto answered = std::async(std::launch::async, [message] {
      auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                               QStringLiteral("instance-test-other"));
      // After 5000 ms without a reply this returns an error message, which ends the waiting loop
      // and shows up as a failed expectation instead of a hang.
      return bus.call(message, QDBus::Block, 5000);
    });
    while (answered.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      QCoreApplication::processEvents();
    }
    for (int i = 0; i < 20; ++i)
      QCoreApplication::processEvents();
    return answered.get();
  }
  QDBusMessage method(const char* interface, const char* member) const {
    return QDBusMessage::createMethodCall(name, QLatin1String(OBJECT_PATH),
                                          QLatin1String(interface), QLatin1String(member));
  }

  // The process id keeps test programs running side by side apart. Tests within one process share
  // the name, so each must give it up before the next can claim it.
  const QString name = QStringLiteral("io.tovira.Test.Instance%1").arg(getpid());
};

TEST_F(InstanceBus, ACallBringingArgumentsIsRefusedAndEachCallSaysWhereItCameFrom) {
  LogCapture log;
  InstanceService service(name);
  ASSERT_EQ(service.claim(), InstanceService::Claim::Owned);
  int toggles = 0;
  Hooks hooks;
  hooks.toggle = [&toggles] { ++toggles; };
  service.set_hooks(hooks);

  // A string and a number are both tried, since the refusal must not depend on the argument's
  // type.
  for (const QVariant& argument : {QVariant(QStringLiteral("on")), QVariant(7)}) {
    QDBusMessage with_argument = method(INTERFACE, "Toggle");
    with_argument << argument;
    // A handmade message is needed here because send() can carry nothing but a command.
    const QDBusMessage refused = call(with_argument);
    EXPECT_EQ(refused.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(refused.errorName(), QDBusError::errorString(QDBusError::InvalidArgs));
    EXPECT_THAT(refused.errorMessage().toStdString(), HasSubstr("Toggle takes no arguments"));
  }
  // call() has already run the queued events, so a hook queued by mistake would have been counted.
  EXPECT_EQ(toggles, 0);
  EXPECT_THAT(log.starting("[Instance] Refused --toggle over the session bus from :"), SizeIs(2));

  // One toggle comes as a plain bus call and one through the client. Both run the hook, hence two,
  // but the log must tell them apart: unique bus names begin with a colon, while the client's call
  // is logged as the command line.
  EXPECT_EQ(call(method(INTERFACE, "Toggle")).type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(send(Command::Toggle).status, SendResult::Status::Done);
  EXPECT_EQ(toggles, 2);
  EXPECT_THAT(log.starting("[Instance] --toggle"),
              ElementsAre(StartsWith("[Instance] --toggle over the session bus from :"),
                          "[Instance] --toggle from the command line"));
}

TEST_F(InstanceBus, AnotherProgramOwningTheNameIsNotTovira) {
  // Holds the name and serves nothing, as an unrelated program would.
  auto other = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                             QStringLiteral("instance-test-squatter"));
  ASSERT_TRUE(other.registerService(name));
  InstanceService service(name);
  EXPECT_EQ(service.claim(), InstanceService::Claim::Taken);

  const SendResult result = send(Command::Settings);
  EXPECT_EQ(result.status, SendResult::Status::NotTovira);
  // The name's holder is a second connection of this very process, so the process number in the
  // message is our own.
  EXPECT_THAT(result.message,
              HasSubstr(name.toStdString() + " (process " + std::to_string(getpid()) +
                        ") on the session bus is not "
                        "Tovira"));
  // The name is given up explicitly because `other` still refers to the connection, which stays
  // open until the last reference is gone. A name left held would make later claims fail.
  other.unregisterService(name);
  QDBusConnection::disconnectFromBus(QStringLiteral("instance-test-squatter"));
}

TEST_F(InstanceBus, EachCommandReachesItsOwnHookInTheOrderSent) {
  InstanceService service(name);
  ASSERT_EQ(service.claim(), InstanceService::Claim::Owned);
  std::vector<std::string> ran;
  auto record = [&ran](const char* what) { return [&ran, what] { ran.emplace_back(what); }; };
  // The hooks are filled by position, so this order must follow the fields of Hooks. A swapped
  // pair would show as a wrong word in the list below.
  service.set_hooks({record("toggle"), record("press"), record("release"), record("cancel"),
                     record("settings"), record("paste-last"), record("retry-last"),
                     record("quit")});
  // The commands are sent in another order than the hooks are listed, and Press comes twice to
  // show that a hook stays in place after it has run.
  for (Command command :
       {Command::Press, Command::Release, Command::Toggle, Command::Cancel, Command::Settings,
        Command::PasteLast, Command::RetryLast, Command::Quit, Command::Press}) {
    const SendResult result = send(command);
    EXPECT_EQ(result.status, SendResult::Status::Done) << result.message;
  }
  EXPECT_THAT(ran, ElementsAre("press", "release", "toggle", "cancel", "settings", "paste-last",
                               "retry-last", "quit", "press"));
}

TEST_F(InstanceBus, CommandsWithoutAHookSayTheyAreNotAvailable) {
  InstanceService service(name);
  ASSERT_EQ(service.claim(), InstanceService::Claim::Owned);
  // Before the program has wired its hooks, everything waits for the start.
  SendResult early = send(Command::Toggle);
  EXPECT_EQ(early.status, SendResult::Status::Refused);
  EXPECT_THAT(early.message, HasSubstr("still starting"));

  int quits = 0;
  Hooks hooks;
  hooks.quit = [&quits] { ++quits; };
  // Setting hooks ends the starting phase even though only one is filled: commands with an empty
  // hook are still refused, now by name, while quit works.
  service.set_hooks(hooks);
  for (Command command : {Command::Settings, Command::PasteLast, Command::RetryLast}) {
    const SendResult result = send(command);
    EXPECT_EQ(result.status, SendResult::Status::Refused);
    EXPECT_THAT(result.message, HasSubstr(std::string(info(command).flag) + " is not available"));
  }
  EXPECT_EQ(send(Command::Quit).status, SendResult::Status::Done);
  EXPECT_EQ(quits, 1);
}

TEST_F(InstanceBus, NoOwnerMeansNotRunning) {
  SendResult none = send(Command::Quit);
  EXPECT_EQ(none.status, SendResult::Status::NotRunning);
  EXPECT_EQ(none.message, "Tovira is not running");

  {
    InstanceService service(name);
    ASSERT_EQ(service.claim(), InstanceService::Claim::Owned);
    // With the name owned but no hook filled, a command is refused. That differs from not running,
    // which is the answer once the name has no owner.
    service.set_hooks({});
    EXPECT_EQ(send(Command::Press).status, SendResult::Status::Refused);
    // Releasing frees the name while the object still exists; the block's end then destroys a
    // service that has already let go.
    service.release();
    EXPECT_EQ(send(Command::Press).status, SendResult::Status::NotRunning);
  }
  // Gone with the service, and free for the next one.
  EXPECT_EQ(send(Command::Press).status, SendResult::Status::NotRunning);
  InstanceService next(name);
  EXPECT_EQ(next.claim(), InstanceService::Claim::Owned);
}

}  // namespace
}  // namespace tovira::instance
