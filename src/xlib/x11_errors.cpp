/*
 * Replaces Xlib's error handler, once per process, with one that stores the code in a thread-local
 * variable, which take_error() returns and resets to 0.
 */
#include "xlib/x11_errors.h"

#include <X11/Xlib.h>

#include <mutex>

namespace tovira::x11 {
namespace {

thread_local int last_error = 0;

int record_error(Display* /*display*/, XErrorEvent* event) {
  last_error = event->error_code;
  return 0;
}

}  // namespace

void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(record_error);
  });
}

int take_error() {
  const int error = last_error;
  last_error = 0;
  return error;
}

}  // namespace tovira::x11
