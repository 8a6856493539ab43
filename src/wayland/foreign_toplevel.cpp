/*
 * Keeps the app_id of the activated window at hand by following the compositor's foreign-toplevel
 * events. Those events reach static callbacks that pass them to the tracker, which holds app_id
 * and state changes back until the window's done. After a done, a close or the manager's finish,
 * the tracker's answer is copied into a string under a mutex, and front_app() reads only that
 * copy. Opening connects, binds the manager, attaches its listener, makes one round trip and only
 * then starts the event thread, so the first answer is in place before anyone can ask.
 */
#include "wayland/foreign_toplevel.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "wayland/connection.h"
#include "wayland/wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace tovira::wayland {
namespace {

constexpr double OPEN_TIMEOUT = 5.0;
constexpr double CLOSE_TIMEOUT = 2.0;
constexpr std::string_view UNKNOWN = "Unknown";

}  // namespace

// The division rounds down: 10 bytes give 2 values and the last 2 bytes are dropped. An empty
// array may come with a null pointer, which memcpy must not be given, hence the check.
std::vector<uint32_t> parse_states(const void* data, size_t size) {
  std::vector<uint32_t> states(size / sizeof(uint32_t));
  if (!states.empty()) {
    std::memcpy(states.data(), data, states.size() * sizeof(uint32_t));
  }
  return states;
}

void ToplevelTracker::app_id(Key window, std::string app_id) {
  windows_[window].pending_app_id = std::move(app_id);
}

void ToplevelTracker::states(Key window, std::vector<uint32_t> states) {
  windows_[window].pending_states = std::move(states);
}

// Exchanging with an empty optional takes the pending value and clears it, so a later done that
// brings only a new app_id leaves the activation as it was. A window not seen before gets its
// entry here or in the setters.
void ToplevelTracker::done(Key window) {
  Window& applied = windows_[window];
  if (applied.pending_app_id) {
    applied.app_id = *std::exchange(applied.pending_app_id, {});
  }
  if (applied.pending_states) {
    const std::vector<uint32_t> states = *std::exchange(applied.pending_states, {});
    const bool activated =
        std::find(states.begin(), states.end(), ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) !=
        states.end();
    // Only the change from inactive to active takes a new number; a repeated activated state keeps
    // the old one. If A becomes active as 1 and B as 2, B is in front; should B lose the state
    // while A still has it, A is in front again.
    if (activated && !applied.activated) {
      applied.activated_at = ++activations_;
    }
    applied.activated = activated;
  }
}

void ToplevelTracker::closed(Key window) {
  windows_.erase(window);
}

std::string ToplevelTracker::front_app() const {
  const Window* front = nullptr;
  // Numbers start at 1 and are not reused, so two activated windows cannot tie and the map's key
  // order has no say in the result.
  for (const auto& [key, window] : windows_) {
    if (window.activated && (front == nullptr || window.activated_at > front->activated_at)) {
      front = &window;
    }
  }
  if (front == nullptr || front->app_id.empty()) {
    return std::string(UNKNOWN);
  }
  return front->app_id;
}

// The tracker and the protocol objects are touched on the event thread only; the answer is kept
// aside for any thread.
struct ForeignToplevelFrontApp::State {
  std::unique_ptr<Connection> connection;
  zwlr_foreign_toplevel_manager_v1* manager = nullptr;
  std::set<zwlr_foreign_toplevel_handle_v1*> handles;
  ToplevelTracker tracker;
  mutable std::mutex front_mutex;
  std::string front{UNKNOWN};

  ~State() {
    // The destructor body runs before the members go, so the handles and manager are released
    // while the connection object still exists. The manager is null once on_finished has destroyed
    // it, and is then skipped here.
    const auto release = [this] {
      for (auto* handle : handles) {
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
      }
      handles.clear();
      if (manager != nullptr) {
        zwlr_foreign_toplevel_manager_v1_stop(manager);
        zwlr_foreign_toplevel_manager_v1_destroy(manager);
        manager = nullptr;
      }
    };
    if (!connection->run_on_event_thread(release, CLOSE_TIMEOUT)) {
      release();
    }
  }

  // The answer is worked out before the lock is taken, so a thread asking for it waits for no more
  // than a string move. Call it after each change to the tracker that should be seen.
  void publish() {
    std::string now = tracker.front_app();
    const std::lock_guard lock(front_mutex);
    front = std::move(now);
  }

  static ToplevelTracker::Key key(zwlr_foreign_toplevel_handle_v1* handle) {
    return reinterpret_cast<ToplevelTracker::Key>(handle);
  }

  static void on_title(void* /*data*/, zwlr_foreign_toplevel_handle_v1* /*handle*/,
                       const char* /*title*/) {}
  static void on_app_id(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* app_id) {
    static_cast<State*>(data)->tracker.app_id(key(handle), app_id);
  }
  static void on_output(void* /*data*/, zwlr_foreign_toplevel_handle_v1* /*handle*/,
                        wl_output* /*output*/) {}
  static void on_state(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
    static_cast<State*>(data)->tracker.states(key(handle),
                                              parse_states(states->data, states->size));
  }
  static void on_done(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = static_cast<State*>(data);
    self->tracker.done(key(handle));
    self->publish();
  }
  // The handle leaves the set before it is destroyed; left there, it would be destroyed a second
  // time by on_finished or the destructor. Dropping the tracker entry also keeps a later handle at
  // the same address from inheriting old state.
  static void on_closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = static_cast<State*>(data);
    self->tracker.closed(key(handle));
    self->handles.erase(handle);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
    self->publish();
  }
  static void on_parent(void* /*data*/, zwlr_foreign_toplevel_handle_v1* /*handle*/,
                        zwlr_foreign_toplevel_handle_v1* /*parent*/) {}

  static void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1* /*manager*/,
                          zwlr_foreign_toplevel_handle_v1* handle) {
    // The entries must follow the order of the protocol's listener struct; on_output stands twice
    // because entering and leaving an output are both ignored. The table is static since
    // libwayland keeps the pointer, not a copy.
    static constexpr zwlr_foreign_toplevel_handle_v1_listener HANDLE_LISTENER{
        on_title, on_app_id, on_output, on_output, on_state, on_done, on_closed, on_parent};
    auto* self = static_cast<State*>(data);
    self->handles.insert(handle);
    // Attached before this callback returns, so the handle's first app_id, state and done find
    // their listener.
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &HANDLE_LISTENER, self);
  }
  static void on_finished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
    // The compositor stops telling: what we know would only go stale.
    auto* self = static_cast<State*>(data);
    // With each window forgotten, the publish below turns the answer into "Unknown".
    for (auto* handle : self->handles) {
      self->tracker.closed(key(handle));
      zwlr_foreign_toplevel_handle_v1_destroy(handle);
    }
    self->handles.clear();
    zwlr_foreign_toplevel_manager_v1_destroy(manager);
    self->manager = nullptr;
    self->publish();
  }
};

std::unique_ptr<ForeignToplevelFrontApp> ForeignToplevelFrontApp::open(
    std::string& reason, const std::optional<std::string>& display) {
  auto state = std::make_unique<State>();
  state->connection = Connection::open(reason, display);
  if (!state->connection) {
    return nullptr;
  }
  state->manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
      state->connection->bind(zwlr_foreign_toplevel_manager_v1_interface, 3));
  if (state->manager == nullptr) {
    reason =
        "the compositor does not name its windows to other programs "
        "(zwlr_foreign_toplevel_manager_v1)";
    return nullptr;
  }
  static constexpr zwlr_foreign_toplevel_manager_v1_listener MANAGER_LISTENER{State::on_toplevel,
                                                                              State::on_finished};
  // The listener has to be in place before the round trip dispatches anything, or the first
  // windows would go unnoticed. The raw State pointer stays good when the unique_ptr is moved into
  // the object below, because the State itself does not move.
  zwlr_foreign_toplevel_manager_v1_add_listener(state->manager, &MANAGER_LISTENER, state.get());
  // The windows there are now, each with its first done.
  if (const Attempt answered = state->connection->roundtrip(OPEN_TIMEOUT); !answered.ok()) {
    reason = answered.reason();
    return nullptr;
  }
  state->connection->start_event_thread();
  return std::unique_ptr<ForeignToplevelFrontApp>(new ForeignToplevelFrontApp(std::move(state)));
}

ForeignToplevelFrontApp::ForeignToplevelFrontApp(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

ForeignToplevelFrontApp::~ForeignToplevelFrontApp() = default;

std::string ForeignToplevelFrontApp::front_app() const {
  const std::lock_guard lock(state_->front_mutex);
  return state_->front;
}

std::optional<ActiveAppQuery> make_foreign_toplevel_front_app(
    std::string& reason, const std::optional<std::string>& display) {
  std::shared_ptr<ForeignToplevelFrontApp> front = ForeignToplevelFrontApp::open(reason, display);
  if (!front) {
    return std::nullopt;
  }
  // The query shares ownership of the object, so the connection and its event thread last as long
  // as some copy of the query does.
  return ActiveAppQuery([front] { return front->front_app(); });
}

}  // namespace tovira::wayland
