/*
 * Wraps another OverlayHints: the translucency question passes straight through, while showing a
 * panel on all desktops first marks it as bypassing the window manager and then hands it on.
 */
#include "platform/xwayland_overlay.h"

#include <QWidget>
#include <utility>

namespace tovira {
namespace {

class XWaylandOverlayHints : public OverlayHints {
 public:
  explicit XWaylandOverlayHints(std::shared_ptr<OverlayHints> x11_hints)
      : x11_hints_(std::move(x11_hints)) {}

  [[nodiscard]] bool translucency_available() const override {
    return x11_hints_->translucency_available();
  }

  void show_on_all_desktops(QWidget& panel) override {
    // Window flags change only while hidden: on a shown window the change would hide it.
    if (!panel.isVisible() && !panel.windowFlags().testFlag(Qt::X11BypassWindowManagerHint)) {
      // A panel visible at this point keeps the flags it has, so the bypass needs a call made
      // while it is hidden.
      panel.setWindowFlag(Qt::X11BypassWindowManagerHint, true);
    }
    x11_hints_->show_on_all_desktops(panel);
  }

 private:
  std::shared_ptr<OverlayHints> x11_hints_;
};

}  // namespace

std::shared_ptr<OverlayHints> make_xwayland_overlay_hints(std::shared_ptr<OverlayHints> x11_hints) {
  return std::make_shared<XWaylandOverlayHints>(std::move(x11_hints));
}

}  // namespace tovira
