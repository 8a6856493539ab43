/*
 * Sorts what a clipboard offers into types kept with their bytes and types merely named, under one
 * shared byte budget. Each item keep_within_bound() stores shrinks what room_left() reports for
 * the next, so the order of the calls decides what is kept. The text does not count towards the
 * budget.
 */
#include "paste/clipboard_contents.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tovira {
namespace {

// Lets "text/plain; charset=UTF-8" match the spelling in NOT_OWN.
std::string lower_without_spaces(std::string_view type) {
  std::string result;
  for (const char c : type) {
    if (c != ' ') {
      result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return result;
}

}  // namespace

std::size_t ClipboardContents::others_size() const {
  std::size_t size = 0;
  for (const ClipboardItem& item : others) {
    size += item.bytes.size();
  }
  return size;
}

bool is_kept_as_own_type(std::string_view type) {
  static constexpr std::array<std::string_view, 3> NOT_OWN{"text/plain", "text/plain;charset=utf-8",
                                                           "application/x-qt-image"};
  // Tested first because the mark has no slash and would be turned away below, losing it when the
  // clipboard is put back.
  if (type == SECRET_HINT_TYPE) {
    return true;
  }
  const std::string name = lower_without_spaces(type);
  // X11's text names (UTF8_STRING, STRING, TEXT, COMPOUND_TEXT) and its protocol's targets carry
  // no slash; every MIME type does.
  if (name.find('/') == std::string::npos) {
    return false;
  }
  // Only these exact names are turned away; "text/plain;charset=iso-8859-1" is still kept as its
  // own type.
  return std::find(NOT_OWN.begin(), NOT_OWN.end(), name) == NOT_OWN.end();
}

bool is_marked_secret(const ClipboardContents& contents) {
  return std::any_of(contents.others.begin(), contents.others.end(), [](const ClipboardItem& item) {
    return item.type == SECRET_HINT_TYPE && item.bytes == "secret";
  });
}

std::size_t room_left(const ClipboardContents& contents, std::size_t bound) {
  const std::size_t used = contents.others_size();
  // The sizes are unsigned, so a plain subtraction would wrap to a huge room once the bound is
  // passed.
  return used >= bound ? 0 : bound - used;
}

void keep_within_bound(ClipboardContents& contents, std::string type,
                       std::optional<std::string> bytes, std::size_t bound) {
  // An exact fit is kept: with a bound of 100 and 60 used, 40 bytes go in and 41 do not. A smaller
  // type offered later can still fit.
  if (bytes && bytes->size() <= room_left(contents, bound)) {
    contents.others.push_back(ClipboardItem{std::move(type), std::move(*bytes)});
  } else {
    contents.left_out.push_back(std::move(type));
  }
}

std::optional<std::string> left_out_line(const ClipboardContents& contents, std::size_t bound) {
  if (contents.left_out.empty()) {
    return std::nullopt;
  }
  std::string names;
  for (const std::string& type : contents.left_out) {
    names += (names.empty() ? "" : ", ") + type;
  }
  return "[Clipboard] Not kept to put back after the paste (over " + std::to_string(bound) +
         " bytes together, or unreadable): " + names + (contents.text ? "; its text is kept" : "");
}

}  // namespace tovira
