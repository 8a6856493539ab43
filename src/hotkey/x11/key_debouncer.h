#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tovira::x11 {

// Turns the key events an X server sends into one clean down/up sequence per key code. The raw
// events and the grab's core events of the trigger key overlap, so a press of a key that is down
// and a release of a key that is up change nothing (xdotool also sends duplicate releases).
//
// A release followed within REPEAT_WINDOW_MS (server time) by a press of the same key is
// auto-repeat from a client-side repeating host (VNC, nested servers) and changes nothing either,
// which is why a release may be held back for that long before it is passed on. Holding back costs
// every dictation that much latency, so it happens only where pairs may come:
// - a server that repeats held keys by itself, reported to this listener as presses only
//   (detectable auto-repeat), sends no pairs; a host that repeats on the client side turns the
//   server's repeat off, or keys would repeat twice. Releases pass at once there.
// - otherwise a key held for LEARN_AFTER_MS without a repeat pair shows that this host does not
//   send them, and from then on releases pass at once.
// A pair seen at any time (a remote session attached to this display) turns holding back on again
// for good; its release has gone out by then, so that one pair counts as a release and a press.
//
// Only a key held for a repeat delay can repeat, and keys the server is set not to repeat (the
// modifiers, on every stock keymap) never do: a quick release and press of such a key is two real
// events and teaches nothing, and the release of a key that does not repeat passes at once. Our
// own paste chord taps Control, and the user (or a script) may press it again within the window;
// learning from that would hold back every release that follows.
class KeyDebouncer {
 public:
  static constexpr std::uint32_t REPEAT_WINDOW_MS = 30;
  // Longer than any repeat delay a desktop offers, so a repeating host has sent its first pair.
  static constexpr std::uint32_t LEARN_AFTER_MS = 2000;
  // Shorter than any repeat delay a desktop offers.
  static constexpr std::uint32_t SHORTEST_REPEAT_DELAY_MS = 100;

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
  [[nodiscard]] bool is_down(unsigned keycode) const { return down_since_.contains(keycode); }
  // Forgets the keys that are down; what was learnt about the host stays.
  void clear();
  // Whether the server itself repeats held keys as presses only (see above).
  void set_server_repeats(bool repeats);
  // The key codes the server repeats when held (XKB's per-key repeat); until told, every key may.
  void set_repeating_keys(const std::bitset<256>& keys) { repeating_keys_ = keys; }
  // Whether this host has been seen to repeat in release/press pairs.
  [[nodiscard]] bool pairs_seen() const { return host_ == Host::RepeatsInPairs; }

 private:
  enum class Host { Unknown, RepeatsInPairs, PressesOnly };

  void flush(std::vector<Transition>& out);

  struct Pending {
    unsigned keycode;
    std::uint32_t server_ms;
    double deadline;
  };
  struct Released {
    unsigned keycode;
    std::uint32_t server_ms;
    std::uint32_t held_ms;
  };
  std::map<unsigned, std::uint32_t> down_since_;  // key code -> server time of its press
  std::optional<Pending> pending_;
  std::optional<Released> passed_at_once_;  // the last release that was not held back
  Host host_ = Host::Unknown;
  bool server_repeats_ = false;
  std::bitset<256> repeating_keys_ = std::bitset<256>().set();
};

}  // namespace tovira::x11
