#include "hotkey/x11/key_debouncer.h"

namespace tovira::x11 {

namespace {

// Unsigned difference: X time stamps wrap around after 49 days.
std::uint32_t elapsed(std::uint32_t from, std::uint32_t to) {
  return static_cast<std::uint32_t>(to - from);
}

}  // namespace

void KeyDebouncer::flush(std::vector<Transition>& out) {
  if (!pending_) {
    return;
  }
  down_since_.erase(pending_->keycode);
  out.push_back({pending_->keycode, false});
  pending_.reset();
}

std::vector<KeyDebouncer::Transition> KeyDebouncer::expire(double now) {
  std::vector<Transition> out;
  if (pending_ && now >= pending_->deadline) {
    flush(out);
  }
  return out;
}

std::vector<KeyDebouncer::Transition> KeyDebouncer::press(unsigned keycode,
                                                          std::uint32_t server_ms) {
  std::vector<Transition> out;
  if (pending_ && pending_->keycode == keycode &&
      elapsed(pending_->server_ms, server_ms) <= REPEAT_WINDOW_MS) {
    pending_.reset();  // a repeat: the key never went up
    host_ = Host::RepeatsInPairs;
    return out;
  }
  if (passed_at_once_ && passed_at_once_->keycode == keycode &&
      passed_at_once_->held_ms >= SHORTEST_REPEAT_DELAY_MS &&
      elapsed(passed_at_once_->server_ms, server_ms) <= REPEAT_WINDOW_MS) {
    // A repeat pair after all: its release has gone out, so this one counts as a new press.
    host_ = Host::RepeatsInPairs;
  }
  passed_at_once_.reset();
  // Any other held-back release is real; pass it on first to keep the order of events.
  flush(out);
  if (down_since_.try_emplace(keycode, server_ms).second) {
    out.push_back({keycode, true});
  }
  return out;
}

std::vector<KeyDebouncer::Transition> KeyDebouncer::release(unsigned keycode,
                                                            std::uint32_t server_ms, double now) {
  std::vector<Transition> out;
  if (pending_ && pending_->keycode == keycode) {
    return out;
  }
  flush(out);
  const auto held = down_since_.find(keycode);
  if (held == down_since_.end()) {
    return out;
  }
  if (keycode < repeating_keys_.size() && !repeating_keys_.test(keycode)) {
    down_since_.erase(held);
    out.push_back({keycode, false});
    return out;
  }
  if (host_ == Host::Unknown && elapsed(held->second, server_ms) >= LEARN_AFTER_MS) {
    host_ = Host::PressesOnly;
  }
  if (host_ == Host::PressesOnly || (host_ == Host::Unknown && server_repeats_)) {
    const std::uint32_t held_ms = elapsed(held->second, server_ms);
    down_since_.erase(held);
    out.push_back({keycode, false});
    passed_at_once_ = Released{keycode, server_ms, held_ms};
    return out;
  }
  pending_ = Pending{keycode, server_ms, now + REPEAT_WINDOW_MS / 1000.0};
  return out;
}

void KeyDebouncer::set_server_repeats(bool repeats) {
  server_repeats_ = repeats;
  // Its repeat turned off, the server may now have a remote viewer that repeats in pairs.
  if (!repeats && host_ == Host::PressesOnly) {
    host_ = Host::Unknown;
  }
}

std::optional<double> KeyDebouncer::deadline() const {
  if (!pending_) {
    return std::nullopt;
  }
  return pending_->deadline;
}

void KeyDebouncer::clear() {
  down_since_.clear();
  pending_.reset();
  passed_at_once_.reset();
}

}  // namespace tovira::x11
