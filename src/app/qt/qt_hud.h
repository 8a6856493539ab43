#pragma once

#include <memory>

#include "app/services.h"

namespace tovira {

class ToviraHUD;

// The overlay panel behind the controller's seam. Create it on the UI thread after the
// QApplication; the panel's window is built on the first show.
std::shared_ptr<Hud> make_qt_hud();

// The panel object behind a Hud made by make_qt_hud (tests and screenshots); null otherwise.
ToviraHUD* qt_hud_panel(Hud& hud);

}  // namespace tovira
