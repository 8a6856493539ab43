/*
 * Lists the frames of visible windows other than the panel, and calls back when one shows, hides,
 * moves or resizes. The event filter only marks a placement as pending and queues it, so a burst
 * ends in one call. The event itself always goes on to its receiver.
 */
#include "hud/own_windows.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <utility>

namespace tovira {

std::vector<QRect> own_window_frames(const QWidget& panel) {
  std::vector<QRect> frames;
  for (const QWidget* window : QApplication::topLevelWidgets()) {
    // Qt still counts a minimized window as visible, hence the separate test.
    if (window == &panel || !window->isVisible() || window->isMinimized()) {
      continue;
    }
    const Qt::WindowType type = window->windowType();
    if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen) {
      continue;
    }
    frames.push_back(window->frameGeometry());
  }
  return frames;
}

OwnWindowsWatch::OwnWindowsWatch(QWidget& panel, std::function<void()> place)
    : QObject(&panel), panel_(panel), place_(std::move(place)) {}

bool OwnWindowsWatch::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  const bool window_changed = type == QEvent::Show || type == QEvent::Hide ||
                              type == QEvent::Move || type == QEvent::Resize;
  // The panel's own moves are skipped, or placing it could set off the next placement.
  if (window_changed && !pending_ && watched != &panel_ && watched->isWidgetType() &&
      static_cast<QWidget*>(watched)->isWindow()) {
    pending_ = true;
    // After the event: a window's frame is known once the window manager has placed it.
    QTimer::singleShot(0, this, [this] {
      pending_ = false;
      place_();
    });
  }
  return false;
}

}  // namespace tovira
