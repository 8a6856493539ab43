// The overlay panel on a real X display (scripts/with-rig): what it shows, where, and that it
// never takes the keyboard from the window the user is typing into.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/process.h"
#include "compositor_stand_in.h"
#include "hud/hud.h"
#include "hud/x11/x11_overlay_hints.h"
#include "window_manager_view.h"

namespace tovira {
namespace {

// Colours as the panel should put them on screen (no compositor in the rig: drawn opaque).
const QColor BACKGROUND(26, 16, 6);
const QColor ACCENT(255, 107, 53);
QColor over_background(const QColor& color, double alpha) {
  auto mix = [alpha](int top, int bottom) {
    return static_cast<int>(std::lround(top * alpha + bottom * (1 - alpha)));
  };
  return {mix(color.red(), BACKGROUND.red()), mix(color.green(), BACKGROUND.green()),
          mix(color.blue(), BACKGROUND.blue())};
}

// Geometry of the panel in its own top-left based pixels.
constexpr int PANEL_W = 320;
constexpr int PANEL_H = 54;
constexpr int BARS_TOP = 22;  // bars view: (12, 22, 296, 22)
constexpr int BARS_LEFT = 12;
constexpr double BARS_MIDDLE = BARS_TOP + 11.0;

std::unique_ptr<QApplication>& application_slot() {
  static std::unique_ptr<QApplication> app;
  return app;
}

QApplication* application() {
  auto& app = application_slot();
  if (!app && !qEnvironmentVariableIsEmpty("DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    static int argc = 1;
    static char name[] = "hud_panel_test";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
  }
  return app.get();
}

// The application must go before the process's static objects do.
class QtEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { application_slot().reset(); }
};
[[maybe_unused]] auto* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

bool wait_until(const std::function<bool()>& done, double seconds = 10.0) {
  const int rounds = static_cast<int>(seconds * 100);
  for (int i = 0; i < rounds; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
    QThread::msleep(10);
  }
  QCoreApplication::processEvents();
  return done();
}

void settle() {
  wait_until([] { return false; }, 0.3);
}

QImage grab(const QRect& area) {
  return QGuiApplication::primaryScreen()
      ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
      .toImage()
      .convertToFormat(QImage::Format_RGB32);
}

int difference(const QColor& a, const QColor& b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                   std::abs(a.blue() - b.blue())});
}

std::string run_text(const std::vector<std::string>& argv) {
  const auto outcome = process::run(argv, 10.0);
  EXPECT_TRUE(outcome.succeeded())
      << argv[0] << " " << argv[1] << ": " << outcome.failure.value_or(outcome.standard_error);
  return outcome.standard_output;
}

std::string window_id(const QWidget& widget) {
  return std::to_string(widget.winId());
}

const test::WindowManagerView& window_manager() {
  static const test::WindowManagerView view;
  return view;
}

bool viewable(const QWidget& widget) {
  return window_manager().is_viewable(widget.winId());
}

bool managed(const QWidget& widget) {
  const auto clients = window_manager().stacking_order();
  return std::find(clients.begin(), clients.end(), widget.winId()) != clients.end();
}

QRect expected_panel_frame() {
  const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
  return {visible.x() + visible.width() / 2 - PANEL_W / 2,
          visible.y() + visible.height() - 20 - PANEL_H, PANEL_W, PANEL_H};
}

// Shows the panel and waits until it is on screen with its background painted.
void show_and_wait(ToviraHUD& hud) {
  hud.show();
  ASSERT_NE(hud.panel(), nullptr);
  bool exposed = false;
  QColor seen;
  ASSERT_TRUE(wait_until([&] {
    exposed = hud.panel()->windowHandle()->isExposed();
    seen = grab(hud.panel()->geometry()).pixelColor(60, 33);
    return exposed && difference(seen, BACKGROUND) <= 2;
  })) << "the panel never appeared on screen (exposed: "
      << exposed << ", colour " << seen.name().toStdString()
      << ", mapped: " << viewable(*hud.panel()) << ")";
  settle();
}

// Hides the panel and waits until the window manager has let it go. Only a quick toggle test
// should show it again sooner: a window manager under load can lose a window mapped again while
// it is still withdrawing it.
void hide_and_wait(ToviraHUD& hud) {
  hud.hide();
  ASSERT_TRUE(wait_until([&] { return !viewable(*hud.panel()) && !managed(*hud.panel()); }, 5.0));
}

class HudPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(application(), nullptr) << "needs the X display of scripts/with-rig";
  }
};

TEST_F(HudPanel, IsSupportedOnX11) {
  ToviraHUD hud(make_x11_overlay_hints());
  EXPECT_TRUE(hud.is_supported());
}

TEST_F(HudPanel, UpdatesBeforeTheFirstShowAreLostAndShowBuildsOnePanel) {
  ToviraHUD hud(make_x11_overlay_hints());
  hud.update({.levels = {1.0, 1.0}, .status = "Recording", .status_tone = "recording"});
  EXPECT_EQ(hud.panel(), nullptr);

  show_and_wait(hud);
  QWidget* const panel = hud.panel();
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(hud.status_field()->text(), "");
  EXPECT_THAT(hud.bars_view()->ema_levels(), ::testing::Each(0.0));
  EXPECT_EQ(hud.bars_view()->activity_level(), 0.0);

  hud.show();
  EXPECT_EQ(hud.panel(), panel);
  hud.hide();
  EXPECT_TRUE(wait_until([&] { return !panel->isVisible(); }));
  // Updates still reach a hidden panel.
  hud.update({.status = "later"});
  EXPECT_EQ(hud.status_field()->text(), "LATER");
  hud.show();
  EXPECT_EQ(hud.panel(), panel);
  EXPECT_TRUE(wait_until([&] { return panel->isVisible(); }));
}

TEST_F(HudPanel, LabelTextAndColourFollowStatusAndTone) {
  ToviraHUD hud(make_x11_overlay_hints());
  show_and_wait(hud);
  struct Case {
    std::string status;
    std::string tone;
    QString text;
    QColor color;
  };
  const std::vector<Case> cases = {
      {"  Error ", " ERROR ", "ERROR", QColor::fromRgbF(1.0f, 0.52f, 0.52f, 0.96f)},
      {"00:07 \u2022", "recording", "00:07 \u2022", QColor::fromRgbF(1.0f, 0.56f, 0.35f, 0.96f)},
      {"\u2026", "", "\u2026", QColor::fromRgbF(0.84f, 0.78f, 0.72f, 0.96f)},
      {"", "no such tone", "", QColor::fromRgbF(0.84f, 0.78f, 0.72f, 0.96f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " / " + c.tone);
    hud.update({.status = c.status, .status_tone = c.tone});
    EXPECT_EQ(hud.status_field()->text(), c.text);
    EXPECT_EQ(hud.status_field()->palette().color(QPalette::WindowText), c.color);
  }
  const QFont font = hud.status_field()->font();
  EXPECT_TRUE(font.bold());
  EXPECT_NEAR(QFontInfo(font).pixelSize(), 10.5, 0.6);
}

TEST_F(HudPanel, TheWordsHeardSoFarKeepTheLatestInView) {
  ToviraHUD hud(make_x11_overlay_hints());
  show_and_wait(hud);
  hud.update({.text = "hello there", .status = "00:02", .status_tone = "recording"});
  EXPECT_EQ(hud.words_field()->text(), "hello there");
  const std::string long_text =
      "this dictation has gone on for quite a while and the panel cannot hold all of it, "
      "so the earliest words give way to the latest ones";
  hud.update({.text = long_text, .status = "00:09", .status_tone = "recording"});
  const QString shown = hud.words_field()->text();
  EXPECT_TRUE(shown.startsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("the latest ones")) << shown.toStdString();
  // Cut between words, never inside one: what follows the ellipsis is a whole word of the text.
  const QString first = shown.mid(1).trimmed().section(' ', 0, 0);
  EXPECT_TRUE(QString::fromStdString(long_text).split(' ').contains(first)) << shown.toStdString();
  EXPECT_LE(QFontMetrics(hud.words_field()->font()).horizontalAdvance(shown),
            hud.words_field()->width());
  // The words never cover the elapsed time beside them.
  EXPECT_GE(hud.words_field()->geometry().left(),
            hud.status_field()->geometry().left() +
                QFontMetrics(hud.status_field()->font()).horizontalAdvance("00:09 \u2022"));
  hud.update({.status = "\u2026", .status_tone = "processing"});
  EXPECT_EQ(hud.words_field()->text(), "");
}

TEST_F(HudPanel, SmoothingThroughTheView) {
  ToviraHUD hud(make_x11_overlay_hints());
  show_and_wait(hud);
  const std::vector<double> loud(14, 1.0);
  hud.update({.levels = loud});
  EXPECT_NEAR(hud.bars_view()->ema_levels().front(), 0.62, 1e-12);
  EXPECT_NEAR(hud.bars_view()->activity_level(), 0.65, 1e-12);
  // A level that is not a number counts as silence instead of sticking in the smoothing.
  std::vector<double> broken = loud;
  broken[0] = std::numeric_limits<double>::quiet_NaN();
  broken[1] = std::numeric_limits<double>::infinity();
  hud.update({.levels = broken});
  EXPECT_NEAR(hud.bars_view()->ema_levels()[0], 0.8 * 0.62, 1e-12);
  EXPECT_NEAR(hud.bars_view()->ema_levels()[1], 0.8 * 0.62, 1e-12);
  hud.update({.levels = loud});
  EXPECT_GT(hud.bars_view()->ema_levels()[0], 0.62);
  // An empty sequence flattens at once, with no decay.
  hud.update({.levels = {}});
  EXPECT_THAT(hud.bars_view()->ema_levels(), ::testing::Each(0.0));
  EXPECT_EQ(hud.bars_view()->activity_level(), 0.0);
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject* /*watched*/, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

TEST_F(HudPanel, RepaintsTheBarsOnlyWhenTheyMove) {
  ToviraHUD hud(make_x11_overlay_hints());
  show_and_wait(hud);
  PaintCounter counter(hud.bars_view());
  struct Step {
    std::string name;
    std::vector<double> levels;
    int refreshes;
    bool repaints;
  };
  const std::vector<double> loud(14, 1.0);
  const std::vector<double> silent(14, 0.0);
  std::vector<double> one_falls = loud;
  one_falls[3] = 0.0;
  const std::vector<Step> steps = {
      // Full height and a full dot at the first refresh: loud beyond the top of the scale.
      {"sound starts", loud, 1, true},
      {"steady sound", loud, 20, false},
      {"one bar falls below the top", one_falls, 5, true},
      {"flattened", {}, 1, true},
      {"silence on flat bars", silent, 20, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    counter.paints = 0;
    for (int i = 0; i < step.refreshes; ++i) {
      hud.update({.levels = step.levels, .status = "00:01", .status_tone = "recording"});
      QCoreApplication::processEvents();
    }
    settle();
    EXPECT_EQ(counter.paints > 0, step.repaints) << counter.paints << " paints";
  }
}

// Coverage of one pixel column by a bar, in pixels, from the red channel.
double column_coverage(const QImage& image, int x, int top, int bottom, double* middle) {
  const QColor full = over_background(ACCENT, 0.92);
  double total = 0;
  double moment = 0;
  for (int y = top; y < bottom; ++y) {
    const double c = std::clamp((image.pixelColor(x, y).red() - BACKGROUND.red()) /
                                    static_cast<double>(full.red() - BACKGROUND.red()),
                                0.0, 1.0);
    total += c;
    moment += c * (y + 0.5);
  }
  if (middle != nullptr) *middle = total > 0 ? moment / total : 0;
  return total;
}

// Where the label's text lies: the first column with a pixel near the recording colour, and how
// near the nearest pixel comes.
struct LabelExtent {
  int first_column = -1;
  int closest = 255;
};
LabelExtent label_extent(const QImage& panel) {
  const QColor color = over_background(QColor::fromRgbF(1.0f, 0.56f, 0.35f), 0.96);
  LabelExtent extent;
  for (int x = 0; x < PANEL_W; ++x) {
    for (int y = 4; y < 18; ++y) {
      const int d = difference(panel.pixelColor(x, y), color);
      extent.closest = std::min(extent.closest, d);
      if (d <= 40 && extent.first_column < 0) extent.first_column = x;
    }
  }
  return extent;
}

TEST_F(HudPanel, DrawsPanelBarsAndDotAtTheirPlace) {
  ToviraHUD hud(make_x11_overlay_hints());
  const QRect expected = expected_panel_frame();
  const QImage before = grab(expected);
  show_and_wait(hud);
  EXPECT_EQ(hud.panel()->geometry(), expected);

  // Steady levels whose heights are known: 0 -> 1.2, 0.001 -> 3.7, 0.01 -> 10.4,
  // 0.1 -> 15.6, 0.5 -> 18.8, 1.0 -> 19.
  const std::vector<double> levels = {0,     0.001, 0.01, 0.1, 0.5, 1.0, 0,
                                      0.001, 0.01,  0.1,  0.5, 1.0, 0.5, 1.0};
  const std::vector<double> heights = {1.2, 3.7,  10.4, 15.6, 18.8, 19,   1.2,
                                       3.7, 10.4, 15.6, 18.8, 19,   18.8, 19};
  for (int i = 0; i < 60; ++i) {
    hud.update({.levels = levels, .status = "00:07 \u2022", .status_tone = "recording"});
  }
  // Wait for the frame with the dot at full strength and the label drawn.
  const QPoint dot(BARS_LEFT + 289, BARS_TOP + 11);
  ASSERT_TRUE(wait_until([&] {
    const QImage image = grab(expected);
    return difference(image.pixelColor(dot), ACCENT) <= 3 && label_extent(image).closest <= 12;
  })) << "the bars and the label were never drawn";
  settle();
  const QImage shot = grab(expected);
  const QString dir = qEnvironmentVariableIsEmpty("TOVIRA_ARTIFACTS_DIR")
                          ? QStringLiteral(HUD_TEST_ARTIFACTS_DIR)
                          : qEnvironmentVariable("TOVIRA_ARTIFACTS_DIR");
  QDir().mkpath(dir);
  EXPECT_TRUE(shot.save(dir + "/hud_panel.png"));
  EXPECT_TRUE(shot.scaled(shot.size() * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                  .save(dir + "/hud_panel_x4.png"));

  // Background, border, and rounded corners that show what lies beneath.
  EXPECT_LE(difference(shot.pixelColor(60, 33), BACKGROUND), 2);
  EXPECT_LE(difference(shot.pixelColor(160, 0), over_background(ACCENT, 0.55)), 3);
  EXPECT_LE(difference(shot.pixelColor(0, 27), over_background(ACCENT, 0.55)), 3);
  for (const QPoint corner : {QPoint(0, 0), QPoint(1, 1), QPoint(PANEL_W - 1, 0),
                              QPoint(0, PANEL_H - 1), QPoint(PANEL_W - 1, PANEL_H - 1)}) {
    SCOPED_TRACE(corner.x() * 1000 + corner.y());
    EXPECT_EQ(shot.pixelColor(corner), before.pixelColor(corner));
  }

  // Bars: the horizontal positions of the group centred in the view, each bar's height and
  // vertical centre.
  for (int i = 0; i < 14; ++i) {
    SCOPED_TRACE(i);
    const double centre_x = BARS_LEFT + 108.5 + i * 5.8 + 1.8;
    double middle = 0;
    const double height = column_coverage(shot, static_cast<int>(std::floor(centre_x)), BARS_TOP,
                                          BARS_TOP + 22, &middle);
    EXPECT_NEAR(height, heights[static_cast<std::size_t>(i)], 0.8);
    EXPECT_NEAR(middle, BARS_MIDDLE, 0.3);
    // The gap columns beside the bar stay background.
    EXPECT_LE(
        difference(shot.pixelColor(static_cast<int>(std::floor(centre_x + 2.9)), 33), BACKGROUND),
        2);
  }
  EXPECT_LE(difference(shot.pixelColor(BARS_LEFT + 100, 33), BACKGROUND), 2);
  EXPECT_LE(difference(shot.pixelColor(BARS_LEFT + 200, 33), BACKGROUND), 2);

  // Activity dot, fully opaque after steady loud levels: 6 wide at (286, 8) in the view.
  EXPECT_LE(difference(shot.pixelColor(dot), ACCENT), 3);
  EXPECT_LE(difference(shot.pixelColor(BARS_LEFT + 283, BARS_TOP + 11), BACKGROUND), 2);

  // Label: text in the recording colour, starting at the label's left edge.
  const LabelExtent label = label_extent(shot);
  EXPECT_LE(label.closest, 12) << "no pixel in the label colour";
  EXPECT_GE(label.first_column, 12);
  EXPECT_LE(label.first_column, 16);

  // An empty level sequence drops every bar to the minimum and removes the dot.
  hud.update({.levels = {}});
  ASSERT_TRUE(
      wait_until([&] { return difference(grab(expected).pixelColor(dot), BACKGROUND) <= 2; }));
  settle();
  const QImage flat = grab(expected);
  for (int i = 0; i < 14; ++i) {
    const double centre_x = BARS_LEFT + 108.5 + i * 5.8 + 1.8;
    EXPECT_NEAR(column_coverage(flat, static_cast<int>(std::floor(centre_x)), BARS_TOP,
                                BARS_TOP + 22, nullptr),
                1.2, 0.5);
  }
}

TEST_F(HudPanel, IsTranslucentOnlyWhereACompositorBlendsIt) {
  ToviraHUD hud(make_x11_overlay_hints());
  EXPECT_FALSE(make_x11_overlay_hints()->translucency_available()) << "the rig runs no compositor";
  show_and_wait(hud);
  EXPECT_FALSE(hud.panel()->mask().isEmpty()) << "without a compositor the corners are cut";
  EXPECT_FALSE(hud.panel()->mask().contains(QPoint(0, 0)));
  EXPECT_TRUE(hud.panel()->mask().contains(QPoint(PANEL_W / 2, PANEL_H / 2)));
  {
    test::CompositorStandIn compositor;
    ASSERT_TRUE(compositor.owns_selection());
    EXPECT_TRUE(make_x11_overlay_hints()->translucency_available());
    hide_and_wait(hud);
    hud.show();
    EXPECT_TRUE(hud.panel()->mask().isEmpty());
  }
  hide_and_wait(hud);
  show_and_wait(hud);
  EXPECT_FALSE(hud.panel()->mask().isEmpty());
}

// An ordinary window of this process covering the panel's place, active.
std::unique_ptr<QLineEdit> covering_window() {
  auto edit = std::make_unique<QLineEdit>();
  edit->setWindowTitle("hud stacking probe");
  const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
  edit->setGeometry(visible.adjusted(40, 40, -40, -5));
  edit->show();
  edit->activateWindow();
  EXPECT_TRUE(wait_until([&] { return QGuiApplication::focusWindow() == edit->windowHandle(); }))
      << "the covering window never became active";
  return edit;
}

std::string describe_stacking(const test::WindowManagerView& wm) {
  std::string text = "stacking, bottom to top:";
  for (const unsigned long window : wm.stacking_order()) {
    text += " " + std::to_string(window);
  }
  return text + "; active: " + std::to_string(wm.active_window());
}

TEST_F(HudPanel, StaysAboveOrdinaryWindows) {
  const test::WindowManagerView wm;
  const auto edit = covering_window();
  ToviraHUD hud(make_x11_overlay_hints());
  show_and_wait(hud);
  ASSERT_TRUE(edit->frameGeometry().contains(hud.panel()->geometry()))
      << "the window should lie beneath the panel";
  // A second window over the first, so that raising the first again is a change the window
  // manager has to make, and the test can tell when it has made it.
  const auto second = covering_window();
  ASSERT_TRUE(wait_until([&] { return wm.is_above(second->winId(), edit->winId()); }, 5.0))
      << describe_stacking(wm);

  // Raising and activating the window beneath leaves the panel on top.
  edit->raise();
  edit->activateWindow();
  ASSERT_TRUE(wait_until(
      [&] {
        return wm.active_window() == edit->winId() && wm.is_above(edit->winId(), second->winId());
      },
      5.0))
      << "the window manager never raised the window beneath; " << describe_stacking(wm);
  EXPECT_TRUE(wm.is_above(hud.panel()->winId(), edit->winId())) << describe_stacking(wm);
  EXPECT_LE(difference(grab(hud.panel()->geometry()).pixelColor(60, 33), BACKGROUND), 2);
}

// A text field in a program of its own, like the application the user dictates into: a window
// of the panel's own program could pass focus around inside the program and hide a fault.
class ExternalTextWindow {
 public:
  ExternalTextWindow() {
    const QString output = _folder.filePath("text");
    const QString ready = _folder.filePath("ready");
    const auto failure = process::start_detached(
        {HUD_TEST_TEXT_WINDOW, "--output", output.toStdString(), "--ready", ready.toStdString(),
         "--title", "hud focus probe", "--lifetime", "60"});
    EXPECT_FALSE(failure) << *failure;
    _output = output;
    EXPECT_TRUE(wait_until([&] {
      QFile file(ready);
      if (!file.open(QIODevice::ReadOnly)) return false;
      const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
      if (fields.size() != 2) return false;
      _window = fields[0].toStdString();
      _pid = fields[1].toLongLong();
      return true;
    })) << "the text window did not start";
  }
  ~ExternalTextWindow() {
    if (_pid > 0) ::kill(static_cast<pid_t>(_pid), SIGTERM);
  }
  ExternalTextWindow(const ExternalTextWindow&) = delete;
  ExternalTextWindow& operator=(const ExternalTextWindow&) = delete;

  bool has_focus() const {
    return !_window.empty() && run_text({"xdotool", "getwindowfocus"}).find(_window) == 0;
  }
  QString text() const {
    QFile file(_output);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

 private:
  QTemporaryDir _folder;
  QString _output;
  std::string _window;
  long long _pid = 0;
};

// Shows the panel the way the user does: by clicking a menu item of the panel's program, which
// makes that program the one the window manager saw the user act in last.
void show_from_menu(ToviraHUD& hud) {
  QMenu menu;
  bool chosen = false;
  QAction* action = menu.addAction("Show HUD overlay");
  QObject::connect(action, &QAction::triggered, [&] {
    chosen = true;
    hud.show();
  });
  menu.popup(QGuiApplication::primaryScreen()->availableGeometry().topLeft() + QPoint(100, 100));
  ASSERT_TRUE(wait_until([&] { return menu.windowHandle() && menu.windowHandle()->isExposed(); }));
  settle();
  const QPoint item = menu.mapToGlobal(menu.actionGeometry(action).center());
  run_text(
      {"xdotool", "mousemove", std::to_string(item.x()), std::to_string(item.y()), "click", "1"});
  ASSERT_TRUE(wait_until([&] { return chosen; })) << "the menu item was not chosen";
  ASSERT_TRUE(wait_until([&] {
    return difference(grab(hud.panel()->geometry()).pixelColor(60, 33), BACKGROUND) <= 2;
  })) << "the panel never appeared on screen";
}

TEST_F(HudPanel, NeverTakesTheKeyboardFromTheApplicationInFront) {
  ExternalTextWindow front;
  ASSERT_TRUE(wait_until([&] { return front.has_focus(); })) << "the text window is not focused";
  ToviraHUD hud(make_x11_overlay_hints());
  std::string typed;
  for (const std::string step : {"shown from the menu", "hidden and shown again", "clicked"}) {
    SCOPED_TRACE(step);
    if (step == "clicked") {
      const QPoint on_panel = hud.panel()->geometry().topLeft() + QPoint(60, 33);
      run_text({"xdotool", "mousemove", std::to_string(on_panel.x()), std::to_string(on_panel.y()),
                "click", "1"});
    } else {
      hud.hide();
      show_from_menu(hud);
    }
    settle();
    EXPECT_TRUE(front.has_focus());
    typed += "ab";
    run_text({"xdotool", "type", "--delay", "30", "ab"});
    EXPECT_TRUE(wait_until([&] { return front.text().toStdString() == typed; }))
        << front.text().toStdString();
  }
}

TEST_F(HudPanel, DragsByItsBackgroundAndReturnsOnTheNextShow) {
  ToviraHUD hud(make_x11_overlay_hints());
  show_and_wait(hud);
  const QRect home = hud.panel()->geometry();
  const QPoint start = home.topLeft() + QPoint(60, 33);
  run_text({"xdotool", "mousemove", std::to_string(start.x()), std::to_string(start.y()),
            "mousedown", "1"});
  run_text(
      {"xdotool", "mousemove", std::to_string(start.x() - 100), std::to_string(start.y() - 200)});
  run_text({"xdotool", "mouseup", "1"});
  EXPECT_TRUE(wait_until([&] {
    return hud.panel()->geometry().topLeft() == home.topLeft() + QPoint(-100, -200);
  })) << "panel at "
      << hud.panel()->geometry().x() << "," << hud.panel()->geometry().y();

  hud.show();
  EXPECT_TRUE(wait_until([&] { return hud.panel()->geometry() == expected_panel_frame(); }));
}

// A window of the panel's own program (the settings window) keeps its buttons in view: the panel
// stands clear of it while it is open, follows when it moves, and goes home once it closes.
TEST_F(HudPanel, StandsClearOfAWindowOfItsOwnProgramWhileThatIsOpen) {
  const QRect home = expected_panel_frame();
  QWidget settings(nullptr, Qt::Dialog);
  settings.setWindowTitle("settings stand-in");
  settings.setGeometry(home.center().x() - 250, home.bottom() - 300, 500, 280);
  settings.show();
  ASSERT_TRUE(wait_until([&] { return viewable(settings); }));
  settle();
  ASSERT_TRUE(settings.frameGeometry().intersects(home)) << "the window should cover home";

  ToviraHUD hud(make_x11_overlay_hints());
  show_and_wait(hud);
  const auto clear = [&] {
    return !settings.frameGeometry().intersects(hud.panel()->frameGeometry()) &&
           QGuiApplication::primaryScreen()->availableGeometry().contains(
               hud.panel()->frameGeometry());
  };
  EXPECT_TRUE(wait_until(clear)) << "panel at " << hud.panel()->x() << "," << hud.panel()->y();

  // Moved while open, over the panel's new place: the panel steps aside again.
  settings.move(hud.panel()->x() - 100, hud.panel()->y() - 100);
  EXPECT_TRUE(wait_until(clear)) << "panel at " << hud.panel()->x() << "," << hud.panel()->y();

  // Dropped onto the window by the user: it steps aside from there too.
  const QPoint grip = hud.panel()->geometry().topLeft() + QPoint(60, 33);
  const QPoint onto = settings.frameGeometry().center();
  run_text({"xdotool", "mousemove", std::to_string(grip.x()), std::to_string(grip.y()), "mousedown",
            "1"});
  run_text({"xdotool", "mousemove", std::to_string(onto.x()), std::to_string(onto.y())});
  run_text({"xdotool", "mouseup", "1"});
  settle();
  EXPECT_TRUE(wait_until(clear)) << "panel at " << hud.panel()->x() << "," << hud.panel()->y();

  settings.hide();
  EXPECT_TRUE(wait_until([&] { return hud.panel()->geometry() == home; }))
      << "panel at " << hud.panel()->x() << "," << hud.panel()->y();
}

TEST_F(HudPanel, ShowsOnEveryDesktopAfterBeingHiddenAndShownAgain) {
  if (std::stoi(run_text({"xdotool", "get_num_desktops"})) < 2) {
    run_text({"xdotool", "set_num_desktops", "2"});
  }
  const auto edit = covering_window();
  ToviraHUD hud(make_x11_overlay_hints());
  show_and_wait(hud);
  // The window manager forgets a hidden window's desktop, also when it is shown again at once.
  for (const bool quick_toggle : {false, true}) {
    SCOPED_TRACE(quick_toggle ? "shown again at once" : "shown again after hiding");
    if (quick_toggle) {
      hud.hide();
    } else {
      hide_and_wait(hud);
    }
    show_and_wait(hud);
    EXPECT_THAT(run_text({"xprop", "-id", window_id(*hud.panel()), "_NET_WM_DESKTOP"}),
                ::testing::HasSubstr("4294967295"));

    run_text({"xdotool", "set_desktop", "1"});
    // The ordinary window leaves with its desktop; the panel stays.
    EXPECT_TRUE(wait_until([&] { return !viewable(*edit); }, 5.0))
        << "the desktop switch did not happen";
    EXPECT_TRUE(viewable(*hud.panel()));
    run_text({"xdotool", "set_desktop", "0"});
    EXPECT_TRUE(wait_until([&] { return viewable(*edit); }, 5.0));
  }
}

}  // namespace
}  // namespace tovira
