#pragma once

// Xlib's default error handler ends the process, and a window can vanish between two requests.
// This handler records the error for the thread that made the request instead.
namespace tovira::x11 {

// Installs the recording handler (idempotent) and makes Xlib thread-safe.
void prepare_xlib();

// The last X error code seen by this thread since the previous call (0 when none), cleared.
int take_error();

}  // namespace tovira::x11
