#pragma once

#include "app/production/desktop_actions.h"

namespace tovira::test {

// The desktop actions over the platform's backends, built by the rig's main on the UI thread.
DesktopActions& rig_desktop();
// The clipboard backend inside them.
Clipboard& rig_clipboard();

}  // namespace tovira::test
