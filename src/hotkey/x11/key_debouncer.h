#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace tovira::x11 {

// Turns the key events an X server sends into one clean down/up sequence per key code. The raw
// events and the grab's core events of the trigger key overlap, so a press of a key that is down
// and a release of a key that is up change nothing (xdotool also sends duplicate releases). A
// release followed within REPEAT_WINDOW_MS (server time) by a press of the same key is auto-repeat
// from a client-side repeating host (VNC, nested servers) and changes nothing either, which is why
// a release is held back for that long before it is passed on.
class KeyDebouncer {
 public:
  static constexpr std::uint32_t REPEAT_WINDOW_MS = 30;

  struct Transition {
    unsigned keycode;
    bool down;
    bool operator==(const Transition&) const = default;
  };

  // Each call returns the transitions that are due, in order. `server_ms` is the event's X server
  // time stamp; `now` is the listener's own clock in seconds (any origin). Pairs are judged by the
  // server's times, so a listener that falls behind does not mistake two taps for a repeat.
  std::vector<Transition> press(unsigned keycode, std::uint32_t server_ms);
  std::vector<Transition> release(unsigned keycode, std::uint32_t server_ms, double now);
  // Passes on a held-back release once its window has ended without a press (call it only when no
  // event is waiting to be read).
  std::vector<Transition> expire(double now);
  // When the held-back release falls due, on the listener's clock.
  [[nodiscard]] std::optional<double> deadline() const;
  [[nodiscard]] bool is_down(unsigned keycode) const { return down_.contains(keycode); }
  void clear();

 private:
  void flush(std::vector<Transition>& out);

  struct Pending {
    unsigned keycode;
    std::uint32_t server_ms;
    double deadline;
  };
  std::set<unsigned> down_;
  std::optional<Pending> pending_;
};

}  // namespace tovira::x11
