// A focused text field in a window of its own, for tests that paste into another program.
//
//   tovira-text-window --output FILE [--ready FILE] [--title TITLE] [--lifetime SECONDS]
//                      [--app-id ID]
//
// Every change of the text is written to FILE (replaced atomically). Once the window is shown,
// "WINDOW_ID PID" goes to standard output and to the ready file. The program ends by itself after
// the lifetime (default 120 s), so a test that dies leaves nothing behind for long.
#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QPlainTextEdit>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

namespace {

// Readers never see a half-written file; no fsync, so the report costs next to nothing.
bool write_atomically(const QString& path, const QByteArray& bytes) {
  const QString temporary = path + ".part";
  QFile file(temporary);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  const bool written = file.write(bytes) == bytes.size();
  file.close();
  return written && std::rename(QFile::encodeName(temporary).constData(),
                                QFile::encodeName(path).constData()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCommandLineParser parser;
  const QCommandLineOption output({"o", "output"}, "File that receives the text.", "file");
  const QCommandLineOption ready("ready", "File that receives the window id once shown.", "file");
  const QCommandLineOption title("title", "Window title.", "title", "tovira-text-window");
  const QCommandLineOption lifetime("lifetime", "Seconds until the program ends.", "s", "120");
  // On Wayland the compositor knows the window by this name (sway's app_id).
  const QCommandLineOption app_id("app-id", "Application id on Wayland.", "id");
  parser.addOptions({output, ready, title, lifetime, app_id});
  parser.addHelpOption();
  parser.process(app);
  if (!parser.isSet(output)) {
    std::fprintf(stderr, "tovira-text-window: --output FILE is required\n");
    return 2;
  }
  if (parser.isSet(app_id)) QGuiApplication::setDesktopFileName(parser.value(app_id));
  const QString output_path = parser.value(output);
  write_atomically(output_path, {});

  QPlainTextEdit edit;
  edit.setWindowTitle(parser.value(title));
  edit.resize(480, 240);
  QObject::connect(&edit, &QPlainTextEdit::textChanged, &edit, [&edit, output_path] {
    write_atomically(output_path, edit.toPlainText().toUtf8());
  });
  edit.show();
  edit.activateWindow();
  edit.setFocus();

  QTimer::singleShot(0, &edit, [&edit, &parser, &ready] {
    const QByteArray line = QByteArray::number(static_cast<qulonglong>(edit.winId())) + " " +
                            QByteArray::number(static_cast<qlonglong>(getpid())) + "\n";
    std::fputs(line.constData(), stdout);
    std::fflush(stdout);
    if (parser.isSet(ready)) write_atomically(parser.value(ready), line);
  });
  QTimer::singleShot(static_cast<int>(parser.value(lifetime).toDouble() * 1000), &app,
                     &QApplication::quit);
  return QApplication::exec();
}
