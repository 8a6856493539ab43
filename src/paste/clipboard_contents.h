#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a clipboard holds beyond its text (an image, text/html, a file manager's list of files, an
// application's own types), so that a paste can put all of it back.
namespace tovira {

// How many bytes of the types other than text are kept to put back after a paste, together.
// The program that copied keeps its own copy; a large image is not held a second time here.
// The text is kept whatever its size.
constexpr std::size_t CLIPBOARD_KEEP_BOUND = std::size_t{16} << 20U;

struct ClipboardItem {
  std::string type;   // as the clipboard offered it (a MIME type)
  std::string bytes;  // exactly as its program handed it over
  bool operator==(const ClipboardItem&) const = default;
};

struct ClipboardContents {
  std::optional<std::string> text;    // absent when the clipboard held no text
  std::vector<ClipboardItem> others;  // the other types, in the order they were offered
  std::vector<std::string> left_out;  // types offered but not kept (over the bound, unreadable)
  std::optional<std::string> error;   // set when the clipboard could not be read at all

  // Nothing to put back: no text and no other type.
  [[nodiscard]] bool holds_nothing() const { return !text && others.empty(); }
  [[nodiscard]] std::size_t others_size() const;
  bool operator==(const ClipboardContents&) const = default;
};

// Whether a type the clipboard offers is one of the names of its plain text (served from the
// text itself), or a name of the display server's own protocol (TARGETS, TIMESTAMP) or a
// toolkit's stand-in (Qt's application/x-qt-image): none of these is kept as a type of its own.
bool is_kept_as_own_type(std::string_view type);

// The mark password managers put beside a password they copy, for clipboard histories to skip it.
inline constexpr std::string_view SECRET_HINT_TYPE = "x-kde-passwordManagerHint";
// Whether the clipboard holds a password so marked: it goes back with its mark, never to a file.
bool is_marked_secret(const ClipboardContents& contents);

// The bytes still free under `bound` once `contents` holds what it holds.
std::size_t room_left(const ClipboardContents& contents, std::size_t bound);

// Adds `type` with `bytes` when it fits under `bound`; otherwise (or with no bytes: the reading
// stopped at the bound or failed) names it among the types left out.
void keep_within_bound(ClipboardContents& contents, std::string type,
                       std::optional<std::string> bytes, std::size_t bound);

// The log line that names the types left out under `bound`, or nothing when none were.
std::optional<std::string> left_out_line(const ClipboardContents& contents, std::size_t bound);

}  // namespace tovira
