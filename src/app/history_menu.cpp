/*
 * Builds the history part of the menu: a submenu of recent texts, an optional window item and the
 * retry item. Titles are cut to one line, while each command keeps the full text to paste.
 */
#include "app/history_menu.h"

#include <set>
#include <utility>

#include "common/text.h"

namespace tovira {

// Blank runs become one space before the length is measured. With limit 7, "hello world" is cut to
// "hello ", trimmed and ended with the ellipsis. The limit must be at least 1, as limit - 1 wraps
// around at 0.
std::string shortened(const std::string& text, std::size_t limit) {
  std::string line;
  bool blank = false;
  for (const char c : text::trim(text)) {
    const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (space) {
      blank = true;
      continue;
    }
    if (blank && !line.empty()) {
      line += ' ';
    }
    blank = false;
    line += c;
  }
  if (text::length(line) <= limit) {
    return line;
  }
  return text::trim(text::prefix(line, limit - 1)) + "\u2026";
}

std::vector<MenuEntry> history_menu_entries(History* history, const HistoryMenuActions& actions) {
  std::vector<MenuEntry> recent;
  std::set<std::string> titles;
  if (history != nullptr) {
    // A few more than shown: entries without text (failures, silence) are skipped.
    for (const HistoryEntry& entry : history->recent(RECENT_COUNT * 4)) {
      if (recent.size() == RECENT_COUNT) {
        break;
      }
      if (text::trim(entry.final_text).empty()) {
        continue;
      }
      // Titles find an entry again: the same text twice gets a number.
      std::string title = shortened(entry.final_text, RECENT_TITLE_CHARS);
      const std::string base = title;
      // Different texts can also share a shortened title. Three equal ones become "Hi", "Hi (2)"
      // and "Hi (3)"; the number may push a title past RECENT_TITLE_CHARS.
      for (int n = 2; titles.count(title) != 0; ++n) {
        title = base + " (" + std::to_string(n) + ")";
      }
      titles.insert(title);
      recent.push_back(MenuEntry::command(
          title, [paste = actions.paste_again, text = entry.final_text] { paste(text); }));
    }
  }
  // Reached with a null history too, or when each entry read was blank.
  if (recent.empty()) {
    recent.push_back(MenuEntry::label("No dictations yet"));
  }
  std::vector<MenuEntry> entries;
  entries.push_back(MenuEntry::submenu(RECENT_MENU, std::move(recent)));
  if (actions.open_window) {
    entries.push_back(MenuEntry::command(HISTORY_WINDOW_ITEM, actions.open_window));
  }
  entries.push_back(MenuEntry::command(RETRY_LAST_FAILED_ITEM, actions.retry_last_failed));
  return entries;
}

}  // namespace tovira
