#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "paste/desktop_backend.h"
#include "wayland/pipe_io.h"

namespace tovira::wayland {

// The types a text selection of ours is offered as, UTF-8 first.
const std::vector<std::string>& offered_text_types();
// The type to ask a selection for: UTF-8 text before the older names; nullopt when nothing
// offered is plain text (an image, a list of files).
std::optional<std::string> choose_text_type(const std::vector<std::string>& offered);

// The clipboard through the compositor's data-control protocol, which works without keyboard
// focus. Its own connection dispatches on an event thread; the text is handed to readers by a
// writer thread, so a reader that never reads holds up nobody.
class DataControlClipboard : public Clipboard {
 public:
  // nullptr and `reason` set when there is no compositor or it lacks the protocol.
  static std::unique_ptr<DataControlClipboard> open(std::string& reason,
                                                    const std::optional<std::string>& display = {});
  DataControlClipboard(const DataControlClipboard&) = delete;
  DataControlClipboard& operator=(const DataControlClipboard&) = delete;
  // The compositor clears the selection if it is still ours.
  ~DataControlClipboard() override;

  // Succeeds once the compositor has made `text` the selection.
  Attempt write(const std::string& text) override;
  ClipboardText read() override;
  // Each type offered is read on its own; one over the room left stops being read at once.
  ClipboardContents read_all(std::size_t bound) override;
  Attempt write_all(const ClipboardContents& contents) override;
  // Counts the selections the compositor announces, ours included.
  [[nodiscard]] std::optional<std::uint64_t> revision() const override;
  // Ours while the compositor has not cancelled the source of our last write: any other
  // program's selection cancels it.
  ClipboardHolder holder() override;

  struct State;

 private:
  explicit DataControlClipboard(std::unique_ptr<State> state);
  // `offer` (the selection when the reading began) asked for `type` and read, up to `limit`;
  // `replaced` once another selection has taken its place.
  PipeText receive(void* offer, const std::string& type, size_t limit, bool& replaced);
  ClipboardContents read_contents(std::size_t bound, bool with_others);
  ClipboardContents read_offer(std::size_t bound, bool with_others, bool& replaced);
  std::unique_ptr<State> state_;
};

std::shared_ptr<Clipboard> make_data_control_clipboard(
    std::string& reason, const std::optional<std::string>& display = {});

}  // namespace tovira::wayland
