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

std::vector<KeyDebouncer::Transition> KeyDebouncer::press(unsigned keycode, double now) {
  std::vector<Transition> out = expire(now);
  if (pending_ && pending_->keycode == keycode) {
    pending_.reset();  // a repeat: the key never went up
    return out;
  }
  // Another key's release is not a repeat pair any more; keep the order of events.
  flush(out);
  if (down_.insert(keycode).second) out.push_back({keycode, true});
  return out;
}

std::vector<KeyDebouncer::Transition> KeyDebouncer::release(unsigned keycode, double now) {
  std::vector<Transition> out = expire(now);
  if (pending_ && pending_->keycode == keycode) return out;
  flush(out);
  if (down_.contains(keycode)) pending_ = Pending{keycode, now + REPEAT_WINDOW};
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
