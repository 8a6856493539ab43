// The history window on the headless desktop over a real SQLite history: the order, the search,
// which buttons a chosen entry allows, and that Delete and Copy reach the database and the
// clipboard.
#include "app/qt/history_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "history/sqlite_history.h"

namespace tovira {
namespace {

using ::testing::ElementsAre;

class HistoryWindowOnTheRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failed assertion returns from this function at once, so the QApplication, which cannot
    // start without a display, is not attempted.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/with-rig";
    static int argc = 1;
    static char name[] = "history_window_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: destroying it at exit crashes on the headless desktop.
    static auto* application = new QApplication(argc, argv);
    (void)application;
    // Each test closes its windows. By default the last one to close would ask the application to
    // quit, while later windows still need it.
    QApplication::setQuitOnLastWindowClosed(false);
  }

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("tovira-history-window-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    history = std::make_shared<SqliteHistory>(dir / "history.sqlite3");
    // Oldest first; the window shows them the other way round.
    add("Dear Anna, thanks for the parcel.", DictationOutcome::pasted, "Mail", 100.0, "", "",
        "local openai/whisper-base");
    add("", DictationOutcome::failed, "Terminal", 200.0, "Network error", write_audio("a.wav"));
    add("Meeting notes for Monday", DictationOutcome::clipboard, "Editor", 300.0,
        "the paste keystroke failed", "", "service whisper-1");
  }

  void TearDown() override { std::filesystem::remove_all(dir); }

  void add(const std::string& text, DictationOutcome outcome, const std::string& application,
           double at, const std::string& reason = "", const std::string& audio = "",
           const std::string& engine = "") {
    HistoryEntry entry;
    entry.engine = engine;
    entry.final_text = text;
    entry.raw_text = text;
    entry.outcome = outcome;
    entry.application = application;
    entry.started_at = 1'700'000'000.0 + at;
    entry.duration = 1.0;
    entry.reason = reason;
    entry.audio_path = audio;
    ASSERT_NE(history->add(entry), 0);
  }

  std::string write_audio(const std::string& name) const {
    const auto path = dir / name;
    // The stream is a temporary, so the file is written and closed before the path is returned.
    // Four bytes are enough, because the retry callback in these tests never opens the recording.
    std::ofstream(path) << "RIFF";
    return path.string();
  }

  // Takes the entries the window holds after filtering rather than the cell texts, so a long text
  // is compared whole.
  static std::vector<std::string> texts(const HistoryWindow& window) {
    std::vector<std::string> out;
    for (const HistoryEntry& entry : window.shown())
      out.push_back(entry.final_text);
    return out;
  }

  // Making a row current in code emits the same change signal as a click would, which is what lets
  // the buttons follow the choice.
  static void select(HistoryWindow& window, int row) {
    window.list->setCurrentItem(window.list->topLevelItem(row));
  }

  std::filesystem::path dir;
  std::shared_ptr<SqliteHistory> history;
};

TEST_F(HistoryWindowOnTheRig, ListsNewestFirstSearchesAndActsOnTheChosenEntry) {
  HistoryWindow::Options options;
  options.history = history;
  std::vector<std::int64_t> retried;
  options.retry = [&](const HistoryEntry& entry) { retried.push_back(entry.id); };
  options.paste_again = [](const std::string&) {};
  HistoryWindow window(options);
  window.open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Tovira \u2014 History"));
  EXPECT_THAT(texts(window),
              ElementsAre("Meeting notes for Monday", "", "Dear Anna, thanks for the parcel."));
  EXPECT_EQ(window.list->topLevelItem(1)->text(1), "Terminal");
  EXPECT_EQ(window.list->topLevelItem(1)->text(2), "Failed: Network error");
  // Which engine transcribed each entry; an entry stored before engines were kept names none.
  const char* const engines[] = {"service whisper-1", "", "local openai/whisper-base"};
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(window.list->headerItem()->text(3), "Engine");
    EXPECT_EQ(window.list->topLevelItem(row)->text(3), engines[row]) << row;
  }
  EXPECT_EQ(window.list->topLevelItem(0)->text(4), "Meeting notes for Monday");
  EXPECT_TRUE(window.problem->text().isEmpty());

  // Nothing chosen: nothing to do.
  EXPECT_FALSE(window.retry_button->isEnabled());
  EXPECT_FALSE(window.delete_button->isEnabled());

  // A pasted entry cannot be retried; a failed one with its recording can.
  select(window, 2);
  EXPECT_FALSE(window.retry_button->isEnabled());
  EXPECT_TRUE(window.copy_button->isEnabled());
  select(window, 1);
  EXPECT_TRUE(window.retry_button->isEnabled());
  EXPECT_FALSE(window.copy_button->isEnabled()) << "no text to copy";
  QTest::mouseClick(window.retry_button, Qt::LeftButton);
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(retried[0], history->recent(3).at(1).id);

  const QString artefacts = QStringLiteral(APP_TEST_ARTIFACTS_DIR);
  QDir().mkpath(artefacts);
  EXPECT_TRUE(window.grab().save(artefacts + "/history_window.png"));

  // Copy puts the whole text on the clipboard.
  select(window, 2);
  QTest::mouseClick(window.copy_button, Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor(
      [] { return QApplication::clipboard()->text() == "Dear Anna, thanks for the parcel."; }));

  // The search keeps what contains it, whatever the case.
  QTest::keyClicks(window.search, "MONDAY");
  EXPECT_THAT(texts(window), ElementsAre("Meeting notes for Monday"));
  window.search->clear();
  EXPECT_EQ(window.list->topLevelItemCount(), 3);

  // Delete removes the entry from the file, not only from the list.
  select(window, 0);
  QTest::mouseClick(window.delete_button, Qt::LeftButton);
  EXPECT_THAT(texts(window), ElementsAre("", "Dear Anna, thanks for the parcel."));
  SqliteHistory reopened(dir / "history.sqlite3");
  const auto kept = reopened.recent(10);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].final_text, "Dear Anna, thanks for the parcel.");
  window.close();
}

TEST_F(HistoryWindowOnTheRig, AMissingOrUnreadableHistoryIsSaidNotCrashedOn) {
  class Broken : public SqliteHistory {
   public:
    using SqliteHistory::SqliteHistory;
    std::vector<HistoryEntry> recent(std::size_t /*limit*/) override {
      throw std::runtime_error("disk I/O error");
    }
  };
  HistoryWindow::Options options;
  // This is the file SetUp filled with three entries, so an empty list can only come from the
  // failed read.
  options.history = std::make_shared<Broken>(dir / "history.sqlite3");
  HistoryWindow broken(options);
  broken.open();
  EXPECT_EQ(broken.list->topLevelItemCount(), 0);
  EXPECT_TRUE(broken.problem->text().contains("disk I/O error"));
  broken.close();

  // Without any history the window still opens, explains itself in the problem label and leaves
  // Delete disabled.
  HistoryWindow none(HistoryWindow::Options{});
  none.open();
  EXPECT_FALSE(none.problem->text().isEmpty());
  EXPECT_FALSE(none.delete_button->isEnabled());
  none.close();
}

}  // namespace
}  // namespace tovira
