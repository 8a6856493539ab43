#pragma once

#include <functional>

namespace tovira {

// Routes SIGTERM and SIGINT to `quit` on the UI thread, so a session logout or a terminal's
// Ctrl+C ends Tovira through its ordinary quit path (recording cancelled, exit status 0).
// Call once, on the UI thread, after QApplication exists.
void quit_on_termination_signals(std::function<void()> quit);

}  // namespace tovira
