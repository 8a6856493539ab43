#pragma once

namespace tovira {

// Installs the running platform's desktop backends: clipboard, keystrokes and notifications for
// the paste module, the front-application query and the sound player. Call once from the UI thread
// after the QApplication exists (the clipboard is served from that thread's event loop).
void install_platform_desktop();

}  // namespace tovira
