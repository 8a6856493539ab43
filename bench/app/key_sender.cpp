// Presses and lets go of keys through XTest on one X connection that stays open, so a benchmark
// can time a key event without paying for a process start inside the timed span.
//
//   key-sender        then, one command per line on standard input:
//   down KEYSYM...    press the keys in order          (KEYSYM as X names it: Super_L, space, a)
//   up KEYSYM...      let go of them in order
// A word @MS among the keys sends the keys after it MS milliseconds after the first event, as a
// hand lets go of a chord: "up space @35 Shift_L @62 Super_L".
// Each command answers one line just before its first keys go out: the CLOCK_MONOTONIC time, in
// seconds, taken then, or "error: ..." when a name is unknown. Answering first has the benchmark
// back in its measuring loop while the server delivers the keys, not a round trip later.
// The later keys follow before the next command is read, so the benchmark needs no timing thread
// of its own beside its measuring loop.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cerrno>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void sleep_until(double monotonic) {
  const double seconds = monotonic - monotonic_seconds();
  if (seconds <= 0) return;
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(seconds);
  wait.tv_nsec = static_cast<long>((seconds - static_cast<double>(wait.tv_sec)) * 1e9);
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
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
    // Keys in order, each with its delay after the first event.
    std::vector<std::pair<KeyCode, double>> keys;
    double delay_ms = 0;
    std::string name;
    std::string unknown;
    while (words >> name) {
      if (name.size() > 1 && name[0] == '@') {
        try {
          delay_ms = std::stod(name.substr(1));
        } catch (const std::exception&) {
          unknown = name;
          break;
        }
        continue;
      }
      const KeySym symbol = XStringToKeysym(name.c_str());
      const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
      if (code == 0) {
        unknown = name;
        break;
      }
      keys.emplace_back(code, delay_ms);
    }
    if (!unknown.empty()) {
      std::cout << "error: unknown key '" << unknown << "'" << std::endl;
      continue;
    }
    const double sent_at = monotonic_seconds();
    std::cout << std::fixed << std::setprecision(6) << sent_at << std::endl;
    for (const auto& [code, delay] : keys) {
      if (delay > 0) {
        XFlush(display);
        sleep_until(sent_at + delay / 1000.0);
      }
      XTestFakeKeyEvent(display, code, verb == "down" ? True : False, CurrentTime);
    }
    XSync(display, False);
  }
  XCloseDisplay(display);
  return 0;
}
