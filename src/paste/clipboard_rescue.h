#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "paste/clipboard_contents.h"
#include "paste/desktop_backend.h"

namespace tovira {

// What the clipboard held before a paste replaced it, in a private file until it is put back: a
// run killed in between (SIGKILL, a crash, the session ending) leaves it for the next start,
// where the clipboard has otherwise lost it with its owner.
class ClipboardRescue {
 public:
  // Nothing is written without a file.
  explicit ClipboardRescue(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

  // In $XDG_RUNTIME_DIR: private to the user, in memory, gone at logout with the clipboard itself.
  // Nothing where there is no such folder: a clipboard (a password copied, say) is not written to
  // a disk that keeps it.
  static std::optional<std::filesystem::path> default_file();

  struct Kept {
    ClipboardContents before;
    std::string pasted;  // the text the paste put in its place
    bool operator==(const Kept&) const = default;
  };

  // Before the paste replaces `before` with `pasted`. The failure's description, if any.
  std::optional<std::string> keep(const ClipboardContents& before, const std::string& pasted);
  // Once it is back (or a newer copy has taken its place).
  void forget();
  // What a run left; nothing without a file, or with one that cannot be read as one of ours.
  [[nodiscard]] std::optional<Kept> load() const;
  [[nodiscard]] const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  std::optional<std::filesystem::path> file_;
};

// At start: what a run killed during a paste left goes back on the clipboard, while it holds
// nothing or only that run's pasted text; a copy made since stays, and the file goes. The file
// stays when the clipboard cannot be read or written now. The line for the log, if anything
// was found.
std::optional<std::string> recover_clipboard(Clipboard& clipboard, ClipboardRescue& rescue);

}  // namespace tovira
