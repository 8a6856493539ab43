/*
 * Implements OverlayHints for X11: each call looks up Qt's X11 connection afresh and passes its
 * display on, keeping the base behaviour when there is none.
 */
#include "hud/x11/x11_overlay_hints.h"

#include <QGuiApplication>
#include <QWidget>

#include "hud/x11/window_hints.h"

namespace tovira {

namespace {

void* x11_display() {
  // nativeInterface() gives null when Qt runs on a platform plugin other than X11.
  if (auto* x11 =
          qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
    return x11->display();
  }
  return nullptr;
}

class X11OverlayHints : public OverlayHints {
 public:
  [[nodiscard]] bool translucency_available() const override {
    if (void* display = x11_display()) {
      return x11_hud::compositing_manager_running(display);
    }
    return true;
  }
  void show_on_all_desktops(QWidget& panel) override {
    if (void* display = x11_display()) {
      // For a hidden panel isVisible() is false, so just the property is written.
      x11_hud::show_on_all_desktops(display, static_cast<unsigned long>(panel.winId()),
                                    panel.isVisible());
    }
  }
};

}  // namespace

std::shared_ptr<OverlayHints> make_x11_overlay_hints() {
  return std::make_shared<X11OverlayHints>();
}

}  // namespace tovira
