#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/services.h"
#include "history/history.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace tovira {

// The history window: the kept dictations newest first, a search over their text, and what can
// be done with one (copy, paste again, retry, delete, play its recording). It reads the history
// each time it is opened. UI thread.
class HistoryWindow : public QWidget, public HistoryUi {
 public:
  static constexpr std::size_t SHOWN_ENTRIES = 500;
  static constexpr std::size_t TEXT_CHARS = 80;

  struct Options {
    std::shared_ptr<History> history;  // absent: the window says the history is not kept
    std::function<void(const std::string& text)> paste_again;
    std::function<void(const HistoryEntry& entry)> retry;
    // The player and its first arguments; the recording's path is added. Default: paplay or
    // aplay when on PATH; empty: no Play.
    std::vector<std::string> player;
    bool find_player = true;
  };

  explicit HistoryWindow(Options options);

  void open() override;
  // Reads the history again and shows what matches the search.
  void reload();
  void set_actions(std::function<void(const std::string&)> paste_again,
                   std::function<void(const HistoryEntry&)> retry);

  // The entry selected in the list; null when none.
  [[nodiscard]] const HistoryEntry* selected() const;
  // The entries the list shows, in its order.
  [[nodiscard]] std::vector<HistoryEntry> shown() const;

  // For tests.
  QLineEdit* search = nullptr;
  QTreeWidget* list = nullptr;
  QLabel* problem = nullptr;  // why the history could not be shown, or what failed
  QPushButton* copy_button = nullptr;
  QPushButton* paste_button = nullptr;
  QPushButton* retry_button = nullptr;
  QPushButton* delete_button = nullptr;
  QPushButton* play_button = nullptr;  // absent without a player

 private:
  void fill();
  void update_buttons() const;
  void copy_selected() const;
  void delete_selected();
  void play_selected() const;

  Options options_;
  std::vector<HistoryEntry> entries_;  // newest first, as read
};

// The history's outcome as the window shows it ("Pasted", "Failed: no network"...).
std::string outcome_text(const HistoryEntry& entry);

}  // namespace tovira
