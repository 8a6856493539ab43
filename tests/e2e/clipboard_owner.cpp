// A program that has copied something of several types, as a browser, an image viewer or a file
// manager does, for the clipboard tests.
//
//   tovira-clipboard-owner [--lifetime SECONDS] TYPE=FILE...
//
// Offers each FILE's bytes as TYPE on the clipboard, says "owned" on standard output once it owns
// it, and ends when another program takes the clipboard (as xclip -quiet does) or after the
// lifetime (default 120 s), so a test that dies leaves nothing behind for long.
#include <QClipboard>
#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>
#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
  const QGuiApplication app(argc, argv);
  QCommandLineParser parser;
  const QCommandLineOption lifetime("lifetime", "Seconds until the program ends.", "s", "120");
  parser.addOption(lifetime);
  parser.addPositionalArgument("TYPE=FILE", "A type to offer and the file holding its bytes.");
  parser.process(app);

  auto data = std::make_unique<QMimeData>();
  for (const QString& pair : parser.positionalArguments()) {
    const qsizetype split = pair.indexOf('=');
    QFile file(pair.mid(split + 1));
    if (split <= 0 || !file.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "tovira-clipboard-owner: cannot offer %s\n", qPrintable(pair));
      return 2;
    }
    data->setData(pair.left(split), file.readAll());
  }
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setMimeData(data.release(), QClipboard::Clipboard);
  if (!clipboard->ownsClipboard()) {
    std::fprintf(stderr, "tovira-clipboard-owner: could not take the clipboard\n");
    return 1;
  }
  std::printf("owned\n");
  std::fflush(stdout);
  QObject::connect(clipboard, &QClipboard::changed, &app, [clipboard](QClipboard::Mode mode) {
    if (mode == QClipboard::Clipboard && !clipboard->ownsClipboard()) QCoreApplication::quit();
  });
  QTimer::singleShot(parser.value(lifetime).toInt() * 1000, &app, &QCoreApplication::quit);
  return QCoreApplication::exec();
}
