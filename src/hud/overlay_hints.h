#pragma once

class QWidget;

namespace tovira {

// The few window behaviours of the overlay panel that Qt does not expose for every platform. The
// base class is what a platform without such hints gets: translucency and nothing else.
class OverlayHints {
 public:
  virtual ~OverlayHints() = default;

  // Whether the panel's translucent pixels will be blended with what lies beneath. Without that
  // (X11 without a compositing manager) transparent corners come out black, so the panel is cut
  // to its rounded shape with a mask and painted opaque.
  [[nodiscard]] virtual bool translucency_available() const { return true; }

  // Makes the panel show on every virtual desktop. Called before each show: a window manager
  // forgets a window's desktop when the window is hidden.
  virtual void show_on_all_desktops(QWidget& /*panel*/) {}
};

}  // namespace tovira
