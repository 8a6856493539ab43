#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hud/bars_math.h"
#include "hud/hud_update.h"
#include "hud/overlay_hints.h"

class QLabel;
class QPainter;

namespace tovira {

// Draws the row of level bars and the activity dot, smoothing the levels it is given.
class BarsView : public QWidget {
 public:
  // Builds the view at `frame` (in its parent's coordinates) with flat bars.
  explicit BarsView(const QRect& frame, QWidget* parent = nullptr);

  // Takes a new level sequence (linear, oldest first), advances the smoothing by one step and
  // schedules a redraw when that changes what the view shows. An empty sequence flattens the bars
  // at once.
  void setLevels_(const std::vector<double>& levels);  // NOLINT(readability-identifier-naming)
  static std::vector<double> _sample_levels(const std::vector<double>& levels, int n);

  [[nodiscard]] const std::vector<double>& ema_levels() const { return _ema_levels; }
  [[nodiscard]] double activity_level() const { return _activity_level; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void drawRect_(QPainter& painter, const QRect& rect);  // NOLINT(readability-identifier-naming)
  void schedule_redraw();

  int _bar_count;
  double _attack_alpha;
  double _release_alpha;
  std::vector<double> _ema_levels;
  double _activity_level{0.0};
  bars::Frame _scheduled;  // what the last scheduled redraw shows
};

// The floating overlay panel: a status label above a row of level bars, at the bottom centre of
// the main screen, on every desktop, above ordinary windows and never taking keyboard focus.
// Everything runs on the UI thread; construct it after the QApplication.
class ToviraHUD {
 public:
  // No hints: the base behaviour (translucent, no desktop hints).
  explicit ToviraHUD(std::shared_ptr<OverlayHints> hints = nullptr);
  // Where the panel was last dropped, kept across runs.
  struct PositionMemory {
    std::function<std::optional<QPoint>()> load;
    std::function<void(QPoint)> save;
  };
  void set_position_memory(PositionMemory memory) { _memory = std::move(memory); }
  ~ToviraHUD();
  ToviraHUD(const ToviraHUD&) = delete;
  ToviraHUD& operator=(const ToviraHUD&) = delete;

  // False when the running platform cannot show such a panel: no widget QApplication, or a
  // platform whose windows cannot be placed and kept above others (offscreen, Wayland, ...).
  [[nodiscard]] bool is_supported() const;
  // Builds the panel on first use, otherwise places it again; then shows it without
  // activating it.
  void show();
  void hide();
  // Places the panel where it was last dropped, or at the bottom centre of the main screen's
  // available area when it never was or that place is on no screen now; in either case beside,
  // not over, a window of this program's own that is open there. Done again whenever such a
  // window opens, moves or closes while the panel shows.
  void reposition();
  // Updates bars and label; does nothing before the first show.
  void update(const HudUpdate& options);

  // The panel and its parts once built (null before), for diagnostics and tests.
  [[nodiscard]] QWidget* panel() const { return _panel.data(); }
  [[nodiscard]] BarsView* bars_view() const { return _bars_view; }
  [[nodiscard]] QLabel* status_field() const { return _status_field; }
  [[nodiscard]] QLabel* words_field() const { return _words_field; }

 private:
  void _ensure_panel();
  void _set_status(const std::string& status, const std::string& tone);
  void _set_words(const std::string& words);

  std::shared_ptr<OverlayHints> _hints;
  PositionMemory _memory;
  QPointer<QWidget> _panel;
  BarsView* _bars_view = nullptr;
  QLabel* _status_field = nullptr;
  QLabel* _words_field = nullptr;
  std::string _words;  // what the words field was last given
};

}  // namespace tovira
