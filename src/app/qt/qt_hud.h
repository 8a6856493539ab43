#pragma once

#include <memory>

#include "app/services.h"

namespace tovira {

class ToviraHUD;
class OverlayHints;

// The overlay panel behind the controller's seam. Create it on the UI thread after the
// QApplication; the panel's window is built on the first show. No hints: the base behaviour.
std::shared_ptr<Hud> make_qt_hud(std::shared_ptr<OverlayHints> hints = nullptr);

// The panel object behind a Hud made by make_qt_hud (tests and screenshots); null otherwise.
ToviraHUD* qt_hud_panel(Hud& hud);

}  // namespace tovira
