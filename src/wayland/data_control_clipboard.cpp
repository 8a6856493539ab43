/*
 * Gives a program without focus the clipboard, through the compositor's data-control protocol.
 * Events keep State up to date on the connection's event thread: the offers and their types, the
 * current selection, and our own sources with the bytes they serve. Calls from other threads reach
 * these through run_on_event_thread; reading and holder make a roundtrip first, so that they see
 * what was set before them. Writing registers a source and then checks that it survived. Reading
 * asks the current offer for one type at a time through a pipe and starts over if another copy
 * replaced it.
 */
#include "wayland/data_control_clipboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <string_view>

#include "wayland/connection.h"
#include "wayland/pipe_io.h"
#include "wayland/wlr-data-control-unstable-v1-client-protocol.h"

namespace tovira::wayland {
namespace {

constexpr double OPEN_TIMEOUT = 5.0;
constexpr double WRITE_TIMEOUT = 3.0;
// Reading waits for another program to hand the text over (as long as Qt allows it on X11).
constexpr double READ_TIMEOUT = 6.0;
// A program that takes our text but stops reading it for this long is dropped.
constexpr double STALL_TIMEOUT = 10.0;
// Reading the types other than text: none is asked for after this long.
constexpr auto READ_ALL_BUDGET = std::chrono::seconds(3);

// Brings spellings of one type together: "Text/Plain; charset=UTF-8" becomes
// "text/plain;charset=utf-8". The cast to unsigned char is needed because tolower is undefined for
// most negative values.
std::string normalised(std::string_view type) {
  std::string result;
  for (const char c : type) {
    if (c != ' ') {
      result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return result;
}

}  // namespace

const std::vector<std::string>& offered_text_types() {
  static const std::vector<std::string> types{"text/plain;charset=utf-8", "text/plain",
                                              "UTF8_STRING", "TEXT", "STRING"};
  return types;
}

// The outer loop runs over the preferences, so their order decides, not the offer's: STRING,
// text/plain and UTF8_STRING give UTF8_STRING. The type comes back in the spelling it was offered
// in, because that is what receive has to ask for.
std::optional<std::string> choose_text_type(const std::vector<std::string>& offered) {
  // The X names without a charset come last: TEXT and STRING may be Latin-1.
  static constexpr std::array<std::string_view, 5> PREFERENCE{
      "text/plain;charset=utf-8", "utf8_string", "text/plain", "text", "string"};
  for (const std::string_view wanted : PREFERENCE) {
    const auto found = std::find_if(offered.begin(), offered.end(), [&](const std::string& type) {
      return normalised(type) == wanted;
    });
    if (found != offered.end()) {
      return *found;
    }
  }
  return std::nullopt;
}

// Everything but the connection and the writer is touched on the event thread only.
struct DataControlClipboard::State {
  // A selection of ours for which no cancellation has been handled yet. The bytes are shared, so
  // the names offered for the text can point at one string, and the id tells sources apart even
  // when a later one gets the address of a destroyed one.
  struct Source {
    uint64_t id;
    // What is served for each type offered.
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> by_type;
  };

  std::unique_ptr<Connection> connection;
  PipeWriter writer{STALL_TIMEOUT};
  zwlr_data_control_manager_v1* manager = nullptr;
  zwlr_data_control_v1* device = nullptr;
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
  zwlr_data_control_offer_v1* selection = nullptr;
  std::map<zwlr_data_control_source_v1*, Source> sources;
  uint64_t last_source_id = 0;
  // Read from any thread: every selection the compositor announces, and whether it still does.
  std::atomic<uint64_t> selections{0};
  std::atomic<bool> hearing{true};

  ~State() {
    // Before the connection goes: its thread may still deliver events to these.
    const auto release = [this] {
      for (const auto& [source, unused] : sources) {
        zwlr_data_control_source_v1_destroy(source);
      }
      sources.clear();
      for (const auto& [offer, unused] : offers) {
        zwlr_data_control_offer_v1_destroy(offer);
      }
      offers.clear();
      if (device != nullptr) {
        zwlr_data_control_v1_destroy(device);
      }
      if (manager != nullptr) {
        zwlr_data_control_manager_v1_destroy(manager);
      }
      device = nullptr;
      manager = nullptr;
    };
    if (!connection->run_on_event_thread(release, WRITE_TIMEOUT)) {
      release();
    }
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
    // Makes the entry even if no type follows, so that the destructor finds the offer. The
    // listener has to be added within this event, because the types come right after it.
    self->offers[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &OFFER_LISTENER, self);
  }

  static void on_selection(void* data, zwlr_data_control_v1* /*device*/,
                           zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<State*>(data);
    // A null offer means an empty clipboard and ends the old one just the same. The comparison
    // keeps an offer that is announced twice from being destroyed while it is still the selection.
    if (self->selection != nullptr && self->selection != offer) {
      self->forget(self->selection);
    }
    self->selection = offer;
    self->selections.fetch_add(1);
  }

  static void on_finished(void* data, zwlr_data_control_v1* device) {
    auto* self = static_cast<State*>(data);
    zwlr_data_control_v1_destroy(device);
    // The null device is what the queued tasks test before they use the protocol; hearing tells
    // revision() the same, which may read it from any thread.
    self->device = nullptr;
    self->hearing.store(false);
  }

  static void on_send(void* data, zwlr_data_control_source_v1* source, const char* type,
                      int32_t fd) {
    auto* self = static_cast<State*>(data);
    const auto found = self->sources.find(source);
    if (found == self->sources.end()) {
      close(fd);
      return;
    }
    const auto served = found->second.by_type.find(std::string_view(type));
    if (served == found->second.by_type.end()) {
      close(fd);  // a type never offered: nothing to hand over
      return;
    }
    // Passing the shared pointer lets the writer hold on to the bytes when on_cancelled drops the
    // source in the middle of a transfer.
    self->writer.send(fd, served->second);
  }

  static void on_cancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* self = static_cast<State*>(data);
    // The missing entry is how source_alive, and with it write_all and holder, learns that the
    // clipboard was lost.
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
  if (!state->connection) {
    return nullptr;
  }
  Connection& connection = *state->connection;
  // Version 1 even from a newer compositor: the device listener below has handlers for three
  // events, and one added by a later version would find none.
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
  zwlr_data_control_v1_add_listener(state->device, &DEVICE_LISTENER, state.get());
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
  if (auto failure = connection.failure()) {
    return Attempt::failed(*failure);
  }
  return Attempt::worth_retrying("the Wayland event thread did not answer in time");
}

}  // namespace

Attempt DataControlClipboard::write(const std::string& text) {
  ClipboardContents contents;
  contents.text = text;
  return write_all(contents);
}

// Offers the contents as a new source, waits for the compositor to handle it and then checks that
// the source is still alive. Each of the three steps has its own WRITE_TIMEOUT, so a slow
// compositor can take it past 3 s in all.
Attempt DataControlClipboard::write_all(const ClipboardContents& contents) {
  static constexpr zwlr_data_control_source_v1_listener SOURCE_LISTENER{State::on_send,
                                                                        State::on_cancelled};
  State& state = *state_;
  // Offered in order: the other types as they were, then the text under each of its names.
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> offered;
  for (const ClipboardItem& item : contents.others) {
    offered.emplace_back(item.type, std::make_shared<const std::string>(item.bytes));
  }
  if (contents.text) {
    auto shared_text = std::make_shared<const std::string>(*contents.text);
    for (const std::string& type : offered_text_types()) {
      offered.emplace_back(type, shared_text);
    }
  }
  std::optional<uint64_t> id;
  const bool ran = state.connection->run_on_event_thread(
      [&] {
        if (state.device == nullptr) {
          return;
        }
        zwlr_data_control_source_v1* source =
            zwlr_data_control_manager_v1_create_data_source(state.manager);
        zwlr_data_control_source_v1_add_listener(source, &SOURCE_LISTENER, &state);
        State::Source served{++state.last_source_id, {}};
        for (const auto& [type, bytes] : offered) {
          // emplace keeps the first entry, so a type that appears twice is offered once: were
          // text/plain among the others, its bytes would win over the text for that name.
          if (served.by_type.emplace(type, bytes).second) {
            zwlr_data_control_source_v1_offer(source, type.c_str());
          }
        }
        id = served.id;
        state.sources.emplace(source, std::move(served));
        zwlr_data_control_v1_set_selection(state.device, source);
      },
      WRITE_TIMEOUT);
  if (!ran) {
    return not_run(*state.connection);
  }
  if (!id) {
    return Attempt::failed("the compositor withdrew the clipboard access");
  }
  // Once the compositor has handled set_selection, a source it did not take is cancelled.
  if (Attempt answered = state.connection->roundtrip(WRITE_TIMEOUT); !answered.ok()) {
    return answered;
  }
  bool ours = false;
  if (!state.connection->run_on_event_thread([&] { ours = state.source_alive(*id); },
                                             WRITE_TIMEOUT)) {
    return not_run(*state.connection);
  }
  if (!ours) {
    return Attempt::worth_retrying("another program took the clipboard at once");
  }
  return Attempt::succeeded();
}

// Needs neither the event thread nor a roundtrip, as both values are atomic, so it can lag behind
// events not yet dispatched. Two equal counts mean that no selection event was handled in between.
std::optional<std::uint64_t> DataControlClipboard::revision() const {
  if (!state_->hearing.load()) {
    return std::nullopt;
  }
  return state_->selections.load();
}

ClipboardHolder DataControlClipboard::holder() {
  State& state = *state_;
  // Whatever another program set before now has reached us (and cancelled our source) after this.
  if (!state.connection->roundtrip(READ_TIMEOUT).ok()) {
    return ClipboardHolder::Unknown;
  }
  std::optional<ClipboardHolder> holder;
  const bool ran = state.connection->run_on_event_thread(
      [&] {
        if (state.device == nullptr) {
          return;
        }
        holder = state.last_source_id != 0 && state.source_alive(state.last_source_id)
                     ? ClipboardHolder::Us
                     : ClipboardHolder::Another;
      },
      READ_TIMEOUT);
  return ran && holder ? *holder : ClipboardHolder::Unknown;
}

ClipboardText DataControlClipboard::read() {
  // The bound of 0 is not looked at, because read_offer returns after the text when the others are
  // not wanted.
  ClipboardContents contents = read_contents(0, false);
  return ClipboardText{std::move(contents.text), std::move(contents.error)};
}

ClipboardContents DataControlClipboard::read_all(std::size_t bound) {
  return read_contents(bound, true);
}

// Asks for one type of the given offer and reads it from a pipe on the calling thread. The offer
// serves only for comparison with the current selection, since it may have been destroyed
// meanwhile; the request itself goes to state.selection. replaced is set to true when they differ
// and is otherwise left as it was.
PipeText DataControlClipboard::receive(void* offer, const std::string& type, size_t limit,
                                       bool& replaced) {
  State& state = *state_;
  std::array<int, 2> ends{};
  // Close-on-exec: a child process that inherited the write end would keep the pipe from reaching
  // its end while it ran.
  if (pipe2(ends.data(), O_CLOEXEC) != 0) {
    return PipeText{std::nullopt, "cannot make a pipe: " + error_text(errno)};
  }
  std::optional<std::string> gone;
  // Asked on the event thread; when the selection is our own, that thread serves it while this
  // one reads.
  const bool ran = state.connection->run_on_event_thread(
      [&] {
        if (state.device == nullptr) {
          gone = "the compositor withdrew the clipboard access";
        } else if (state.selection != offer) {
          replaced = true;
          gone = "another copy replaced the clipboard while it was read";
        } else {
          zwlr_data_control_offer_v1_receive(state.selection, type.c_str(), ends[1]);
        }
      },
      READ_TIMEOUT);
  // The request carries a copy of the write end.
  close(ends[1]);
  if (!ran || gone) {
    close(ends[0]);
    return PipeText{std::nullopt, ran ? *gone : not_run(*state.connection).reason()};
  }
  return read_pipe(ends[0], READ_TIMEOUT, limit);
}

ClipboardContents DataControlClipboard::read_contents(std::size_t bound, bool with_others) {
  // A copy in between: read the newer one from the start, so that no types of two copies mix.
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool replaced = false;
    // An error of another kind leaves replaced false and is returned at once, without a second
    // try; three replaced reads in a row end in the error below.
    ClipboardContents contents = read_offer(bound, with_others, replaced);
    if (!replaced) {
      return contents;
    }
  }
  ClipboardContents changing;
  changing.error = "the clipboard kept changing while it was read";
  return changing;
}

ClipboardContents DataControlClipboard::read_offer(std::size_t bound, bool with_others,
                                                   bool& replaced) {
  State& state = *state_;
  ClipboardContents contents;
  // Whatever another program set before now has reached us after this.
  if (const Attempt answered = state.connection->roundtrip(READ_TIMEOUT); !answered.ok()) {
    contents.error = answered.reason();
    return contents;
  }
  bool withdrawn = false;
  void* offer = nullptr;
  std::vector<std::string> types;
  const bool ran = state.connection->run_on_event_thread(
      [&] {
        withdrawn = state.device == nullptr;
        if (withdrawn || state.selection == nullptr) {
          return;
        }
        // Both are copied for use on this thread. The types have to be, since a new selection
        // destroys the offer and erases its list.
        offer = state.selection;
        types = state.offers[state.selection];
      },
      READ_TIMEOUT);
  if (!ran) {
    contents.error = not_run(*state.connection).reason();
  }
  if (withdrawn) {
    contents.error = "the compositor withdrew the clipboard access";
  }
  if (contents.error || offer == nullptr) {
    return contents;
  }
  if (const std::optional<std::string> text_type = choose_text_type(types)) {
    // Text is read without a limit; bound applies to the other types. If the offer was replaced,
    // the error returned here goes no further than read_contents, which drops it and starts again.
    PipeText text = receive(offer, *text_type, SIZE_MAX, replaced);
    if (text.error) {
      contents.error = std::move(text.error);
      return contents;
    }
    contents.text = std::move(text.text);
  }
  if (!with_others) {
    return contents;
  }
  // Checked before a type is asked for, not during its read: one begun at 2.9 s may still use its
  // own READ_TIMEOUT, so the whole can last longer than the budget.
  const auto deadline = std::chrono::steady_clock::now() + READ_ALL_BUDGET;
  for (std::string& type : types) {
    if (!is_kept_as_own_type(type)) {
      continue;
    }
    const size_t room = room_left(contents, bound);
    std::optional<std::string> bytes;
    // One byte more than the room: a type that fills it exactly still fits.
    if (room > 0 && std::chrono::steady_clock::now() < deadline) {
      // Only the bytes are taken: the error of a type that cannot be read is dropped and does not
      // spoil the text already read. With 100 bytes of room the limit is 101, so that a larger
      // type can be told from one that just fits.
      bytes = receive(offer, type, room + 1, replaced).text;
      if (replaced) {
        return contents;
      }
    }
    // Called without bytes too, when the room or the time ran out or the read failed, so that each
    // type meant to be kept is still passed on.
    keep_within_bound(contents, std::move(type), std::move(bytes), bound);
  }
  return contents;
}

std::shared_ptr<Clipboard> make_data_control_clipboard(std::string& reason,
                                                       const std::optional<std::string>& display) {
  return DataControlClipboard::open(reason, display);
}

}  // namespace tovira::wayland
