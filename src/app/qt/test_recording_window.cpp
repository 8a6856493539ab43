/*
 * Shows the outcome of a test recording in two read-only fields, what was heard and what
 * refinement returned, each with its own Copy button. The constructor builds the widgets once, and
 * each call to show_result stores the result, refills them and brings the window forward. The Copy
 * buttons read the stored result at click time, not the widgets, then report in the label at the
 * bottom. Closing with the button only hides the window, so the same object serves the next
 * result.
 */
#include "app/qt/test_recording_window.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

namespace tovira {

namespace {

constexpr const char* TITLE = "Tovira \u2014 Test Recording";

// Passes the length explicitly, so a text with an embedded null byte is not cut short there.
QString q(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A titled read-only text with its Copy button below, on the right.
QGroupBox* text_group(const char* title, QPlainTextEdit*& text, QPushButton*& button) {
  // The inner widgets start without a parent; adding the group to the window's layout later gives
  // them all an owner. The two reference parameters hand the field and button back to the caller.
  auto* group = new QGroupBox(title);
  auto* column = new QVBoxLayout(group);
  text = new QPlainTextEdit;
  text->setReadOnly(true);
  text->setMinimumHeight(80);
  column->addWidget(text);
  auto* row = new QHBoxLayout;
  row->addStretch();
  button = new QPushButton("Copy");
  row->addWidget(button);
  column->addLayout(row);
  return group;
}

}  // namespace

TestRecordingWindow::TestRecordingWindow(Options options) : options_(std::move(options)) {
  setWindowTitle(TITLE);
  // A dialog, so that tiling compositors float it.
  setWindowFlag(Qt::Dialog);
  resize(480, 360);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text_group("Heard", raw_text, copy_raw));
  layout->addWidget(text_group("Refined", refined_text, copy_refined));
  outcome = new QLabel;
  outcome->setWordWrap(true);
  layout->addWidget(outcome);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, this, &QWidget::hide);
  connect(copy_raw, &QPushButton::clicked, this, [this] { copy(result_.raw, "heard"); });
  connect(copy_refined, &QPushButton::clicked, this, [this] {
    if (result_.refined) {
      copy(*result_.refined, "refined");
    }
  });
}

void TestRecordingWindow::show_result(const TestRecordingResult& result) {
  // Stored as a copy because the Copy buttons need it long after this call has returned.
  result_ = result;
  raw_text->setPlainText(q(result.raw));
  copy_raw->setEnabled(!result.raw.empty());
  // The reason stands in the field's place, never as text to be copied.
  refined_text->setPlainText(result.refined ? q(*result.refined) : QString());
  // Qt shows a placeholder only while the field is empty, so the reason disappears by itself when
  // there is refined text.
  refined_text->setPlaceholderText(q(result.unrefined_because));
  copy_refined->setEnabled(result.refined && !result.refined->empty());
  outcome->clear();
  show();
  raise();
  activateWindow();
}

void TestRecordingWindow::copy(const std::string& text, const char* what) const {
  // Without a copy callback the short circuit gives false, and the user sees the failure message.
  const bool copied = options_.copy && options_.copy(text);
  outcome->setText(copied ? QString("The %1 text is on the clipboard.").arg(what)
                          : QString("The %1 text could not be put on the clipboard.").arg(what));
}

}  // namespace tovira
