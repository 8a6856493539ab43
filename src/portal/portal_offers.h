#pragma once

#include <chrono>
#include <string>

namespace tovira::portal {

// Which desktop portals the session offers (their front end answers for a back end that
// implements them), for the composition root's choice.
struct Offered {
  bool remote_desktop = false;
  bool global_shortcuts = false;
  std::string problem;  // why neither could be asked (no bus, no portal); empty otherwise
};

// Asks the portal for each interface's version on the session bus, each within `limit` (the bus
// may start the portal on demand). Call on a thread with a Qt application.
Offered offered_portals(std::chrono::milliseconds limit);

}  // namespace tovira::portal
