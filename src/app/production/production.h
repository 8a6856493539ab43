#pragma once

#include <memory>

#include "app/services.h"

namespace tovira {

// The controller's seams served by the real modules: the process-wide recorder and config, the
// speech clients, the desktop actions, the statistics file, detached threads and the hotkey
// listener. The shell is the caller's (it needs the toolkit).
AppServices make_production_services(std::shared_ptr<Shell> shell);

}  // namespace tovira
