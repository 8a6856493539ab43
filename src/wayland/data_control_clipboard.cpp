/*
 * Reads and writes the clipboard through the compositor's wlr data-control protocol. open() binds
 * the manager and device, waits for the first events on the caller's thread and then hands
 * dispatching to the connection's event thread, where the State callbacks track the offers, the
 * current selection and our own sources. write() and read() post tasks to that thread and use a
 * roundtrip to know that earlier requests and events have been handled, while the text itself
 * travels through pipes. revision() reads two atomics and needs no task.
 */
#include "wayland/data_control_clipboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <map>
#include <string_view>

#include "wayland/connection.h"
#include "wayland/pipe_io.h"
#include "wayland/wlr-data-control-unstable-v1-client-protocol.h"

namespace tovira::wayland {
namespace {

// Timeouts are in seconds and bound one wait, not a whole call: write() waits up to three times,
// so it can take about 9 seconds with the 3 below.
constexpr double OPEN_TIMEOUT = 5.0;
constexpr double WRITE_TIMEOUT = 3.0;
// Reading waits for another program to hand the text over (as long as Qt allows it on X11).
constexpr double READ_TIMEOUT = 6.0;
// A program that takes our text but stops reading it for this long is dropped.
constexpr double STALL_TIMEOUT = 10.0;

// Lower-cases a type and drops its spaces so that different spellings compare equal: "text/plain;
// charset=UTF-8" becomes "text/plain;charset=utf-8". The cast to unsigned char is needed because
// tolower is undefined for negative values other than EOF.
std::string normalised(std::string_view type) {
  std::string result;
  for (const char c : type) {
    if (c != ' ') result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return result;
}

}  // namespace

const std::vector<std::string>& offered_text_types() {
  static const std::vector<std::string> types{"text/plain;charset=utf-8", "text/plain",
                                              "UTF8_STRING", "TEXT", "STRING"};
  return types;
}

std::optional<std::string> choose_text_type(const std::vector<std::string>& offered) {
  // The X names without a charset come last: TEXT and STRING may be Latin-1.
  static constexpr std::array<std::string_view, 5> PREFERENCE{
      "text/plain;charset=utf-8", "utf8_string", "text/plain", "text", "string"};
  for (const std::string_view wanted : PREFERENCE) {
    // The outer loop runs over the preferences, so the order in which a program lists its types
    // does not matter: given "STRING" and then "UTF8_STRING", the latter wins. The offered
    // spelling is returned, not the normalised one, because read() sends it back in its request.
    const auto found = std::find_if(offered.begin(), offered.end(), [&](const std::string& type) {
      return normalised(type) == wanted;
    });
    if (found != offered.end()) return *found;
  }
  return std::nullopt;
}

// Everything but the connection and the writer is touched on the event thread only.
struct DataControlClipboard::State {
  struct Source {
    // Identifies a source for source_alive(). The pointer would not do, since a later source may
    // be allocated at the address of a destroyed one.
    uint64_t id;
    std::shared_ptr<const std::string> text;
  };

  std::unique_ptr<Connection> connection;
  PipeWriter writer{STALL_TIMEOUT};
  zwlr_data_control_manager_v1* manager = nullptr;
  zwlr_data_control_v1* device = nullptr;
  // The types announced so far for each offer we hold. An entry also means that the offer's proxy
  // is still ours to destroy.
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
  zwlr_data_control_offer_v1* selection = nullptr;
  std::map<zwlr_data_control_source_v1*, Source> sources;
  uint64_t last_source_id = 0;
  // Read from any thread: every selection the compositor announces, and whether it still does.
  std::atomic<uint64_t> selections{0};
  // Turns false for good when the device is finished. revision() then has no answer, so that a
  // counter that has stopped is not mistaken for an unchanged clipboard.
  std::atomic<bool> hearing{true};

  ~State() {
    // Before the connection goes: its thread may still deliver events to these.
    const auto release = [this] {
      for (const auto& [source, unused] : sources)
        zwlr_data_control_source_v1_destroy(source);
      sources.clear();
      for (const auto& [offer, unused] : offers)
        zwlr_data_control_offer_v1_destroy(offer);
      offers.clear();
      if (device != nullptr) zwlr_data_control_v1_destroy(device);
      if (manager != nullptr) zwlr_data_control_manager_v1_destroy(manager);
      device = nullptr;
      manager = nullptr;
    };
    // False means the task will not run later either, so running it here cannot release the
    // objects twice.
    if (!connection->run_on_event_thread(release, WRITE_TIMEOUT)) release();
  }

  bool source_alive(uint64_t id) const {
    return std::any_of(sources.begin(), sources.end(),
                       [&](const auto& entry) { return entry.second.id == id; });
  }

  static void on_offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
    auto* self = static_cast<State*>(data);
    self->offers[offer].emplace_back(type);
  }

  static void on_data_offer(void* data, zwlr_data_control_v1* /*device*/,
                            zwlr_data_control_offer_v1* offer) {
    static constexpr zwlr_data_control_offer_v1_listener OFFER_LISTENER{on_offer_type};
    auto* self = static_cast<State*>(data);
    // Creates the entry before any type arrives, so an offer that announces no type is still known
    // and gets destroyed.
    self->offers[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &OFFER_LISTENER, self);
  }

  static void on_selection(void* data, zwlr_data_control_v1* /*device*/,
                           zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<State*>(data);
    // The replaced offer is of no further use and is destroyed here. The new one is null when the
    // clipboard is empty; that still counts as a change, and read() then finds nothing to ask for.
    if (self->selection != nullptr && self->selection != offer) self->forget(self->selection);
    self->selection = offer;
    self->selections.fetch_add(1);
  }

  static void on_finished(void* data, zwlr_data_control_v1* device) {
    auto* self = static_cast<State*>(data);
    // The null device is what later write() and read() tasks check before they send a request.
    zwlr_data_control_v1_destroy(device);
    self->device = nullptr;
    self->hearing.store(false);
  }

  static void on_send(void* data, zwlr_data_control_source_v1* source, const char* /*type*/,
                      int32_t fd) {
    auto* self = static_cast<State*>(data);
    const auto found = self->sources.find(source);
    // The descriptor arrived with the event and is ours, so it has to be closed even when there is
    // nothing to send. Otherwise it would leak and the reader would not see the end of the pipe.
    if (found == self->sources.end()) {
      close(fd);
      return;
    }
    self->writer.send(fd, found->second.text);
  }

  // Runs when another selection replaces this source, including one from our own next write().
  // Erasing the entry is what makes source_alive() false for its id.
  static void on_cancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* self = static_cast<State*>(data);
    self->sources.erase(source);
    zwlr_data_control_source_v1_destroy(source);
  }

  void forget(zwlr_data_control_offer_v1* offer) {
    offers.erase(offer);
    zwlr_data_control_offer_v1_destroy(offer);
  }
};

std::unique_ptr<DataControlClipboard> DataControlClipboard::open(
    std::string& reason, const std::optional<std::string>& display) {
  auto state = std::make_unique<State>();
  state->connection = Connection::open(reason, display);
  if (!state->connection) return nullptr;
  Connection& connection = *state->connection;
  // Version 1 of the protocol has just the three device events that the listener below handles.
  state->manager = static_cast<zwlr_data_control_manager_v1*>(
      connection.bind(zwlr_data_control_manager_v1_interface, 1));
  if (state->manager == nullptr) {
    reason =
        "the compositor offers no clipboard access for programs without focus "
        "(zwlr_data_control_manager_v1)";
    return nullptr;
  }
  if (connection.seat() == nullptr) {
    reason = "the compositor has no seat";
    return nullptr;
  }
  static constexpr zwlr_data_control_v1_listener DEVICE_LISTENER{
      State::on_data_offer, State::on_selection, State::on_finished};
  state->device = zwlr_data_control_manager_v1_get_data_control(state->manager, connection.seat());
  // libwayland keeps the pointer to the listener, hence the static table. The State pointer given
  // as data stays valid when the unique_ptr moves into the finished object, as the State itself
  // does not move.
  zwlr_data_control_v1_add_listener(state->device, &DEVICE_LISTENER, state.get());
  // No event thread exists yet, so the callbacks run inside this call, on the calling thread. The
  // listener must be set before it, or the first events would find no handler.
  if (const Attempt answered = connection.roundtrip(OPEN_TIMEOUT); !answered.ok()) {
    reason = answered.reason();
    return nullptr;
  }
  connection.start_event_thread();
  return std::unique_ptr<DataControlClipboard>(new DataControlClipboard(std::move(state)));
}

DataControlClipboard::DataControlClipboard(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

DataControlClipboard::~DataControlClipboard() = default;

namespace {

// Why a task did not run: the connection broke, or the event thread was too busy.
Attempt not_run(const Connection& connection) {
  // A recorded failure is checked first because trying again on a broken connection is pointless;
  // a busy thread may well answer next time.
  if (auto failure = connection.failure()) return Attempt::failed(*failure);
  return Attempt::worth_retrying("the Wayland event thread did not answer in time");
}

}  // namespace

Attempt DataControlClipboard::write(const std::string& text) {
  static constexpr zwlr_data_control_source_v1_listener SOURCE_LISTENER{State::on_send,
                                                                        State::on_cancelled};
  State& state = *state_;
  // An immutable copy, because programs may ask for the text long after write() has returned and
  // the caller's string is gone.
  auto shared_text = std::make_shared<const std::string>(text);
  std::optional<uint64_t> id;
  const bool ran = state.connection->run_on_event_thread(
      [&] {
        // Leaves id empty, which tells the caller below that the task ran but there was no device
        // to set a selection on.
        if (state.device == nullptr) return;
        zwlr_data_control_source_v1* source =
            zwlr_data_control_manager_v1_create_data_source(state.manager);
        zwlr_data_control_source_v1_add_listener(source, &SOURCE_LISTENER, &state);
        // The types have to be offered before set_selection; the protocol treats an offer made
        // afterwards as an error.
        for (const std::string& type : offered_text_types()) {
          zwlr_data_control_source_v1_offer(source, type.c_str());
        }
        // Ids start at 1 and are not reused, so each write() can ask about its own source.
        id = ++state.last_source_id;
        state.sources.emplace(source, State::Source{*id, shared_text});
        zwlr_data_control_v1_set_selection(state.device, source);
      },
      WRITE_TIMEOUT);
  if (!ran) return not_run(*state.connection);
  if (!id) return Attempt::failed("the compositor withdrew the clipboard access");
  // Once the compositor has handled set_selection, a source it did not take is cancelled.
  if (Attempt answered = state.connection->roundtrip(WRITE_TIMEOUT); !answered.ok()) {
    return answered;
  }
  bool ours = false;
  // A second task, because sources belongs to the event thread. After the roundtrip, a
  // cancellation sent in reply to set_selection has already run on_cancelled, so a missing id
  // means the selection was lost.
  if (!state.connection->run_on_event_thread([&] { ours = state.source_alive(*id); },
                                             WRITE_TIMEOUT)) {
    return not_run(*state.connection);
  }
  if (!ours) return Attempt::worth_retrying("another program took the clipboard at once");
  return Attempt::succeeded();
}

std::optional<std::uint64_t> DataControlClipboard::revision() const {
  // Compare two results to detect a change: the counter rises by one for each announcement, even
  // if the new text equals the old.
  if (!state_->hearing.load()) return std::nullopt;
  return state_->selections.load();
}

ClipboardText DataControlClipboard::read() {
  State& state = *state_;
  // Whatever another program set before now has reached us after this.
  if (const Attempt answered = state.connection->roundtrip(READ_TIMEOUT); !answered.ok()) {
    return ClipboardText{std::nullopt, answered.reason()};
  }
  std::array<int, 2> ends{};
  if (pipe2(ends.data(), O_CLOEXEC) != 0) {
    return ClipboardText{std::nullopt, "cannot make a pipe: " + error_text(errno)};
  }
  // Filled in by the task below through references. That is sound because a task that misses its
  // deadline is dropped and cannot touch these locals later.
  bool withdrawn = false;
  std::optional<std::string> type;
  // Asked on the event thread; when the selection is our own, that thread serves it while this
  // one reads.
  const bool ran = state.connection->run_on_event_thread(
      [&] {
        // Device, selection and offers are looked at in one task, so no event can replace the
        // selection between choosing the type and sending the request.
        withdrawn = state.device == nullptr;
        if (withdrawn || state.selection == nullptr) return;
        type = choose_text_type(state.offers[state.selection]);
        if (type) zwlr_data_control_offer_v1_receive(state.selection, type->c_str(), ends[1]);
      },
      READ_TIMEOUT);
  // The request carries a copy of the write end.
  close(ends[1]);
  // The read end is useless without a request. Of the three cases, an empty clipboard or one
  // without plain text is not an error, so it gives an empty result without a reason.
  if (!ran || withdrawn || !type) {
    close(ends[0]);
    if (!ran) return ClipboardText{std::nullopt, not_run(*state.connection).reason()};
    if (withdrawn)
      return ClipboardText{std::nullopt, "the compositor withdrew the clipboard access"};
    return {};
  }
  // The end of the text shows as end of file, which comes once every copy of the write end is
  // closed. Had our own copy stayed open above, this would wait until the timeout.
  PipeText received = read_pipe(ends[0], READ_TIMEOUT);
  return ClipboardText{std::move(received.text), std::move(received.error)};
}

std::shared_ptr<Clipboard> make_data_control_clipboard(std::string& reason,
                                                       const std::optional<std::string>& display) {
  return DataControlClipboard::open(reason, display);
}

}  // namespace tovira::wayland
