// Release -> hotkey report of the X11 key listener alone, on the display in $DISPLAY:
//
//   scripts/with-rig build/ci/bench/app/hotkey-release [RUNS]
//
// Holds Super+Shift+Space through XTest for 0.5-1.5 s and lets go either as a hand does (Space
// first, each modifier 30-70 ms later) or all at once, from a fixed seed, and prints the medians
// of the time from sending the Space release to the listener's release report. The rest of the
// way to the "processing" state belongs to the application (bench/app/release_latency.py).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hotkey/hotkey.h"
#include "hotkey/x11/x11_keyboard_source.h"

namespace {

using Clock = std::chrono::steady_clock;

class Released {
 public:
  void report() {
    const std::lock_guard guard(mutex_);
    at_ = Clock::now();
    changed_.notify_all();
  }
  void reset() {
    const std::lock_guard guard(mutex_);
    at_.reset();
  }
  std::optional<Clock::time_point> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return at_.has_value(); });
    return at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> at_;
};

void send(Display* display, KeySym key, bool down) {
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), down ? True : False, CurrentTime);
  XSync(display, False);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::stoi(argv[1])) : 20;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("hotkey-release: cannot open the X display\n", stderr);
    return 1;
  }
  Released released;
  tovira::HotkeyListenerOptions options;
  options.source = tovira::x11::make_x11_keyboard_source();
  options.hotkey_modifiers = std::vector<std::string>{"cmd", "shift"};
  options.hotkey_key = "space";
  options.dispatch = [](const tovira::HotkeyCallback& report) { report(); };
  tovira::HotkeyListener listener([] {}, [&] { released.report(); }, options);
  listener.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::mt19937 randomness(17);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same runs every time
  std::uniform_real_distribution<double> hold(0.5, 1.5);
  std::uniform_real_distribution<double> delay(0.030, 0.070);
  std::vector<double> hand;
  std::vector<double> at_once;
  int missed = 0;
  for (int run = 0; run < 2 * runs; ++run) {
    const bool by_hand = run % 2 == 0;
    released.reset();
    send(display, XK_Super_L, true);
    send(display, XK_Shift_L, true);
    send(display, XK_space, true);
    std::this_thread::sleep_for(std::chrono::duration<double>(hold(randomness)));
    std::vector<double> delays = {delay(randomness), delay(randomness)};
    std::sort(delays.begin(), delays.end());
    const auto sent = Clock::now();
    send(display, XK_space, false);
    if (by_hand) {
      std::this_thread::sleep_until(sent + std::chrono::duration<double>(delays[0]));
      send(display, XK_Shift_L, false);
      std::this_thread::sleep_until(sent + std::chrono::duration<double>(delays[1]));
    } else {
      send(display, XK_Shift_L, false);
    }
    send(display, XK_Super_L, false);
    const auto at = released.wait();
    if (!at) {
      ++missed;
      continue;
    }
    (by_hand ? hand : at_once)
        .push_back(std::chrono::duration<double, std::milli>(*at - sent).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  listener.stop();
  XCloseDisplay(display);
  std::printf("release -> hotkey report, released as a hand does: median %.2f ms (n=%zu)\n",
              median(hand), hand.size());
  std::printf("release -> hotkey report, released all at once:    median %.2f ms (n=%zu)\n",
              median(at_once), at_once.size());
  if (missed > 0) {
    std::printf("FAIL: %d releases were never reported\n", missed);
    return 1;
  }
  return 0;
}
