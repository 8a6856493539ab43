#include "app/qt/qt_shell.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QGridLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QSpacerItem>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <cmath>

#include "app/app_state.h"
#include "app/qt/glyph_icon.h"
#include "common/log.h"

namespace tovira {

namespace {

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// Long enough to read two lines; the balloon closes on a click too.
constexpr int MESSAGE_MILLISECONDS = 10000;

bool on_ui_thread() {
  return QCoreApplication::instance() != nullptr &&
         QThread::currentThread() == QCoreApplication::instance()->thread();
}

class QtRepeatingTimer : public RepeatingTimer {
 public:
  QtRepeatingTimer(double interval_seconds, std::function<void()> callback) {
    timer_.setInterval(static_cast<int>(std::lround(interval_seconds * 1000.0)));
    timer_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [run = std::move(callback)] { run(); });
  }
  // From any thread: a worker's state change wakes the overlay's refresh.
  void start() override {
    if (QThread::currentThread() == timer_.thread()) {
      timer_.start();
      return;
    }
    QMetaObject::invokeMethod(
        &timer_, [this] { timer_.start(); }, Qt::QueuedConnection);
  }
  void stop() override { timer_.stop(); }

 private:
  QTimer timer_;
};

}  // namespace

int whole_title_width(const QWidget& window, const std::string& title) {
  // The title bar's font is the window manager's; the application's font, a little larger, plus
  // room for the bar's buttons is a safe guess. Qt adds the application's display name to the
  // title ("Dictation Stats \u2014 Voice to Text"): the bar shows that too.
  const QFontMetrics metrics(window.font());
  constexpr int BUTTONS = 160;
  QString shown = q(title);
  if (const QString name = QGuiApplication::applicationDisplayName();
      !name.isEmpty() && name != shown) {
    shown += QString::fromUtf8(" \u2014 ") + name;
  }
  return (metrics.horizontalAdvance(shown) * 5 / 4) + BUTTONS;
}

QtShell::QtShell() = default;

QtShell::~QtShell() {
  if (tray_ != nullptr) {
    tray_->setContextMenu(nullptr);
  }
  delete tray_;
}

void QtShell::create_status_item(const std::string& app_name, const std::string& title) {
  QGuiApplication::setApplicationDisplayName(q(app_name));
  tray_ = new QSystemTrayIcon();
  apply_title(q(title));
  // A left click opens the menu too, as status items on Linux desktops do.
  QObject::connect(tray_, &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger && menu_) {
                       menu_->popup(QCursor::pos());
                     }
                   });
  if (!QSystemTrayIcon::isSystemTrayAvailable() && !tray_warned_) {
    tray_warned_ = true;
    // The icon still appears if a tray host comes up later; the hotkey works either way.
    log_line("[Tray] No system tray available; Tovira runs without its status item");
  }
  tray_->show();
  // The icons of a dictation are drawn now, once the loop runs, and not at the first press and
  // release: drawing one held the UI thread there for 3-4 ms. The error's waits for an error.
  QTimer::singleShot(0, this, [] {
    for (const AppState state : {AppState::RECORDING, AppState::PROCESSING}) {
      glyph_icon(QString::fromUtf8(state_glyph(state)));
    }
  });
}

void QtShell::set_title(const std::string& title) {
  const QString text = q(title);
  if (on_ui_thread()) {
    apply_title(text);
    return;
  }
  // Queued: state changes from handler and worker threads reach the icon in their order.
  QMetaObject::invokeMethod(
      this, [this, text] { apply_title(text); }, Qt::QueuedConnection);
}

void QtShell::apply_title(const QString& title) {
  title_ = title;
  if (tray_ == nullptr) {
    return;
  }
  tray_->setIcon(glyph_icon(title));
  tray_->setToolTip(current_tooltip());
}

QString QtShell::current_tooltip() const {
  // While busy the tooltip says what is happening; after a failure, why, until the next
  // dictation; idle, what to press.
  const bool busy = title_ == QString::fromUtf8(state_glyph(AppState::RECORDING)) ||
                    title_ == QString::fromUtf8(state_glyph(AppState::PROCESSING));
  if (!failure_.isEmpty() && !busy) {
    return QString::fromUtf8("Tovira \u2014 ") + failure_;
  }
  for (const auto& [state, words] :
       {std::pair{AppState::RECORDING, "recording"}, std::pair{AppState::PROCESSING, "processing"},
        std::pair{AppState::ERROR, "something went wrong"}}) {
    if (title_ == QString::fromUtf8(state_glyph(state))) {
      QString text = QString::fromUtf8("Tovira \u2014 ") + QString::fromUtf8(words);
      if (state == AppState::PROCESSING && !progress_.isEmpty()) {
        text += QStringLiteral(": ") + progress_;
      }
      return text;
    }
  }
  return tooltip_.isEmpty() ? title_ : tooltip_;
}

void QtShell::set_progress(const std::string& text) {
  // Queued: an upload's reports come from its request's thread.
  QMetaObject::invokeMethod(
      this,
      [this, progress = q(text)] {
        progress_ = progress;
        if (tray_ != nullptr) {
          tray_->setToolTip(current_tooltip());
        }
      },
      Qt::QueuedConnection);
}

void QtShell::show_failure(const std::string& reason) {
  const QString text = q(reason);
  auto apply = [this, text] {
    failure_ = text;
    if (tray_ != nullptr) {
      tray_->setToolTip(current_tooltip());
    }
  };
  if (on_ui_thread()) {
    apply();
    return;
  }
  // Queued behind the title it came with, so the two reach the icon in their order.
  QMetaObject::invokeMethod(this, apply, Qt::QueuedConnection);
}

bool QtShell::show_message(const std::string& title, const std::string& message) {
  const QString heading = q(title);
  const QString text = q(message);
  auto apply = [this, heading, text] {
    last_message_ = heading + "|" + text;
    if (tray_ != nullptr) {
      tray_->showMessage(heading, text, QSystemTrayIcon::Information, MESSAGE_MILLISECONDS);
    }
  };
  if (on_ui_thread()) {
    apply();
  } else {
    QMetaObject::invokeMethod(this, apply, Qt::QueuedConnection);
  }
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtShell::set_tooltip(const std::string& text) {
  tooltip_ = q(text);
  if (tray_ != nullptr) {
    tray_->setToolTip(current_tooltip());
  }
}

void QtShell::on_menu_about_to_show(const std::function<void()>& hook) {
  about_to_show_ = hook;
}

void QtShell::set_menu(std::vector<MenuEntry> entries) {
  actions_.clear();
  if (menu_) {
    // Refilled in place: this runs inside aboutToShow too, where the menu must stay the same
    // object. Submenus and choice groups are children the clear leaves behind.
    menu_->clear();
    for (QObject* child : menu_->children()) {
      if (qobject_cast<QMenu*>(child) != nullptr || qobject_cast<QActionGroup*>(child) != nullptr) {
        child->deleteLater();
      }
    }
  } else {
    menu_ = std::make_unique<QMenu>();
    QObject::connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
      if (about_to_show_) {
        about_to_show_();
      }
    });
  }
  add_entries(menu_.get(), entries);
  if (tray_ != nullptr && tray_->contextMenu() != menu_.get()) {
    tray_->setContextMenu(menu_.get());
  }
}

void QtShell::add_entries(QMenu* menu, const std::vector<MenuEntry>& entries) {
  QActionGroup* choices = nullptr;  // the exclusive entries of this menu
  for (const auto& entry : entries) {
    using Kind = MenuEntry::Kind;
    if (entry.kind == Kind::Separator) {
      menu->addSeparator();
      continue;
    }
    if (entry.kind == Kind::Submenu) {
      QMenu* submenu = menu->addMenu(q(entry.title));
      add_entries(submenu, entry.children);
      continue;
    }
    QAction* action = menu->addAction(q(entry.title));
    actions_.insert(q(entry.title), action);
    if (entry.kind == Kind::Label) {
      action->setEnabled(false);
      continue;
    }
    if (entry.kind == Kind::Toggle) {
      action->setCheckable(true);
      action->setChecked(entry.checked);
      if (entry.exclusive) {
        if (choices == nullptr) {
          choices = new QActionGroup(menu);
          choices->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
        }
        choices->addAction(action);
      }
    }
    if (entry.action) {
      auto run = entry.action;
      const bool toggle = entry.kind == Kind::Toggle;
      QObject::connect(action, &QAction::triggered, action, [run, action, toggle] {
        // Qt flips a checkable entry on a click; the action decides the check mark instead (a
        // toggle that refuses, like an unsupported overlay, stays as it was).
        if (toggle) {
          action->setChecked(!action->isChecked());
        }
        run();
      });
    }
  }
}

void QtShell::set_checked(const std::string& title, bool checked) {
  if (QAction* action = actions_.value(q(title), nullptr)) {
    action->setCheckable(true);
    action->setChecked(checked);
  }
}

void QtShell::show_alert(const std::string& title, const std::string& message) {
  QMessageBox box(QMessageBox::Information, q(title), q(message));
  // A message box sizes itself to its text; the title bar would cut a longer title off.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    grid->addItem(new QSpacerItem(whole_title_width(box, title), 0, QSizePolicy::Minimum,
                                  QSizePolicy::Expanding),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  box.exec();
}

std::optional<std::string> QtShell::ask_text(const TextInputRequest& request) {
  QInputDialog dialog;
  dialog.setWindowTitle(q(request.title));
  dialog.setMinimumWidth(whole_title_width(dialog, request.title));
  dialog.setLabelText(q(request.message));
  dialog.setInputMode(QInputDialog::TextInput);
  dialog.setTextValue(q(request.default_text));
  dialog.setOkButtonText(q(request.ok_label));
  dialog.setCancelButtonText(q(request.cancel_label));
  if (request.secret) {
    dialog.setTextEchoMode(QLineEdit::Password);
    // Keys must not end up in the input method's history or predictions.
    dialog.setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhHiddenText);
  }
  if (dialog.exec() != QDialog::Accepted) {
    return std::nullopt;
  }
  return dialog.textValue().toStdString();
}

std::unique_ptr<RepeatingTimer> QtShell::make_repeating_timer(double interval_seconds,
                                                              std::function<void()> callback) {
  return std::make_unique<QtRepeatingTimer>(interval_seconds, std::move(callback));
}

QAction* QtShell::action(const std::string& title) const {
  return actions_.value(q(title), nullptr);
}

int QtShell::run() {
  return QApplication::exec();
}

void QtShell::run_on_ui(std::function<void()> task) {
  QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

void QtShell::quit() {
  QMetaObject::invokeMethod(
      qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

}  // namespace tovira
