#include "hotkey/x11/key_debouncer.h"

namespace tovira::x11 {

void KeyDebouncer::flush(std::vector<Transition>& out) {
  if (!pending_) return;
  down_.erase(pending_->keycode);
  out.push_back({pending_->keycode, false});
  pending_.reset();
}

std::vector<KeyDebouncer::Transition> KeyDebouncer::expire(double now) {
  std::vector<Transition> out;
  if (pending_ && now >= pending_->deadline) flush(out);
  return out;
}

std::vector<KeyDebouncer::Transition> KeyDebouncer::press(unsigned keycode,
                                                          std::uint32_t server_ms) {
  std::vector<Transition> out;
  // Unsigned difference: X time stamps wrap around after 49 days.
  if (pending_ && pending_->keycode == keycode &&
      static_cast<std::uint32_t>(server_ms - pending_->server_ms) <= REPEAT_WINDOW_MS) {
    pending_.reset();  // a repeat: the key never went up
    return out;
  }
  // Any other held-back release is real; pass it on first to keep the order of events.
  flush(out);
  if (down_.insert(keycode).second) out.push_back({keycode, true});
  return out;
}

std::vector<KeyDebouncer::Transition> KeyDebouncer::release(unsigned keycode,
                                                            std::uint32_t server_ms, double now) {
  std::vector<Transition> out;
  if (pending_ && pending_->keycode == keycode) return out;
  flush(out);
  if (down_.contains(keycode)) {
    pending_ = Pending{keycode, server_ms, now + REPEAT_WINDOW_MS / 1000.0};
  }
  return out;
}

std::optional<double> KeyDebouncer::deadline() const {
  if (!pending_) return std::nullopt;
  return pending_->deadline;
}

void KeyDebouncer::clear() {
  down_.clear();
  pending_.reset();
}

}  // namespace tovira::x11
