// The tests run on a worker thread while a Qt event loop on the main thread serves the test's own
// D-Bus objects (the notification server).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <thread>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();  // discovery needs no rig

  QCoreApplication app(argc, argv);
  int result = 1;
  std::thread tests([&result, &app] {
    result = RUN_ALL_TESTS();
    QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
  });
  QCoreApplication::exec();
  tests.join();
  return result;
}
