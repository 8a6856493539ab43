// What a paste replaced on the clipboard: kept before the paste (in memory, and in the rescue
// file against a kill), put back afterwards unless a newer copy has come, restored at the next
// start if a run ended first.
#include <utility>

#include "app/production/desktop_actions.h"
#include "common/log.h"
#include "paste/clipboard_contents.h"

namespace tovira {

bool DesktopActions::put_back_clipboard(const std::string& before, const std::string& pasted) {
  std::optional<std::string> written;
  {
    const std::lock_guard lock(remembered_lock_);
    written = last_pasted_;
  }
  if (newer_copy_since_paste(written.value_or(pasted))) {
    log_line("[Clipboard] A newer copy replaced the pasted text: it stays on the clipboard");
    forget_kept();
    return true;
  }
  // What was kept along with that text goes back whole (copy_to_clipboard); any other text alone.
  if (!copy_to_clipboard(before)) {
    return false;
  }
  forget_kept();
  return true;
}

bool DesktopActions::newer_copy_since_paste(const std::string& written) const {
  const auto clipboard = parts_.clipboard;
  if (!clipboard) {
    return false;
  }
  ClipboardHolder holder = ClipboardHolder::Unknown;
  try {
    holder = clipboard->holder();
  } catch (const std::exception&) {  // unknown: what the clipboard holds decides
  }
  if (holder == ClipboardHolder::Us) {
    return false;
  }
  // Only the text is read: our paste offers no other type, so any other type offered is a copy.
  ClipboardContents now;
  try {
    now = clipboard->read_all(0);
  } catch (const std::exception& e) {
    now.error = e.what();
  }
  if (now.error) {
    log_line("Error reading clipboard: " + *now.error);
    return false;
  }
  // Its owner gone, the clipboard holds nothing: nothing newer to keep over what the paste
  // replaced.
  if (now.holds_nothing() && now.left_out.empty()) {
    return false;
  }
  if (holder == ClipboardHolder::Another) {
    return true;
  }
  return now.text != written || !now.others.empty() || !now.left_out.empty();
}

std::optional<std::string> DesktopActions::keep_before_paste(ClipboardContents before,
                                                             const std::string& pasted) {
  if (before.error || before.holds_nothing()) {
    return std::nullopt;
  }
  if (const auto left_out = left_out_line(before, CLIPBOARD_KEEP_BOUND)) {
    log_line(*left_out);
  }
  // A clipboard of other types only is put back all the same: its text stands as empty.
  std::optional<std::string> text = before.text.value_or("");
  const std::lock_guard lock(remembered_lock_);
  // The last paste's own text still there: what the user had is what was kept for that one.
  if (kept_ && before.others.empty() && before.text == last_pasted_) {
    return text;
  }
  kept_ = std::move(before);
  if (is_marked_secret(*kept_)) {
    // A password is not written anywhere; a kill during the paste loses it, as its manager
    // would have cleared it anyway.
    if (parts_.clipboard_rescue) {
      parts_.clipboard_rescue->forget();
    }
  } else if (parts_.clipboard_rescue) {
    if (const auto failure = parts_.clipboard_rescue->keep(*kept_, pasted)) {
      log_line("[Clipboard] What the clipboard held is kept in memory only during the paste: " +
               *failure);
    }
  }
  return text;
}

void DesktopActions::forget_kept() {
  const std::lock_guard lock(remembered_lock_);
  kept_.reset();
  if (parts_.clipboard_rescue) {
    parts_.clipboard_rescue->forget();
  }
}

void DesktopActions::recover_clipboard() {
  const auto clipboard = parts_.clipboard;
  if (!clipboard || !parts_.clipboard_rescue) {
    return;
  }
  {
    // A paste of this run has written the file since: it is that paste's to put back.
    const std::lock_guard lock(remembered_lock_);
    if (kept_) {
      return;
    }
  }
  try {
    if (const auto line = ::tovira::recover_clipboard(*clipboard, *parts_.clipboard_rescue)) {
      log_line(*line);
    }
  } catch (const std::exception& e) {
    log_line(std::string("[Clipboard] The clipboard kept by the last run was not put back: ") +
             e.what());
  }
}

ClipboardContents DesktopActions::read_clipboard_contents() const {
  const auto clipboard = parts_.clipboard;
  ClipboardContents result;
  if (!clipboard) {
    result.error = "no clipboard available";
  } else {
    try {
      result = clipboard->read_all(CLIPBOARD_KEEP_BOUND);
    } catch (const std::exception& e) {
      result = ClipboardContents{};
      result.error = e.what();
    }
  }
  if (result.error) {
    log_line("Error reading clipboard: " + *result.error);
  }
  return result;
}

std::optional<std::string> DesktopActions::last_copied_text() {
  const auto clipboard = parts_.clipboard;
  if (!clipboard) {
    return std::nullopt;
  }
  try {
    return clipboard->last_copied();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void DesktopActions::remember_clipboard() {
  const auto clipboard = parts_.clipboard;
  if (!clipboard) {
    return;
  }
  // Taken before the read: a change while it runs makes the text read untrustworthy.
  const std::optional<std::uint64_t> before = clipboard->revision();
  if (!before) {
    return;
  }
  ClipboardContents read;
  try {
    read = clipboard->read_all(CLIPBOARD_KEEP_BOUND);
  } catch (const std::exception&) {
    return;  // the paste asks again, and says what went wrong then
  }
  if (read.error) {
    return;
  }
  const std::lock_guard lock(remembered_lock_);
  remembered_ = RememberedClipboard{*before, std::move(read)};
}

ClipboardContents DesktopActions::clipboard_before_paste() {
  std::optional<RememberedClipboard> remembered;
  {
    const std::lock_guard lock(remembered_lock_);
    remembered.swap(remembered_);
  }
  const auto clipboard = parts_.clipboard;
  if (remembered && clipboard && clipboard->revision() == remembered->revision) {
    return std::move(remembered->contents);
  }
  return read_clipboard_contents();
}

}  // namespace tovira
