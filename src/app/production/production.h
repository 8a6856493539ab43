#pragma once

#include <memory>

#include "app/services.h"

namespace tovira {

// The process-wide config as the controller's settings seam.
std::shared_ptr<Settings> make_config_settings();

// The controller's seams served by the real modules: the process-wide recorder and config, the
// speech clients, the desktop actions, the statistics file, detached threads and the hotkey
// listener. The shell and the overlay are the caller's (they need the toolkit).
AppServices make_production_services(std::shared_ptr<Shell> shell);

}  // namespace tovira
