#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stats/active_app/active_app.h"

namespace tovira::wayland {

// The 32-bit values of a state array as the compositor sends it (native byte order); a trailing
// partial value is ignored.
std::vector<uint32_t> parse_states(const void* data, size_t size);

// What the compositor has said about its windows, each change taking effect on the window's
// `done`, as the protocol asks. Knows nothing of the protocol objects: windows are keys.
class ToplevelTracker {
 public:
  using Key = uintptr_t;
  void app_id(Key window, std::string app_id);
  void states(Key window, std::vector<uint32_t> states);
  void done(Key window);
  void closed(Key window);
  // The app_id of the activated window (the latest to become so, should there be several);
  // "Unknown" when none is, or its app_id is empty.
  [[nodiscard]] std::string front_app() const;

 private:
  struct Window {
    std::optional<std::string> pending_app_id;
    std::optional<std::vector<uint32_t>> pending_states;
    std::string app_id;
    bool activated = false;
    uint64_t activated_at = 0;
  };
  std::map<Key, Window> windows_;
  uint64_t activations_ = 0;
};

// The application in front on wlroots compositors (foreign-toplevel management), kept up to date
// by an event thread of its own so that asking costs no round trip.
class ForeignToplevelFrontApp {
 public:
  // nullptr and `reason` set when there is no compositor or it lacks the protocol.
  static std::unique_ptr<ForeignToplevelFrontApp> open(
      std::string& reason, const std::optional<std::string>& display = {});
  ForeignToplevelFrontApp(const ForeignToplevelFrontApp&) = delete;
  ForeignToplevelFrontApp& operator=(const ForeignToplevelFrontApp&) = delete;
  ~ForeignToplevelFrontApp();

  [[nodiscard]] std::string front_app() const;

  struct State;

 private:
  explicit ForeignToplevelFrontApp(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

std::optional<ActiveAppQuery> make_foreign_toplevel_front_app(
    std::string& reason, const std::optional<std::string>& display = {});

}  // namespace tovira::wayland
