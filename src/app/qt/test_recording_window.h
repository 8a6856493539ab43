#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "app/services.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tovira {

// What a test recording heard and what refinement made of it, side by side, each with a Copy
// button that puts that text alone on the clipboard. UI thread.
class TestRecordingWindow : public QWidget, public TestRecordingUi {
 public:
  struct Options {
    // Puts the text on the clipboard; false when it could not.
    std::function<bool(const std::string& text)> copy;
  };

  explicit TestRecordingWindow(Options options);

  void show_result(const TestRecordingResult& result) override;

  // For tests.
  QPlainTextEdit* raw_text = nullptr;
  QPlainTextEdit* refined_text = nullptr;
  QPushButton* copy_raw = nullptr;
  QPushButton* copy_refined = nullptr;
  QLabel* outcome = nullptr;  // what the last Copy did

 private:
  void copy(const std::string& text, const char* what) const;

  Options options_;
  TestRecordingResult result_;
};

}  // namespace tovira
