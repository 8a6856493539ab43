// The Qt status item on the headless desktop: the glyph icons, the menu built from entries, and
// titles set from other threads.
#include "app/qt/qt_shell.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QFontMetrics>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "app/app_state.h"
#include "app/qt/glyph_icon.h"
#include "app/qt/qt_hud.h"
#include "config/config.h"
#include "hud/hud.h"

namespace tovira {
namespace {

class QtShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/with-rig";
    // One application object per process, whichever suite runs first.
    if (QCoreApplication::instance() == nullptr) {
      static int argc = 1;
      static char name[] = "qt_shell_test";
      static char* argv[] = {name, nullptr};
      static QApplication application(argc, argv);
    }
    QApplication::setQuitOnLastWindowClosed(false);
  }
};

// Share of clearly coloured pixels among the opaque ones, and of reddish ones.
struct Colours {
  int opaque = 0, saturated = 0, red = 0;
};

Colours colours_of(const QIcon& icon) {
  const QImage image = icon.pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
  Colours colours;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      if (pixel.alpha() < 128) continue;
      ++colours.opaque;
      if (pixel.hsvSaturation() > 100) ++colours.saturated;
      if (pixel.red() > 150 && pixel.green() < 100 && pixel.blue() < 100) ++colours.red;
    }
  }
  return colours;
}

TEST_F(QtShellTest, StateGlyphsAreDrawnInColourAndFillTheIcon) {
  for (AppState state :
       {AppState::IDLE, AppState::RECORDING, AppState::PROCESSING, AppState::ERROR}) {
    const Colours colours = colours_of(glyph_icon(QString::fromUtf8(state_glyph(state))));
    SCOPED_TRACE(state_value(state));
    // Cropped and scaled: the glyph covers a good part of the icon rather than a corner of it.
    EXPECT_GT(colours.opaque, 64 * 64 / 5);
    // The colour emoji font, not a black-and-white fallback (the microphone itself is grey).
    if (state != AppState::IDLE) {
      EXPECT_GT(colours.saturated, colours.opaque / 4);
    }
  }
  EXPECT_GT(colours_of(glyph_icon(QString::fromUtf8(state_glyph(AppState::RECORDING)))).red,
            64 * 64 / 5);
}

TEST_F(QtShellTest, MenuFollowsItsEntriesAndRunsActions) {
  QtShell shell;
  shell.create_status_item("Voice to Text", state_glyph(AppState::IDLE));
  int quits = 0;
  bool toggled = false;
  shell.set_menu({MenuEntry::label("Hold \u2318 + \u21e7 + Space to dictate"),
                  MenuEntry::separator(),
                  MenuEntry::toggle("Refine", true, [&] { toggled = true; }),
                  MenuEntry::submenu("Language", {MenuEntry::command("English", [] {})}),
                  MenuEntry::separator(), MenuEntry::command("Quit", [&] { ++quits; })});
  ASSERT_NE(shell.tray(), nullptr);
  QMenu* menu = shell.tray()->contextMenu();
  ASSERT_NE(menu, nullptr);
  const auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 6);
  EXPECT_EQ(actions[0]->text(), QString::fromUtf8("Hold \u2318 + \u21e7 + Space to dictate"));
  EXPECT_FALSE(actions[0]->isEnabled());
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_TRUE(actions[2]->isCheckable());
  EXPECT_TRUE(actions[2]->isChecked());
  ASSERT_NE(actions[3]->menu(), nullptr);
  EXPECT_EQ(actions[3]->menu()->actions().size(), 1);
  EXPECT_EQ(actions[5]->text(), "Quit");

  actions[5]->trigger();
  actions[2]->trigger();
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(toggled);
  shell.set_checked("Refine", false);
  EXPECT_FALSE(actions[2]->isChecked());
}

TEST_F(QtShellTest, DesktopConventionsRadioLanguagesTooltipLeftClickAndWholeTitles) {
  QtShell shell;
  shell.create_status_item("Voice to Text", state_glyph(AppState::IDLE));
  std::string chosen;
  shell.set_menu(
      {MenuEntry::submenu("Language", {MenuEntry::choice("English", true, [&] { chosen = "en"; }),
                                       MenuEntry::choice("Polish", false, [&] { chosen = "pl"; })}),
       MenuEntry::toggle("Refine", true, [] {})});
  QAction* english = shell.action("English");
  QAction* polish = shell.action("Polish");
  ASSERT_NE(english->actionGroup(), nullptr);
  EXPECT_EQ(english->actionGroup(), polish->actionGroup());
  EXPECT_EQ(shell.action("Refine")->actionGroup(), nullptr);
  polish->trigger();
  EXPECT_EQ(chosen, "pl");

  // The tooltip follows the state; idle, it names the hotkey (also when it changed meanwhile).
  const QString tip = QString::fromUtf8("Tovira \u2014 hold Super+Shift+Space to dictate");
  shell.set_tooltip(tip.toStdString());
  EXPECT_EQ(shell.tray()->toolTip(), tip);
  const std::vector<std::pair<AppState, const char*>> states = {
      {AppState::RECORDING, "Tovira \u2014 recording"},
      {AppState::PROCESSING, "Tovira \u2014 processing"},
      {AppState::ERROR, "Tovira \u2014 something went wrong"},
  };
  for (const auto& [state, shown] : states) {
    shell.set_title(state_glyph(state));
    EXPECT_EQ(shell.tray()->toolTip(), QString::fromUtf8(shown));
  }
  const QString other = QString::fromUtf8("Tovira \u2014 hold Ctrl+K to dictate");
  shell.set_tooltip(other.toStdString());
  EXPECT_EQ(shell.tray()->toolTip(), QString::fromUtf8("Tovira \u2014 something went wrong"));
  shell.set_title(state_glyph(AppState::IDLE));
  EXPECT_EQ(shell.tray()->toolTip(), other);

  // A left click opens the menu.
  QMenu* menu = shell.tray()->contextMenu();
  ASSERT_FALSE(menu->isVisible());
  emit shell.tray()->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(QTest::qWaitFor([menu] { return menu->isVisible(); }));
  menu->hide();
}

// Qt adds the application's display name to a window's title: the width left for the title
// covers it, so "Dictation Stats \u2014 Voice to Text" is not cut after "Stat".
TEST_F(QtShellTest, AWindowIsWideEnoughForItsTitleWithTheApplicationsName) {
  QtShell shell;
  shell.create_status_item("Voice to Text", state_glyph(AppState::IDLE));
  QWidget window;
  const QFontMetrics metrics(window.font());
  const int with_name =
      metrics.horizontalAdvance(QString::fromUtf8("Dictation Stats \u2014 Voice to Text"));
  EXPECT_GE(whole_title_width(window, "Dictation Stats"), (with_name * 5 / 4) + 160);
}

// Without a notification service the tooltip is where the reason of a failure is found: it stays
// there, past the error's glyph, until the next dictation clears it; the balloon is the
// notification's stand-in.
TEST_F(QtShellTest, AFailureReasonIsTheTooltipUntilTheNextDictation) {
  QtShell shell;
  shell.create_status_item("Voice to Text", state_glyph(AppState::IDLE));
  const QString idle = QString::fromUtf8("Tovira \u2014 hold Ctrl+K to dictate");
  shell.set_tooltip(idle.toStdString());
  const QString failed =
      QString::fromUtf8("Tovira \u2014 Can't reach http://127.0.0.1:8799/v1 (connection refused)");
  shell.set_title(state_glyph(AppState::ERROR));
  std::thread([&shell] {
    shell.show_failure("Can't reach http://127.0.0.1:8799/v1 (connection refused)");
  }).join();
  EXPECT_TRUE(QTest::qWaitFor([&] { return shell.tray()->toolTip() == failed; }));
  shell.set_title(state_glyph(AppState::IDLE));
  EXPECT_EQ(shell.tray()->toolTip(), failed);
  shell.set_title(state_glyph(AppState::RECORDING));
  EXPECT_EQ(shell.tray()->toolTip(), QString::fromUtf8("Tovira \u2014 recording"));
  shell.show_failure("");
  shell.set_title(state_glyph(AppState::IDLE));
  EXPECT_EQ(shell.tray()->toolTip(), idle);

  // The balloon from a worker thread (a shell without its icon: Qt's balloon on the rig's tray
  // outlives the test's application at exit).
  QtShell quiet;
  std::thread([&quiet] { quiet.show_message("Voice to Text", "Transcription failed"); }).join();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return quiet.last_message() == QString("Voice to Text|Transcription failed"); }));
}

// What the hook puts in the menu as it opens is what the user sees, in the same menu.
TEST_F(QtShellTest, AMenuRefilledAsItOpensShowsItsNewEntries) {
  QtShell shell;
  shell.create_status_item("Voice to Text", state_glyph(AppState::IDLE));
  shell.set_menu({MenuEntry::submenu("Recent", {MenuEntry::label("No dictations yet")}),
                  MenuEntry::command("Quit", [] {})});
  QMenu* menu = shell.tray()->contextMenu();
  int opened = 0;
  shell.on_menu_about_to_show([&] {
    ++opened;
    shell.set_menu({MenuEntry::submenu("Recent", {MenuEntry::command("hello world", [] {})}),
                    MenuEntry::command("Retry Last Failed", [] {}),
                    MenuEntry::command("Quit", [] {})});
  });
  emit shell.tray()->activated(QSystemTrayIcon::Trigger);
  ASSERT_TRUE(QTest::qWaitFor([menu] { return menu->isVisible(); }));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(shell.tray()->contextMenu(), menu);
  ASSERT_EQ(menu->actions().size(), 3);
  QAction* retry = shell.action("Retry Last Failed");
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(menu->actions()[1], retry);
  // Laid out in the open menu, not only listed.
  EXPECT_TRUE(menu->rect().contains(menu->actionGeometry(retry)));
  EXPECT_FALSE(menu->actionGeometry(retry).isEmpty());
  EXPECT_EQ(menu->actions()[0]->menu()->actions().at(0)->text(), "hello world");
  menu->hide();
}

TEST_F(QtShellTest, TitlesFromOtherThreadsArriveInOrder) {
  QtShell shell;
  shell.create_status_item("Voice to Text", state_glyph(AppState::IDLE));
  EXPECT_EQ(shell.tray()->toolTip(), QString::fromUtf8(state_glyph(AppState::IDLE)));
  std::thread worker([&] {
    shell.set_title(state_glyph(AppState::RECORDING));
    shell.set_title(state_glyph(AppState::PROCESSING));
  });
  worker.join();
  // Nothing touched the icon off the UI thread; the queued updates land when events run.
  EXPECT_EQ(shell.tray()->toolTip(), QString::fromUtf8(state_glyph(AppState::IDLE)));
  QCoreApplication::processEvents();
  EXPECT_EQ(shell.tray()->toolTip(), QString::fromUtf8("Tovira \u2014 processing"));
}

// Work handed over from a listener's thread touches the windows only on the UI thread.
TEST_F(QtShellTest, TasksFromOtherThreadsRunOnTheUiThread) {
  QtShell shell;
  std::atomic<bool> ran_on_ui{false};
  std::atomic<int> runs{0};
  std::thread worker([&] {
    shell.run_on_ui([&] {
      ran_on_ui = QThread::currentThread() == QCoreApplication::instance()->thread();
      ++runs;
    });
  });
  worker.join();
  EXPECT_EQ(runs, 0) << "queued, not run on the caller's thread";
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(ran_on_ui);
}

// Drags the panel by a point inside it, as a pointer would.
void drag(QWidget& panel, QPoint by) {
  const QPoint inside(20, 10);
  const QPoint start = panel.mapToGlobal(inside);
  auto send = [&panel, inside](QEvent::Type type, QPoint global, Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(inside), QPointF(global), QPointF(global), Qt::LeftButton, held,
                      Qt::NoModifier);
    QApplication::sendEvent(&panel, &event);
  };
  send(QEvent::MouseButtonPress, start, Qt::LeftButton);
  send(QEvent::MouseMove, start + by / 2, Qt::LeftButton);
  send(QEvent::MouseMove, start + by, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, start + by, Qt::NoButton);
}

TEST_F(QtShellTest, TheOverlayComesBackWhereItWasDroppedUnlessThatIsOnNoScreen) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tovira-overlay-" + std::to_string(QCoreApplication::applicationPid()));
  std::filesystem::remove_all(dir);
  config.set_settings_path(dir / "settings.json");
  std::shared_ptr<Hud> first = make_qt_hud();
  ASSERT_TRUE(first->is_supported());
  first->show();
  QWidget* panel = qt_hud_panel(*first)->panel();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
  // The window manager may place the panel a moment after it is exposed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel->geometry().topLeft() != QPoint(0, 0); }, 5000));
  const QPoint bottom_centre = panel->geometry().topLeft();
  drag(*panel, QPoint(-200, -150));
  const QPoint dropped = panel->geometry().topLeft();
  EXPECT_EQ(dropped, bottom_centre + QPoint(-200, -150));
  first->hide();

  // A restart: the settings file is read anew and a new panel is made.
  Config restarted;
  restarted.set_settings_path(dir / "settings.json");
  restarted.load_user_settings();
  EXPECT_EQ(restarted.overlay_position(), std::make_pair(dropped.x(), dropped.y()));
  config.load_user_settings();
  std::shared_ptr<Hud> second = make_qt_hud();
  second->show();
  QWidget* again = qt_hud_panel(*second)->panel();
  EXPECT_TRUE(QTest::qWaitFor([&] { return again->geometry().topLeft() == dropped; }, 5000));
  EXPECT_EQ(again->geometry().topLeft(), dropped);
  second->hide();

  config.set_overlay_position(-5000, -5000);  // a screen that is gone
  second->show();
  EXPECT_TRUE(QTest::qWaitFor([&] { return again->geometry().topLeft() == bottom_centre; }, 5000));
  EXPECT_EQ(again->geometry().topLeft(), bottom_centre);
  second->hide();
  config.set_settings_path({});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tovira
