#pragma once

#include <QObject>
#include <QRect>
#include <functional>
#include <vector>

class QWidget;

namespace tovira {

// The frames of this program's own open windows other than the panel (settings, history, an
// alert), where the panel must not stand. Menus and tooltips come and go and are not counted.
std::vector<QRect> own_window_frames(const QWidget& panel);

// Hears this program's windows open, move, change size and close, and then has the panel
// placed again, once for a burst of such events. A child of the panel; install it on the
// application.
class OwnWindowsWatch : public QObject {
 public:
  OwnWindowsWatch(QWidget& panel, std::function<void()> place);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget& panel_;
  std::function<void()> place_;
  bool pending_ = false;
};

}  // namespace tovira
