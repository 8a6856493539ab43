// The application on the real Qt status item and overlay, on the headless desktop: the menu as the
// tray shows it, the overlay's refresh timer, and screenshots of the tray, the open menu and the
// overlay during a recording (written to $TOVIRA_ARTIFACTS_DIR or the build folder).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/qt/qt_hud.h"
#include "app/qt/qt_shell.h"
#include "fakes.h"
#include "hud/hud.h"

namespace tovira {
namespace {

using testing::Rig;

class QtApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/with-rig";
    // One application object per process, whichever suite runs first.
    if (QCoreApplication::instance() == nullptr) {
      static int argc = 1;
      static char name[] = "qt_app_test";
      static char* argv[] = {name, nullptr};
      static QApplication application(argc, argv);
    }
    QApplication::setQuitOnLastWindowClosed(false);
  }
  void SetUp() override {
    shell = std::make_shared<QtShell>();
    hud = make_qt_hud();
    rig.settings->gateway = true;
    AppServices services = rig.services();
    services.shell = shell;
    services.hud = hud;
    app = std::make_unique<VoiceToTextApp>(services, "Linux");
  }
  void TearDown() override { hud->hide(); }
  static QString q(const std::string& text) { return QString::fromStdString(text); }

  Rig rig;
  std::shared_ptr<QtShell> shell;
  std::shared_ptr<Hud> hud;
  std::unique_ptr<VoiceToTextApp> app;
};

// "---" for a separator, "[x] " / "[ ] " before checkable entries, ">" after submenus.
std::vector<QString> describe(QMenu* menu) {
  std::vector<QString> lines;
  for (QAction* action : menu->actions()) {
    if (action->isSeparator()) {
      lines.emplace_back("---");
    } else if (action->menu() != nullptr) {
      lines.push_back(action->text() + ">");
    } else if (action->isCheckable()) {
      lines.push_back((action->isChecked() ? "[x] " : "[ ] ") + action->text());
    } else {
      lines.push_back(action->text());
    }
  }
  return lines;
}

QString artefact_dir() {
  const QString dir = qEnvironmentVariableIsEmpty("TOVIRA_ARTIFACTS_DIR")
                          ? QStringLiteral(APP_TEST_ARTIFACTS_DIR)
                          : qEnvironmentVariable("TOVIRA_ARTIFACTS_DIR");
  QDir().mkpath(dir);
  return dir;
}

void save_screen(const QString& name) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QPixmap shot = screen->grabWindow(0);
  EXPECT_TRUE(shot.save(artefact_dir() + "/" + name)) << name.toStdString();
}

TEST_F(QtApp, TrayMenuHasEveryEntryInOrderWithItsCheckMarks) {
  QMenu* menu = shell->tray()->contextMenu();
  ASSERT_NE(menu, nullptr);
  const std::vector<QString> expected = {
      q(std::string("Hold ") + testing::FAKE_HOTKEY_TEXT + " to dictate"),
      "---",
      "Language>",
      "Gateway>",
      "[ ] Show HUD overlay",
      "[ ] Low-latency release mode",
      "[x] Refine text (grammar, punctuation)",
      "---",
      "Show Stats",
      "Test Recording",
      "About",
      "---",
      "Quit"};
  EXPECT_EQ(describe(menu), expected);
  QMenu* languages = menu->actions()[2]->menu();
  EXPECT_EQ(describe(languages),
            (std::vector<QString>{"[x] English", "[ ] Polish",
                                  QString::fromUtf8("[ ] Auto-detect \u26A0\uFE0F (Beta)")}));
  QMenu* gateway = menu->actions()[3]->menu();
  ASSERT_EQ(gateway->actions().size(), 12);
  EXPECT_EQ(describe(gateway)[0], "[x] Personal");
  EXPECT_EQ(describe(gateway)[1], "[ ] Work");
  EXPECT_EQ(gateway->actions()[11]->text(), QString::fromUtf8("Set refine model (work)\u2026"));

  // Clicking a language moves the mark; clicking the checked one keeps it (Qt would clear it).
  languages->actions()[1]->trigger();
  EXPECT_EQ(describe(languages)[1], "[x] Polish");
  EXPECT_EQ(describe(languages)[0], "[ ] English");
  languages->actions()[1]->trigger();
  EXPECT_EQ(describe(languages)[1], "[x] Polish");
  shell->action("Refine text (grammar, punctuation)")->trigger();
  EXPECT_FALSE(shell->action("Refine text (grammar, punctuation)")->isChecked());
  EXPECT_FALSE(app->dictation().refine_enabled.load());
}

TEST_F(QtApp, OverlayTimerRefreshesThePanelDuringARecording) {
  ASSERT_TRUE(hud->is_supported()) << "the rig's X11 display supports the overlay";
  QAction* toggle = shell->action("Show HUD overlay");
  ASSERT_NE(toggle, nullptr);
  toggle->trigger();
  EXPECT_TRUE(toggle->isChecked());
  ToviraHUD* panel = qt_hud_panel(*hud);
  ASSERT_NE(panel, nullptr);
  // Idle, the panel stays hidden: it would only cover other windows.
  EXPECT_TRUE(panel->panel() == nullptr || !panel->panel()->isVisible());

  rig.recorder->history = std::vector<double>(48, 0.08);
  app->controller().on_hotkey_press();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return panel->panel() != nullptr && panel->panel()->isVisible(); }, 5000));
  rig.clock->advance(75.4);
  // Only the timer calls the refresh here.
  EXPECT_TRUE(QTest::qWaitFor([&] { return panel->status_field()->text() != ""; }, 5000));
  EXPECT_EQ(panel->status_field()->text(), QString::fromUtf8("01:15 \u2022"));
  QTest::qWait(600);  // let the bars rise
  EXPECT_GT(panel->bars_view()->activity_level(), 0.0);

  // The tray icon with its glyph, the open menu, and the overlay during the recording.
  QMenu* menu = shell->tray()->contextMenu();
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  menu->popup(QPoint(screen.width() / 3, screen.height() / 6));
  QTest::qWait(800);
  save_screen("app_menu_overlay_recording.png");
  menu->hide();

  app->controller().on_hotkey_release();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return panel->status_field()->text() == QString::fromUtf8("\u2026"); }, 5000));

  toggle->trigger();
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_FALSE(panel->panel()->isVisible());
  EXPECT_FALSE(app->overlay().timer_running());
}

}  // namespace
}  // namespace tovira
