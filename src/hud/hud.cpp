#include "hud/hud.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QRegion>
#include <QScreen>
#include <QString>
#include <cmath>
#include <exception>
#include <memory>
#include <utility>

#include "hud/bars_math.h"
#include "hud/own_windows.h"
#include "hud/placement.h"
#include "hud/status_style.h"

namespace tovira {

namespace {

using hud_status::Rgb;

constexpr Rgb BG{26.0 / 255.0, 16.0 / 255.0, 6.0 / 255.0};
constexpr Rgb ACCENT{1.0, 107.0 / 255.0, 53.0 / 255.0};

QColor with_alpha(const Rgb& rgb, double alpha) {
  return QColor::fromRgbF(static_cast<float>(rgb.red), static_cast<float>(rgb.green),
                          static_cast<float>(rgb.blue), static_cast<float>(alpha));
}

constexpr int BAR_COUNT = 14;
constexpr double ATTACK_ALPHA = 0.62;
constexpr double RELEASE_ALPHA = 0.2;

constexpr int PANEL_WIDTH = 320;
constexpr int PANEL_HEIGHT = 54;
constexpr int PANEL_BOTTOM_MARGIN = 20;
constexpr double PANEL_CORNER_RADIUS = 10.0;
// Frames are top-left based here: the label's top edge is 4 below the panel's top, the bars
// view's 4 below the label, and the bars end 10 above the panel's bottom.
constexpr QRect LABEL_FRAME{12, 4, 296, 14};
constexpr QRect BARS_FRAME{12, 22, 296, 22};
// The words heard so far share the label's row, right of the elapsed time; the latest stay in
// view and the earliest give way.
constexpr QRect WORDS_FRAME{76, 4, 232, 14};
constexpr double LABEL_FONT_SIZE = 10.5;  // in device-independent pixels

// The top-level window of the overlay: paints the rounded background and its border, and moves
// when dragged by any point (its children let mouse events through).
class HudPanel : public QWidget {
 public:
  HudPanel()
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::WindowDoesNotAcceptFocus) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    // A Qt tool window on macOS would otherwise vanish whenever the application is inactive,
    // which is nearly always for this panel.
    setAttribute(Qt::WA_MacAlwaysShowToolWindow);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Tovira"));
    setFixedSize(PANEL_WIDTH, PANEL_HEIGHT);
  }

  // Without blending the corners would show as black squares: cut the window to its rounded
  // shape and paint it opaque instead.
  void set_translucent(bool translucent) {
    _translucent = translucent;
    if (translucent) {
      clearMask();
    } else {
      setMask(QRegion(rounded_outline().toFillPolygon().toPolygon()));
    }
  }

 protected:
  // Every refresh of the bars repaints the background beneath them: it is drawn once into an
  // image of the window's own format and copied from there.
  void paintEvent(QPaintEvent* /*event*/) override {
    const qreal ratio = devicePixelRatioF();
    if (_background.isNull() || _background_translucent != _translucent ||
        _background.devicePixelRatio() != ratio ||
        _background.size() != (QSizeF(size()) * ratio).toSize()) {
      _background = QImage((QSizeF(size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
      _background.setDevicePixelRatio(ratio);
      _background.fill(Qt::transparent);
      QPainter painter(&_background);
      draw_background(painter);
      _background_translucent = _translucent;
    }
    QPainter painter(this);
    // What lies beneath is fully replaced, exactly as painting it here would on a cleared store.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QPointF(0, 0), _background);
  }

  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) {
      QWidget::mousePressEvent(event);
      return;
    }
    _drag_offset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    _dragging = true;
    event->accept();
  }

  void mouseMoveEvent(QMouseEvent* event) override {
    if (!_dragging || !(event->buttons() & Qt::LeftButton)) {
      QWidget::mouseMoveEvent(event);
      return;
    }
    move(event->globalPosition().toPoint() - _drag_offset);
    event->accept();
  }

  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && _dragging) {
      _dragging = false;
      if (on_dropped) {
        on_dropped(pos());
      }
    }
    QWidget::mouseReleaseEvent(event);
  }

 public:
  std::function<void(QPoint)> on_dropped;  // the top-left corner where a drag ended

 private:
  void draw_background(QPainter& painter) const {
    painter.setRenderHint(QPainter::Antialiasing);
    if (_translucent) {
      painter.fillPath(rounded_outline(), with_alpha(BG, 0.92));
    } else {
      painter.fillRect(rect(), with_alpha(BG, 1.0));
    }
    // The border lies inside the bounds, one pixel wide, following the corners.
    painter.setPen(QPen(with_alpha(ACCENT, 0.55), 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5),
                            PANEL_CORNER_RADIUS - 0.5, PANEL_CORNER_RADIUS - 0.5);
  }

  [[nodiscard]] QPainterPath rounded_outline() const {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), PANEL_CORNER_RADIUS, PANEL_CORNER_RADIUS);
    return path;
  }

  bool _translucent = true;
  QImage _background;  // draw_background() at the window's size and pixel ratio
  bool _background_translucent = true;
  bool _dragging = false;
  QPoint _drag_offset;
};

QFont label_font(const QWidget& widget) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setBold(true);
  // Sizes of this panel are device-independent pixels; a point size would grow with the DPI.
  const double dpi = widget.logicalDpiY() > 0 ? widget.logicalDpiY() : 72.0;
  font.setPointSizeF(LABEL_FONT_SIZE * 72.0 / dpi);
  return font;
}

}  // namespace

// ---- BarsView ----

BarsView::BarsView(const QRect& frame, QWidget* parent)
    : QWidget(parent),
      _bar_count(BAR_COUNT),
      _attack_alpha(ATTACK_ALPHA),
      _release_alpha(RELEASE_ALPHA),
      _ema_levels(BAR_COUNT, 0.0) {
  setGeometry(frame);
}

void BarsView::setLevels_(const std::vector<double>& levels) {
  if (levels.empty()) {
    _activity_level = 0.0;
    _ema_levels.assign(static_cast<std::size_t>(_bar_count), 0.0);
    schedule_redraw();
    return;
  }
  std::vector<double> sampled = _sample_levels(levels, _bar_count);
  // A level that is not a number would stick in the smoothing for good; count it as silence.
  for (double& value : sampled) {
    if (!std::isfinite(value)) {
      value = 0.0;
    }
  }
  _activity_level = bars::next_activity(_activity_level, sampled);
  bars::smooth_levels(_ema_levels, sampled, _attack_alpha, _release_alpha);
  schedule_redraw();
}

void BarsView::schedule_redraw() {
  // Most refreshes of a quiet microphone move nothing by a visible amount; each repaint costs the
  // panel's background under the bars and a round trip to the display server.
  bars::Frame frame = bars::frame_of(_ema_levels, _activity_level, width(), height());
  if (frame == _scheduled) {
    return;
  }
  _scheduled = std::move(frame);
  update();
}

std::vector<double> BarsView::_sample_levels(const std::vector<double>& levels, int n) {
  return bars::sample_levels(levels, n);
}

void BarsView::drawRect_(QPainter& painter, const QRect& /*rect*/) {
  const double w = width();
  const double h = height();
  if (!bars::drawable(w, h)) {
    return;
  }
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(with_alpha(ACCENT, 0.92));
  const int count = static_cast<int>(_ema_levels.size());
  for (int i = 0; i < count; ++i) {
    const bars::Rect bar = bars::bar_rect(i, count, _ema_levels[static_cast<std::size_t>(i)], w, h);
    painter.drawRoundedRect(QRectF(bar.x, bar.y, bar.width, bar.height), bars::BAR_CORNER_RADIUS,
                            bars::BAR_CORNER_RADIUS);
  }
  if (const auto alpha = bars::dot_alpha(_activity_level)) {
    const bars::Rect dot = bars::dot_rect(w, h);
    painter.setBrush(with_alpha(ACCENT, *alpha));
    painter.drawEllipse(QRectF(dot.x, dot.y, dot.width, dot.height));
  }
}

void BarsView::paintEvent(QPaintEvent* event) {
  // A frame that cannot be drawn is skipped; the next refresh draws again.
  try {
    QPainter painter(this);
    drawRect_(painter, event->rect());
  } catch (const std::exception&) {
  }
}

// ---- ToviraHUD ----

ToviraHUD::ToviraHUD(std::shared_ptr<OverlayHints> hints)
    : _hints(hints ? std::move(hints) : std::make_shared<OverlayHints>()) {}

ToviraHUD::~ToviraHUD() {
  // Widgets must not outlive the application object; after it is gone the panel is left to the
  // end of the process.
  if (_panel != nullptr && QCoreApplication::instance() != nullptr) {
    delete _panel.data();
  }
}

bool ToviraHUD::is_supported() const {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    return false;
  }
  // Only these platforms let a window be placed by the program, kept above the others and
  // shown without taking focus.
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("xcb") || platform == QLatin1String("cocoa") ||
         platform == QLatin1String("windows");
}

void ToviraHUD::show() {
  if (!is_supported()) {
    return;
  }
  if (_panel == nullptr) {
    _ensure_panel();
  } else {
    reposition();
  }
  auto* panel = static_cast<HudPanel*>(_panel.data());
  panel->set_translucent(_hints->translucency_available());
  _hints->show_on_all_desktops(*panel);
  panel->show();
  // A window manager still busy forgetting the panel from a quick hide may drop the hint given
  // before mapping; asking again once mapped settles it either way.
  _hints->show_on_all_desktops(*panel);
  panel->raise();
}

void ToviraHUD::hide() {
  if (_panel != nullptr) {
    _panel->hide();
  }
}

void ToviraHUD::reposition() {
  if (_panel == nullptr) {
    return;
  }
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    return;
  }
  QRect wanted;
  if (const auto kept = _memory.load ? _memory.load() : std::nullopt) {
    const QRect placed(*kept, QSize(PANEL_WIDTH, PANEL_HEIGHT));
    // A screen since unplugged or made smaller must not leave the panel out of sight.
    if (const QScreen* holding = QGuiApplication::screenAt(placed.center())) {
      wanted = placed;
      screen = holding;
    }
  }
  const QRect visible = screen->availableGeometry();
  if (wanted.isNull()) {
    const int x = visible.x() + visible.width() / 2 - PANEL_WIDTH / 2;
    const int y = visible.y() + visible.height() - PANEL_BOTTOM_MARGIN - PANEL_HEIGHT;
    wanted = QRect(x, y, PANEL_WIDTH, PANEL_HEIGHT);
  }
  // Never over a window of Tovira's own: it would hide that window's buttons.
  _panel->setGeometry(
      QRect(hud_placement::clear_of(wanted, own_window_frames(*_panel), visible), wanted.size()));
}

void ToviraHUD::update(const HudUpdate& options) {
  if (_panel == nullptr) {
    return;
  }
  try {
    _bars_view->setLevels_(options.levels);
  } catch (const std::exception&) {
    // The label is still worth setting when the bars cannot follow.
  }
  _set_status(options.status, options.status_tone);
  _set_words(options.text);
}

void ToviraHUD::_set_words(const std::string& words) {
  if (_words_field == nullptr || words == _words) {
    return;
  }
  _words = words;
  const QFontMetrics metrics(_words_field->font());
  const QString all = QString::fromStdString(words);
  QString shown = metrics.elidedText(all, Qt::ElideLeft, WORDS_FRAME.width());
  // Whole words only: "…oon Please move" reads as a word of its own, "… Please move" does not.
  if (shown != all && shown.size() > 1) {
    const qsizetype kept = shown.size() - 1;  // after the ellipsis
    const bool cut_inside_word =
        kept < all.size() && !all.at(all.size() - kept - 1).isSpace() && !shown.at(1).isSpace();
    if (cut_inside_word) {
      const qsizetype space = shown.indexOf(QChar(' '), 1);
      shown = space < 0 ? shown : QString(QChar(0x2026)) + shown.mid(space);
    }
  }
  _words_field->setText(shown);
}

void ToviraHUD::_ensure_panel() {
  auto* panel = new HudPanel();
  panel->on_dropped = [this](QPoint corner) {
    if (_memory.save) {
      _memory.save(corner);
    }
    // Dropped over a window of ours: it steps aside, and the place kept is the one dropped at.
    if (const QScreen* screen = QGuiApplication::screenAt(_panel->geometry().center())) {
      _panel->move(hud_placement::clear_of(_panel->geometry(), own_window_frames(*_panel),
                                           screen->availableGeometry()));
    }
  };
  // Dies with the panel.
  auto* watch = new OwnWindowsWatch(*panel, [this] {
    if (_panel != nullptr && _panel->isVisible()) {
      reposition();
    }
  });
  QCoreApplication::instance()->installEventFilter(watch);
  auto* label = new QLabel(panel);
  label->setGeometry(LABEL_FRAME);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setFocusPolicy(Qt::NoFocus);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->setFont(label_font(*panel));
  auto* words = new QLabel(panel);
  words->setGeometry(WORDS_FRAME);
  words->setTextFormat(Qt::PlainText);
  words->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  words->setTextInteractionFlags(Qt::NoTextInteraction);
  words->setFocusPolicy(Qt::NoFocus);
  words->setAttribute(Qt::WA_TransparentForMouseEvents);
  words->setFont(label_font(*panel));
  QPalette words_palette = words->palette();
  words_palette.setColor(QPalette::WindowText, with_alpha(hud_status::tone_color("idle"), 0.96));
  words->setPalette(words_palette);
  auto* bars_view = new BarsView(BARS_FRAME, panel);
  bars_view->setAttribute(Qt::WA_TransparentForMouseEvents);

  _panel = panel;
  _bars_view = bars_view;
  _status_field = label;
  _words_field = words;
  _set_status("", "idle");
  reposition();
}

void ToviraHUD::_set_status(const std::string& status, const std::string& tone) {
  if (_status_field == nullptr) {
    return;
  }
  const QColor color = with_alpha(hud_status::tone_color(tone), 0.96);
  // Ten refreshes a second mostly repeat the same label; touch the widget only on a change.
  if (_status_field->palette().color(QPalette::WindowText) != color) {
    QPalette palette = _status_field->palette();
    palette.setColor(QPalette::WindowText, color);
    _status_field->setPalette(palette);
  }
  const QString text = QString::fromStdString(hud_status::label_text(status));
  if (_status_field->text() != text) {
    _status_field->setText(text);
  }
}

}  // namespace tovira
