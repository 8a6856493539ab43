// The settings window's Words and Modes pages on the headless desktop, over real files that the
// dictation reads: what is edited and saved is written (the user's comments and skipped lines
// kept) and the next dictation uses it; a malformed line is named with its file and line, once;
// a modes.json that does not parse is not overwritten, and the modes before it stay in force.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/app.h"
#include "app/qt/settings_window.h"
#include "config/config.h"
#include "fakes.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Rig;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string text_of(const QLabel* label) {
  return label->text().toStdString();
}

class WordingPagesOnTheRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/with-rig";
    static int argc = 1;
    static char name[] = "settings_wording_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's exit routines must not outlive the libraries' statics.
    static auto* application = new QApplication(argc, argv);
    (void)application;
    QApplication::setQuitOnLastWindowClosed(false);
  }

  void SetUp() override {
    dir = fs::temp_directory_path() / ("tovira-wording-pages-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    folder = dir / "Tovira";
    fs::create_directories(folder);
    config.set_settings_path(folder / "settings.json");
    config.load_from_environment({}, false);
    store = std::make_shared<wording::WordingStore>(folder);
    rig.wording = store;
    rig.keep_history = true;
    app = rig.make_app();
    app->dictation().language.set("en");
  }

  void TearDown() override {
    config.set_settings_path({});
    config.load_from_environment({}, false);
    fs::remove_all(dir);
  }

  SettingsWindow::Options window_options() {
    SettingsWindow::Options options;
    options.microphones = [] { return std::vector<std::string>{}; };
    options.user_env_file = folder / ".env";
    options.autostart_file = dir / "autostart" / "tovira.desktop";
    options.executable = "/opt/tovira/tovira";
    options.models_dir = dir / "models";
    options.hub_url = "http://127.0.0.1:9";
    options.wording = store;
    options.front_application = [this] { return front; };
    options.front_application_countdown_seconds = 1;
    options.choose_file = [this](const std::string&, bool save) {
      return save ? export_to : import_from;
    };
    return options;
  }

  // A file written as by hand: its time stamp moves on, so the next dictation reads it.
  void write(const std::string& name, const std::string& text) {
    const fs::path path = folder / name;
    const bool existed = fs::exists(path);
    const auto before = existed ? fs::last_write_time(path) : fs::file_time_type{};
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    if (existed) fs::last_write_time(path, before + std::chrono::seconds(2));
  }

  // One dictation of `said` into `application`; what was pasted.
  std::string dictate(const std::string& application, const std::string& said) {
    rig.speech->transcribe = [said] { return said; };
    rig.desktop->apps = {application};
    rig.desktop->events.clear();
    rig.clock->advance(120);  // apart from the one before: no space between them
    app->controller().on_hotkey_press();
    app->controller().on_hotkey_release();
    rig.tasks->run_next_background();
    for (const std::string& event : rig.desktop->events) {
      if (event.starts_with("paste:")) return event.substr(6);
    }
    return "(nothing pasted)";
  }

  [[nodiscard]] std::size_t times_logged(const std::string& part) {
    const std::lock_guard lock(rig.log_mutex);
    return static_cast<std::size_t>(std::count_if(
        rig.log.begin(), rig.log.end(),
        [&](const std::string& line) { return line.find(part) != std::string::npos; }));
  }

  fs::path dir;
  fs::path folder;
  std::shared_ptr<wording::WordingStore> store;
  Rig rig;
  std::unique_ptr<VoiceToTextApp> app;
  std::string front = "Slack";
  std::optional<fs::path> import_from;
  std::optional<fs::path> export_to;
};

TEST_F(WordingPagesOnTheRig, EditedWordsAreSavedIntoTheFilesAndTheNextDictationUsesThem) {
  write("vocabulary.txt", "# my names\nTovira\n");
  write("replacements.txt", "# mine\nbrb => be right back\n");
  SettingsWindow window(config, window_options());
  window.open("");
  window.show_page(SettingsWindow::Page::Words);
  ASSERT_EQ(window.vocabulary_list->count(), 1);
  ASSERT_EQ(window.replacements_table->rowCount(), 1);

  window.vocabulary_add->click();
  window.vocabulary_list->item(1)->setText("Ødegård");
  window.replacements_add->click();
  window.replacements_table->item(1, 0)->setText("new york");
  window.replacements_table->item(1, 1)->setText("New York");
  // An import adds what is not there yet and names the lines it skipped.
  import_from = dir / "theirs.txt";
  std::ofstream(*import_from) << "tovira\nKubernetes\nbad, term\n";
  window.vocabulary_import->click();
  EXPECT_EQ(window.vocabulary_list->count(), 3);
  EXPECT_THAT(text_of(window.words_status), HasSubstr("Imported 1 row"));
  EXPECT_THAT(text_of(window.words_status), HasSubstr(import_from->string() + ": line 3: "));

  window.words_save->click();
  EXPECT_THAT(text_of(window.words_status), HasSubstr("Saved"));
  EXPECT_EQ(read_file(folder / "vocabulary.txt"), "# my names\nTovira\nØdegård\nKubernetes\n");
  EXPECT_EQ(read_file(folder / "replacements.txt"),
            "# mine\nbrb => be right back\nnew york => New York\n");
  EXPECT_EQ(dictate("firefox", "brb in new york"), "be right back in New York");
  EXPECT_EQ(rig.speech->transcribe_hints.back().prompt, "Tovira, Ødegård, Kubernetes");

  export_to = dir / "exported.txt";
  window.replacements_export->click();
  EXPECT_EQ(read_file(*export_to), read_file(folder / "replacements.txt"));

  // A row that cannot be written is named, and neither file changes.
  window.vocabulary_list->item(0)->setText("Tovira, Inc");
  window.replacements_table->item(0, 1)->setText("be right back soon");
  window.words_save->click();
  EXPECT_THAT(text_of(window.words_status), HasSubstr("Vocabulary, row 1: a comma"));
  EXPECT_EQ(read_file(folder / "replacements.txt"),
            "# mine\nbrb => be right back\nnew york => New York\n");

  // A hand edit since the page read the file is not overwritten.
  window.vocabulary_list->item(0)->setText("Tovira");
  write("replacements.txt", "# mine\nbrb => back soon\n");
  window.words_save->click();
  EXPECT_THAT(text_of(window.words_status), HasSubstr("changed since this page read it"));
  EXPECT_EQ(read_file(folder / "replacements.txt"), "# mine\nbrb => back soon\n");
  window.words_reload->click();
  EXPECT_EQ(window.replacements_table->item(0, 1)->text().toStdString(), "back soon");
}

// The window's own Save takes the pages' changes too, and says when it could not.
TEST_F(WordingPagesOnTheRig, TheWindowsSaveTakesThePagesChanges) {
  write("vocabulary.txt", "Tovira\n");
  write("modes.json", R"({"modes": [{"name": "Chat", "apps": ["Slack"]}]})");
  SettingsWindow window(config, window_options());
  window.open("");
  window.vocabulary_add->click();
  window.vocabulary_list->item(1)->setText("NixOS");
  window.show_page(SettingsWindow::Page::Modes);
  window.mode_after->setText("!");
  window.save_button->click();
  EXPECT_EQ(read_file(folder / "vocabulary.txt"), "Tovira\nNixOS\n");
  EXPECT_EQ(dictate("Slack", "Hi."), "Hi.!");

  window.vocabulary_list->item(1)->setText("Nix, OS");
  window.save_button->click();
  EXPECT_THAT(text_of(window.problem), HasSubstr("Saved, but not the words: Vocabulary, row 2"));
  EXPECT_EQ(read_file(folder / "vocabulary.txt"), "Tovira\nNixOS\n");
}

TEST_F(WordingPagesOnTheRig, AModeIsMadeForTheApplicationInFrontAndTheNextDictationUsesIt) {
  write("modes.json",
        R"({"modes": [{"name": "Mail", "apps": ["thunderbird"], "x-color": "blue"}]})");
  SettingsWindow window(config, window_options());
  window.open("");
  window.show_page(SettingsWindow::Page::Modes);
  ASSERT_EQ(window.modes_list->count(), 1);
  EXPECT_EQ(window.mode_apps->text().toStdString(), "thunderbird");

  window.mode_add->click();
  window.mode_use_front->click();
  // The user has a moment to switch to the application.
  EXPECT_FALSE(window.mode_use_front->isEnabled());
  EXPECT_THAT(window.mode_use_front->text().toStdString(), HasSubstr("1"));
  front = "Slack";
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.mode_use_front->isEnabled(); }, 5000));
  EXPECT_EQ(window.mode_apps->text().toStdString(), "Slack");
  EXPECT_EQ(window.mode_name->text().toStdString(), "Slack");
  // A language without spoken punctuation is said to have none.
  for (const auto& [language, none] : {std::pair{"it", true}, {"de-AT", false}, {"", false}}) {
    window.mode_language->setText(language);
    EXPECT_EQ(text_of(window.mode_language_note).find("No spoken punctuation") == 0, none)
        << language;
  }
  window.mode_name->setText("Chat");
  window.mode_after->setText(" :)\\n");
  window.modes_save->click();
  EXPECT_THAT(text_of(window.modes_status), HasSubstr("Saved"));

  const std::string saved = read_file(folder / "modes.json");
  EXPECT_THAT(saved, HasSubstr(R"("x-color": "blue")"));  // a member the page does not know
  EXPECT_EQ(dictate("Slack", "See you."), "See you. :)\n");
  EXPECT_EQ(dictate("thunderbird", "See you."), "See you.");
  EXPECT_EQ(app->dictation().wording()->mode, "Mail");

  // A mode that cannot be written is named and the file stays.
  window.modes_list->setCurrentRow(1);
  window.mode_apps->setText(" ");
  window.modes_save->click();
  EXPECT_THAT(text_of(window.modes_status),
              HasSubstr("mode 2 (\"Chat\"): name at least one application"));
  EXPECT_EQ(read_file(folder / "modes.json"), saved);

  // Nor is a hand edit made since the page read the file overwritten.
  window.mode_apps->setText("Slack");
  write("modes.json", R"({"modes": []})");
  window.modes_save->click();
  EXPECT_THAT(text_of(window.modes_status), HasSubstr("changed since this page read it"));
  EXPECT_EQ(read_file(folder / "modes.json"), R"({"modes": []})");
}

TEST_F(WordingPagesOnTheRig, AMalformedLineIsNamedWithItsFileAndLineOnce) {
  write("vocabulary.txt", "Tovira\n\nbad, term\nNixOS\n");
  write("replacements.txt", "no arrow here\nbrb => be right back\n");
  write("modes.json", R"({"modes": [{"name": "Chat"}, {"name": "Mail", "apps": ["kmail"]}]})");
  EXPECT_EQ(dictate("firefox", "brb"), "be right back");  // the rest applies
  SettingsWindow window(config, window_options());
  window.open("");
  window.hide();
  window.open("");
  const std::string words = text_of(window.words_problems);
  EXPECT_THAT(words, HasSubstr((folder / "vocabulary.txt").string() + ": line 3: a comma"));
  EXPECT_THAT(words, HasSubstr((folder / "replacements.txt").string() + ": line 1: no \"=>\""));
  EXPECT_THAT(text_of(window.modes_problems), HasSubstr("mode 1 (\"Chat\"): "));
  EXPECT_EQ(times_logged("vocabulary.txt: line 3"), 1u);
  EXPECT_EQ(times_logged("replacements.txt: line 1"), 1u);

  // Saving keeps the skipped lines for the user to mend.
  window.vocabulary_list->item(1)->setText("NixOS 24");
  window.words_save->click();
  EXPECT_EQ(read_file(folder / "vocabulary.txt"), "Tovira\n\nbad, term\nNixOS 24\n");
  window.modes_save->click();
  EXPECT_THAT(read_file(folder / "modes.json"), HasSubstr(R"("name": "Chat")"));

  // A file that is not UTF-8 is refused whole, said so, and never overwritten.
  write("vocabulary.txt", "caf\xe9\n");
  window.words_reload->click();
  EXPECT_THAT(text_of(window.words_problems), HasSubstr("not UTF-8"));
  window.words_save->click();
  EXPECT_THAT(text_of(window.words_status), HasSubstr("Nothing was saved"));
  EXPECT_EQ(read_file(folder / "vocabulary.txt"), "caf\xe9\n");
}

TEST_F(WordingPagesOnTheRig, ABrokenModesFileKeepsThePreviousModesAndSaysSo) {
  write("modes.json", R"({"modes": [{"name": "Chat", "apps": ["Slack"], "after": " !"}]})");
  EXPECT_EQ(dictate("Slack", "Hi."), "Hi. !");
  const std::string broken = R"({"modes": [{"name": "Chat", "apps": ["Slack"],)";
  write("modes.json", broken);

  SettingsWindow window(config, window_options());
  window.open("");
  window.show_page(SettingsWindow::Page::Modes);
  EXPECT_THAT(text_of(window.modes_status), HasSubstr("does not parse"));
  EXPECT_THAT(text_of(window.modes_status), HasSubstr("The modes before it stay in force"));
  EXPECT_THAT(text_of(window.modes_problems), HasSubstr("the modes before it stay in force"));
  EXPECT_FALSE(window.modes_save->isEnabled());
  EXPECT_FALSE(window.mode_add->isEnabled());
  EXPECT_EQ(read_file(folder / "modes.json"), broken);
  EXPECT_EQ(dictate("Slack", "Hi."), "Hi. !");

  // Mended by hand, the page and the dictation take it.
  write("modes.json", R"({"modes": [{"name": "Chat", "apps": ["Slack"], "after": " ?"}]})");
  window.modes_reload->click();
  EXPECT_TRUE(window.modes_save->isEnabled());
  EXPECT_THAT(text_of(window.modes_status), Not(HasSubstr("does not parse")));
  EXPECT_EQ(dictate("Slack", "Hi."), "Hi. ?");
}

}  // namespace
}  // namespace tovira
