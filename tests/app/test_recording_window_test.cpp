// The test recording's result window on the headless desktop: both texts shown, each Copy puts
// its text alone on the clipboard, and a text that is not there cannot be copied.
#include "app/qt/test_recording_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tovira {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TestRecordingWindowOnTheRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/with-rig";
    static int argc = 1;
    static char name[] = "test_recording_window_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: destroying it at exit crashes on the headless desktop.
    static auto* application = new QApplication(argc, argv);
    (void)application;
    QApplication::setQuitOnLastWindowClosed(false);
  }

  TestRecordingWindow::Options options() {
    return {[this](const std::string& text) {
      copied.push_back(text);
      return copy_works;
    }};
  }

  std::vector<std::string> copied;
  bool copy_works = true;
};

TEST_F(TestRecordingWindowOnTheRig, ShowsBothTextsAndEachCopyCopiesOnlyItsText) {
  TestRecordingWindow window(options());
  window.show_result({"hello world", "Hello, world.", ""});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.raw_text->toPlainText().toStdString(), "hello world");
  EXPECT_EQ(window.refined_text->toPlainText().toStdString(), "Hello, world.");

  QTest::mouseClick(window.copy_raw, Qt::LeftButton);
  EXPECT_THAT(copied, ElementsAre("hello world"));
  EXPECT_EQ(window.outcome->text().toStdString(), "The heard text is on the clipboard.");
  QTest::mouseClick(window.copy_refined, Qt::LeftButton);
  EXPECT_THAT(copied, ElementsAre("hello world", "Hello, world."));

  // A copy that failed says so.
  copy_works = false;
  QTest::mouseClick(window.copy_raw, Qt::LeftButton);
  EXPECT_EQ(window.outcome->text().toStdString(),
            "The heard text could not be put on the clipboard.");

  // The next test's result replaces the last one, and its outcome line starts empty.
  window.show_result({"second take", "Second take.", ""});
  EXPECT_EQ(window.raw_text->toPlainText().toStdString(), "second take");
  EXPECT_TRUE(window.outcome->text().isEmpty());
}

TEST_F(TestRecordingWindowOnTheRig, AMissingTextShowsWhyAndCannotBeCopied) {
  const struct {
    const char* name;
    TestRecordingResult result;
    bool raw_copyable, refined_copyable;
    std::string placeholder;
  } cases[] = {
      {"refinement off",
       {"hello world", std::nullopt, "Refinement is off"},
       true,
       false,
       "Refinement is off"},
      {"refinement failed",
       {"hello world", std::nullopt, "Refinement failed: down"},
       true,
       false,
       "Refinement failed: down"},
      {"nothing heard", {"", std::string(), ""}, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copied.clear();
    TestRecordingWindow window(options());
    window.show_result(c.result);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.copy_raw->isEnabled(), c.raw_copyable);
    EXPECT_EQ(window.copy_refined->isEnabled(), c.refined_copyable);
    // The reason is no text of the field's, so it is never copied as one.
    EXPECT_TRUE(window.refined_text->toPlainText().isEmpty());
    EXPECT_EQ(window.refined_text->placeholderText().toStdString(), c.placeholder);
    QTest::mouseClick(window.copy_refined, Qt::LeftButton);
    EXPECT_THAT(copied, IsEmpty());
  }
}

}  // namespace
}  // namespace tovira
