// Presses and lets go of keys through XTest on one X connection that stays open, so a benchmark
// can time a key event without paying for a process start inside the timed span.
//
//   key-sender        then, one command per line on standard input:
//   down KEYSYM...    press the keys in order          (KEYSYM as X names it: Super_L, space, a)
//   up KEYSYM...      let go of them in order
// Each command answers one line: the CLOCK_MONOTONIC time, in seconds, taken just before the
// first event was sent, or "error: ..." when a name is unknown.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::cerr << "key-sender: cannot open the X display\n";
    return 1;
  }
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == 0) {
    std::cerr << "key-sender: the X server lacks XTest\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb != "down" && verb != "up") {
      std::cout << "error: unknown command '" << verb << "'" << std::endl;
      continue;
    }
    std::vector<KeyCode> keys;
    std::string name;
    std::string unknown;
    while (words >> name) {
      const KeySym symbol = XStringToKeysym(name.c_str());
      const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
      if (code == 0) {
        unknown = name;
        break;
      }
      keys.push_back(code);
    }
    if (!unknown.empty()) {
      std::cout << "error: unknown key '" << unknown << "'" << std::endl;
      continue;
    }
    const double sent_at = monotonic_seconds();
    for (const KeyCode code : keys) {
      XTestFakeKeyEvent(display, code, verb == "down" ? True : False, CurrentTime);
    }
    XSync(display, False);
    std::cout << std::fixed << std::setprecision(6) << sent_at << std::endl;
  }
  XCloseDisplay(display);
  return 0;
}
