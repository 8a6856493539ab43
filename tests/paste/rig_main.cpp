// Runs the tests on a worker thread while the QApplication's event loop runs on the main thread:
// the clipboard belongs to this process, and its event loop must keep serving the text to the
// program that pastes it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMetaObject>
#include <memory>
#include <thread>

#include "common/queued_call.h"
#include "platform/platform.h"
#include "rig_desktop.h"

namespace {

std::unique_ptr<tovira::DesktopActions>
    desktop;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
std::shared_ptr<tovira::Clipboard>
    clipboard;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace

tovira::DesktopActions& tovira::test::rig_desktop() {
  return *desktop;
}

tovira::Clipboard& tovira::test::rig_clipboard() {
  return *clipboard;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();  // test discovery needs no desktop

  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const auto platform = tovira::choose_platform().backends;
  clipboard = platform.clipboard;
  desktop = std::make_unique<tovira::DesktopActions>(
      tovira::DesktopParts{platform.clipboard, platform.keystrokes, platform.notifier,
                           platform.front_app, platform.sound_commands});
  int result = 1;
  std::thread tests([&result, &app] {
    result = RUN_ALL_TESTS();
    QMetaObject::invokeMethod(&app, tovira::QueuedCall([] { QApplication::quit(); }),
                              Qt::QueuedConnection);
  });
  QApplication::exec();
  tests.join();
  return result;
}
