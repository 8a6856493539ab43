#include "paste/qt/qt_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <chrono>
#include <memory>

#include "common/qt/ui_thread.h"

namespace tovira {
namespace {

constexpr double WRITE_TIMEOUT = 3.0;
// Reading may wait for another program to hand the text over (Qt allows it 5 seconds).
constexpr double READ_TIMEOUT = 6.0;
// Reading every type: no new type is asked for after this long, and one asked for just before
// may take Qt's 5 seconds.
constexpr auto READ_ALL_BUDGET = std::chrono::seconds(3);
constexpr double READ_ALL_TIMEOUT = 10.0;

QClipboard* gui_clipboard() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
    return nullptr;
  }
  return QGuiApplication::clipboard();
}

}  // namespace

QtClipboard::QtClipboard() {
  watch_event_loop_end();
  QClipboard* clipboard = gui_clipboard();
  if (clipboard == nullptr || QGuiApplication::platformName() != QLatin1String("xcb")) {
    return;
  }
  changes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  copied_ = std::make_shared<Copied>();
  QObject::connect(clipboard, &QClipboard::changed, clipboard,
                   [changes = changes_, copied = copied_, clipboard](QClipboard::Mode mode) {
                     if (mode != QClipboard::Clipboard) {
                       return;
                     }
                     changes->fetch_add(1);
                     // Read now: the copy leaves the clipboard when its program exits.
                     if (clipboard->ownsClipboard()) {
                       return;
                     }
                     const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
                     if (data != nullptr && data->hasText()) {
                       const std::lock_guard lock(copied->lock);
                       copied->text = data->text().toStdString();
                     }
                   });
}

std::optional<std::string> QtClipboard::last_copied() const {
  if (!copied_) {
    return std::nullopt;
  }
  const std::lock_guard lock(copied_->lock);
  return copied_->text;
}

std::optional<std::uint64_t> QtClipboard::revision() const {
  if (!changes_) {
    return std::nullopt;
  }
  return changes_->load();
}

ClipboardHolder QtClipboard::holder() {
  if (!changes_) {
    return ClipboardHolder::Unknown;
  }
  auto owns = std::make_shared<bool>(false);
  const auto failure = run_on_ui_thread(
      [owns]() -> std::optional<std::string> {
        QClipboard* clipboard = gui_clipboard();
        if (clipboard == nullptr) {
          return "no graphical application";
        }
        *owns = clipboard->ownsClipboard();
        return std::nullopt;
      },
      WRITE_TIMEOUT);
  if (failure) {
    return ClipboardHolder::Unknown;
  }
  return *owns ? ClipboardHolder::Us : ClipboardHolder::Another;
}

Attempt QtClipboard::write(const std::string& text) {
  ClipboardContents contents;
  contents.text = text;
  return write_all(contents);
}

Attempt QtClipboard::write_all(const ClipboardContents& contents) {
  // Built here, handed over on the UI thread: Qt takes the mime data over there.
  auto values = std::make_shared<std::vector<std::pair<QString, QByteArray>>>();
  std::optional<QString> text;
  if (contents.text) {
    text = QString::fromUtf8(contents.text->data(), static_cast<qsizetype>(contents.text->size()));
  }
  for (const ClipboardItem& item : contents.others) {
    values->emplace_back(QString::fromStdString(item.type),
                         QByteArray(item.bytes.data(), static_cast<qsizetype>(item.bytes.size())));
  }
  // Only a lost ownership race can go the other way next time; the rest (no application, a UI
  // thread that did not answer within the limit) stays as it is.
  auto owner_missing = std::make_shared<bool>(false);
  const auto failure = run_on_ui_thread(
      [text, values, owner_missing]() -> std::optional<std::string> {
        QClipboard* clipboard = gui_clipboard();
        if (clipboard == nullptr) {
          return "no graphical application";
        }
        auto data = std::make_unique<QMimeData>();
        for (const auto& [type, bytes] : *values) {
          data->setData(type, bytes);
        }
        // After the others: Qt offers the text under the display server's names for it too.
        if (text) {
          data->setText(*text);
        }
        clipboard->setMimeData(data.release(), QClipboard::Clipboard);
        // On X11 the text is only on the clipboard while this program owns it.
        if (clipboard->supportsSelection() && !clipboard->ownsClipboard()) {
          *owner_missing = true;
          return "could not take ownership of the clipboard";
        }
        return std::nullopt;
      },
      WRITE_TIMEOUT);
  if (!failure) {
    return Attempt::succeeded();
  }
  return *owner_missing ? Attempt::worth_retrying(*failure) : Attempt::failed(*failure);
}

ClipboardText QtClipboard::read() {
  auto result = std::make_shared<ClipboardText>();
  auto failure = run_on_ui_thread(
      [result]() -> std::optional<std::string> {
        QClipboard* clipboard = gui_clipboard();
        if (clipboard == nullptr) {
          return "no graphical application";
        }
        const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
        if (data != nullptr && data->hasText()) {
          result->text = data->text().toStdString();
        }
        return std::nullopt;
      },
      READ_TIMEOUT);
  if (failure) {
    return ClipboardText{std::nullopt, failure};
  }
  return *result;
}

ClipboardContents QtClipboard::read_all(std::size_t bound) {
  auto result = std::make_shared<ClipboardContents>();
  const auto failure = run_on_ui_thread(
      [result, bound]() -> std::optional<std::string> {
        QClipboard* clipboard = gui_clipboard();
        if (clipboard == nullptr) {
          return "no graphical application";
        }
        const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
        if (data == nullptr) {
          return std::nullopt;
        }
        if (data->hasText()) {
          result->text = data->text().toStdString();
        }
        const auto started = std::chrono::steady_clock::now();
        for (const QString& format : data->formats()) {
          std::string type = format.toStdString();
          if (!is_kept_as_own_type(type)) {
            continue;
          }
          // Qt reads a type whole: nothing is asked for once there is no room or no time left.
          if (room_left(*result, bound) == 0 ||
              std::chrono::steady_clock::now() - started > READ_ALL_BUDGET) {
            keep_within_bound(*result, std::move(type), std::nullopt, bound);
            continue;
          }
          const QByteArray bytes = data->data(format);
          keep_within_bound(*result, std::move(type),
                            std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                            bound);
        }
        return std::nullopt;
      },
      READ_ALL_TIMEOUT);
  if (failure) {
    ClipboardContents failed;
    failed.error = failure;
    return failed;
  }
  return *result;
}

std::optional<std::string> QtClipboard::copy_to_selection() {
  return run_on_ui_thread(
      []() -> std::optional<std::string> {
        QClipboard* clipboard = gui_clipboard();
        if (clipboard == nullptr) {
          return "no graphical application";
        }
        if (!clipboard->supportsSelection()) {
          return "no primary selection on this platform";
        }
        clipboard->setText(clipboard->text(QClipboard::Clipboard), QClipboard::Selection);
        if (!clipboard->ownsSelection()) {
          return "could not take ownership of the primary selection";
        }
        return std::nullopt;
      },
      WRITE_TIMEOUT);
}

}  // namespace tovira
