#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace tovira {

// The menu-bar status item on Qt: a tray icon showing the state glyph (also its tooltip), its
// menu, modal alerts and the event loop. Create it on the UI thread after the QApplication.
class QtShell : public QObject, public Shell {
 public:
  QtShell();
  ~QtShell() override;

  void create_status_item(const std::string& app_name, const std::string& title) override;
  void set_title(const std::string& title) override;  // any thread
  void set_tooltip(const std::string& text) override;
  void set_progress(const std::string& text) override;
  void show_failure(const std::string& reason) override;  // any thread
  // The tray's own message balloon, for a desktop without a notification service; any thread.
  // False when there is no tray to show it.
  bool show_message(const std::string& title, const std::string& message);
  // The last balloon's title and text (tests: the balloon itself cannot be read back).
  [[nodiscard]] QString last_message() const { return last_message_; }
  void on_menu_about_to_show(const std::function<void()>& hook) override;
  void set_menu(std::vector<MenuEntry> entries) override;
  void set_checked(const std::string& title, bool checked) override;
  void show_alert(const std::string& title, const std::string& message) override;
  std::optional<std::string> ask_text(const TextInputRequest& request) override;
  std::unique_ptr<RepeatingTimer> make_repeating_timer(double interval_seconds,
                                                       std::function<void()> callback) override;
  int run() override;
  void quit() override;  // any thread
  void run_on_ui(std::function<void()> task) override;

  // The tray icon (tests click its geometry); null before create_status_item.
  [[nodiscard]] QSystemTrayIcon* tray() const { return tray_; }
  // The menu's entry of that title (submenus included); null when there is none.
  [[nodiscard]] QAction* action(const std::string& title) const;

 private:
  void apply_title(const QString& title);
  void add_entries(QMenu* menu, const std::vector<MenuEntry>& entries);
  [[nodiscard]] QString current_tooltip() const;

  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<QMenu> menu_;  // one for the program's life: refilled, so it may be open
  std::function<void()> about_to_show_;
  QHash<QString, QAction*> actions_;  // by title
  bool tray_warned_ = false;
  QString tooltip_;   // the idle one
  QString progress_;  // added to the processing one
  QString failure_;   // why the last dictation failed, until the next one
  QString last_message_;
  QString title_;
};

// A width at which the window's title bar shows the whole title.
int whole_title_width(const QWidget& window, const std::string& title);

}  // namespace tovira
