// A focused one-line text field for the hotkey tests: whatever lands in it is written to a file,
// so a test can tell whether holding the hotkey typed anything into the application in front.
//   hotkey_text_window TEXT_FILE READY_FILE STOP_FILE
// READY_FILE appears once the field has the keyboard focus; the window closes when STOP_FILE
// appears (or after a minute at the latest).
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QSaveFile>
#include <QTimer>

namespace {

void write_file(const QString& path, const QString& text) {
  QSaveFile file(path);
  if (file.open(QIODevice::WriteOnly)) {
    file.write(text.toUtf8());
    file.commit();
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = QApplication::arguments();
  if (args.size() != 4) return 2;
  const QString text_file = args[1];
  const QString ready_file = args[2];
  const QString stop_file = args[3];

  QLineEdit field;
  field.setWindowTitle("hotkey text window");
  field.resize(400, 40);
  write_file(text_file, "");
  QObject::connect(&field, &QLineEdit::textChanged,
                   [&](const QString& text) { write_file(text_file, text); });
  field.show();
  field.raise();
  field.activateWindow();
  field.setFocus();

  bool ready = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!ready && field.isActiveWindow() && field.hasFocus()) {
      ready = true;
      write_file(ready_file, "ready");
    }
    if (QFile::exists(stop_file)) app.quit();
  });
  poll.start(20);
  QTimer::singleShot(60000, &app, &QApplication::quit);
  return QApplication::exec();
}
