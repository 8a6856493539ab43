// Closing the settings window on the headless desktop with unsaved changes: by its Close button,
// by Escape or by its close box, the user is asked whether to save them; Save writes the files
// (and keeps the window open, with why, when it cannot), Discard leaves the files as they were,
// Cancel keeps the edits in their fields. Nothing changed, or an edit undone: no question.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/qt/settings_window.h"
#include "config/config.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

constexpr const char* VOCABULARY = "# mine\nTovira\n";
constexpr const char* REPLACEMENTS = "brb => be right back\n";
constexpr const char* MODES = R"({"modes": [{"name": "Chat", "apps": ["Slack"]}]})";

// An edit a user makes in the window, and how to tell that it is still there.
struct Edit {
  const char* what;
  std::function<void(SettingsWindow&)> make;
  std::function<bool(SettingsWindow&)> still_there;
};

const std::vector<Edit>& edits() {
  static const std::vector<Edit> all = {
      {"a vocabulary row added",
       [](SettingsWindow& w) {
         w.vocabulary_add->click();
         w.vocabulary_list->item(1)->setText("NixOS");
       },
       [](SettingsWindow& w) {
         return w.vocabulary_list->count() == 2 && w.vocabulary_list->item(1)->text() == "NixOS";
       }},
      {"a replacement's written side",
       [](SettingsWindow& w) { w.replacements_table->item(0, 1)->setText("back soon"); },
       [](SettingsWindow& w) { return w.replacements_table->item(0, 1)->text() == "back soon"; }},
      {"a mode's text after",
       [](SettingsWindow& w) {
         w.show_page(SettingsWindow::Page::Modes);
         w.mode_after->setText("!");
       },
       [](SettingsWindow& w) { return w.mode_after->text() == "!"; }},
      {"the modes' default spacing", [](SettingsWindow& w) { w.modes_spacing->toggle(); },
       [](SettingsWindow& w) { return !w.modes_spacing->isChecked(); }},
      {"the service's base URL",
       [](SettingsWindow& w) { w.base_url->setText("http://127.0.0.1:8080/v1"); },
       [](SettingsWindow& w) { return w.base_url->text() == "http://127.0.0.1:8080/v1"; }},
      {"a key typed", [](SettingsWindow& w) { w.api_key->setText("sk-typed"); },
       [](SettingsWindow& w) { return w.api_key->text() == "sk-typed"; }},
      {"a toggle", [](SettingsWindow& w) { w.sounds->toggle(); },
       [](SettingsWindow& w) { return !w.sounds->isChecked(); }},
      {"the recordings kept", [](SettingsWindow& w) { w.keep_recordings->setValue(7); },
       [](SettingsWindow& w) { return w.keep_recordings->value() == 7; }},
  };
  return all;
}

// The ways a user closes the window.
struct Closer {
  const char* how;
  std::function<void(SettingsWindow&)> close;
};

const std::vector<Closer>& closers() {
  static const std::vector<Closer> all = {
      {"the Close button",
       [](SettingsWindow& w) {
         for (QPushButton* button : w.findChildren<QPushButton*>()) {
           if (button->text() == "Close") button->click();
         }
       }},
      {"Escape", [](SettingsWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); }},
      // As the compositor's close box asks: through the window, not the widget.
      {"the close box", [](SettingsWindow& w) { w.windowHandle()->close(); }},
  };
  return all;
}

class UnsavedChangesOnTheRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/with-rig";
    static int argc = 1;
    static char name[] = "settings_unsaved_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's exit routines must not outlive the libraries' statics.
    static auto* application = new QApplication(argc, argv);
    (void)application;
    QApplication::setQuitOnLastWindowClosed(false);
  }

  void SetUp() override {
    dir = fs::temp_directory_path() / ("tovira-unsaved-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    folder = dir / "Tovira";
    fs::create_directories(folder);
    config.set_settings_path(folder / "settings.json");
    config.load_from_environment({}, false);
    config.set_toggle("sounds", true);  // the toggle edited below starts on, whatever ran before
    store = std::make_shared<wording::WordingStore>(folder);
    std::ofstream(folder / "vocabulary.txt", std::ios::binary) << VOCABULARY;
    std::ofstream(folder / "replacements.txt", std::ios::binary) << REPLACEMENTS;
    std::ofstream(folder / "modes.json", std::ios::binary) << MODES;
  }

  void TearDown() override {
    config.set_settings_path({});
    config.load_from_environment({}, false);
    fs::remove_all(dir);
  }

  // A window over the files, opened, that answers the question with `answer` and counts it.
  std::unique_ptr<SettingsWindow> opened_window() {
    SettingsWindow::Options options;
    options.microphones = [] { return std::vector<std::string>{}; };
    options.user_env_file = folder / ".env";
    options.autostart_file = dir / "autostart" / "tovira.desktop";
    options.executable = "/opt/tovira/tovira";
    options.models_dir = dir / "models";
    options.hub_url = "http://127.0.0.1:9";
    options.wording = store;
    options.choose_file = [](const std::string&, bool) { return std::nullopt; };
    options.ask_to_save = [this] {
      ++asked;
      return answer;
    };
    auto window = std::make_unique<SettingsWindow>(config, std::move(options));
    window->open("");
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    return window;
  }

  void expect_files_as_they_were() const {
    EXPECT_EQ(read_file(folder / "vocabulary.txt"), VOCABULARY);
    EXPECT_EQ(read_file(folder / "replacements.txt"), REPLACEMENTS);
    EXPECT_EQ(read_file(folder / "modes.json"), MODES);
    EXPECT_FALSE(fs::exists(folder / ".env"));
  }

  fs::path dir;
  fs::path folder;
  std::shared_ptr<wording::WordingStore> store;
  UnsavedChoice answer = UnsavedChoice::Cancel;
  int asked = 0;
};

// Every way of closing asks about an edit on any page; Cancel keeps it where it was, Discard
// then closes and leaves the files alone, and the next opening shows the files again.
TEST_F(UnsavedChangesOnTheRig, AnEditAsksOnClosingCancelKeepsItAndDiscardLeavesTheFiles) {
  for (const Closer& closer : closers()) {
    for (const Edit& edit : edits()) {
      SCOPED_TRACE(std::string(edit.what) + ", closed by " + closer.how);
      auto window = opened_window();
      edit.make(*window);
      asked = 0;
      answer = UnsavedChoice::Cancel;
      closer.close(*window);
      EXPECT_EQ(asked, 1);
      EXPECT_TRUE(window->isVisible());
      EXPECT_TRUE(edit.still_there(*window));

      answer = UnsavedChoice::Discard;
      closer.close(*window);
      EXPECT_EQ(asked, 2);
      EXPECT_FALSE(window->isVisible());
      expect_files_as_they_were();
      window->open("");
      EXPECT_FALSE(edit.still_there(*window));
    }
  }
}

// Nothing to save, no question: untouched, or an edit undone by hand.
TEST_F(UnsavedChangesOnTheRig, NothingChangedClosesWithoutAQuestion) {
  const std::vector<Edit> undone = {
      {"nothing", [](SettingsWindow&) {}, {}},
      {"a vocabulary row typed over and back",
       [](SettingsWindow& w) {
         w.vocabulary_list->item(0)->setText("Tovirra");
         w.vocabulary_list->item(0)->setText("Tovira");
       },
       {}},
      {"a mode's field and back",
       [](SettingsWindow& w) {
         w.mode_after->setText("!");
         w.mode_after->clear();
       },
       {}},
      {"the base URL and back",
       [](SettingsWindow& w) {
         const QString was = w.base_url->text();
         w.base_url->setText("http://127.0.0.1:8080/v1");
         w.base_url->setText(was);
       },
       {}},
      {"a toggle twice",
       [](SettingsWindow& w) {
         w.sounds->toggle();
         w.sounds->toggle();
       },
       {}},
  };
  for (const Closer& closer : closers()) {
    for (const Edit& edit : undone) {
      SCOPED_TRACE(std::string(edit.what) + ", closed by " + closer.how);
      auto window = opened_window();
      edit.make(*window);
      asked = 0;
      closer.close(*window);
      EXPECT_EQ(asked, 0);
      EXPECT_FALSE(window->isVisible());
      expect_files_as_they_were();
    }
  }
}

// Save writes every page's changes and closes; the next close has nothing to ask.
TEST_F(UnsavedChangesOnTheRig, SaveWritesTheChangesAndCloses) {
  answer = UnsavedChoice::Save;
  auto window = opened_window();
  for (const Edit& edit : edits()) {
    if (std::string(edit.what) != "a key typed") edit.make(*window);  // no key in the store
  }
  window->close();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(read_file(folder / "vocabulary.txt"), "# mine\nTovira\nNixOS\n");
  EXPECT_EQ(read_file(folder / "replacements.txt"), "brb => back soon\n");
  EXPECT_THAT(read_file(folder / "modes.json"), HasSubstr(R"("after": "!")"));
  EXPECT_THAT(read_file(folder / ".env"),
              HasSubstr("TOVIRA_OPENAI_BASE_URL=\"http://127.0.0.1:8080/v1\""));
  EXPECT_THAT(read_file(folder / ".env"), HasSubstr("KEEP_RECORDINGS=\"7\""));

  // Nor after the window's or a page's own Save button.
  window->open("");
  window->base_url->setText("http://127.0.0.1:9090/v1");
  window->save_button->click();
  window->modes_spacing->toggle();
  window->modes_save->click();
  window->close();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(window->isVisible());
}

// A Save that fails keeps the window open on the page that failed, with why, and the edit.
TEST_F(UnsavedChangesOnTheRig, ASaveThatFailsKeepsTheWindowOpenWithTheEdit) {
  answer = UnsavedChoice::Save;
  auto window = opened_window();
  window->show_page(SettingsWindow::Page::About);
  window->vocabulary_list->item(0)->setText("Tovira, Inc");
  QTest::keyClick(window.get(), Qt::Key_Escape);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->current_page(), SettingsWindow::Page::Words);
  EXPECT_THAT(window->problem->text().toStdString(), HasSubstr("not the words"));
  EXPECT_THAT(window->words_status->text().toStdString(), HasSubstr("a comma"));
  EXPECT_EQ(window->vocabulary_list->item(0)->text().toStdString(), "Tovira, Inc");
  EXPECT_EQ(read_file(folder / "vocabulary.txt"), VOCABULARY);

  // Mended, the next close saves it.
  window->vocabulary_list->item(0)->setText("Tovira Inc");
  QTest::keyClick(window.get(), Qt::Key_Escape);
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(read_file(folder / "vocabulary.txt"), "# mine\nTovira Inc\n");
}

// Opened again from the tray while it shows edits, the window keeps them.
TEST_F(UnsavedChangesOnTheRig, OpeningAgainKeepsTheEdits) {
  auto window = opened_window();
  for (const Edit& edit : edits()) {
    edit.make(*window);
  }
  window->open("hotkey");
  for (const Edit& edit : edits()) {
    EXPECT_TRUE(edit.still_there(*window)) << edit.what;
  }
}

// The desktop's own question names what it asks, and each of its buttons is the answer it says;
// its Escape cancels.
TEST_F(UnsavedChangesOnTheRig, TheDesktopsQuestionAnswersAsItsButtonsSay) {
  const struct {
    QMessageBox::StandardButton button;  // NoButton: Escape
    UnsavedChoice choice;
  } cases[] = {{QMessageBox::Save, UnsavedChoice::Save},
               {QMessageBox::Discard, UnsavedChoice::Discard},
               {QMessageBox::Cancel, UnsavedChoice::Cancel},
               {QMessageBox::NoButton, UnsavedChoice::Cancel}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.button));
    std::string shown;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) {
        ADD_FAILURE() << "no question shown";
        return;
      }
      shown = box->text().toStdString();
      if (c.button == QMessageBox::NoButton) {
        QTest::keyClick(box, Qt::Key_Escape);
      } else {
        box->button(c.button)->click();
      }
    });
    EXPECT_EQ(save_question(nullptr)(), c.choice);
    EXPECT_EQ(shown, "Save changes before closing?");
  }
}

}  // namespace
}  // namespace tovira
