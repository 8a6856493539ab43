#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "app/services.h"
#include "history/history.h"

namespace tovira {

// The menu's history entries: "Recent" (the last few texts; choosing one types it again),
// "History…" (the window, when there is one) and "Retry Last Failed".
struct HistoryMenuActions {
  std::function<void(const std::string& text)> paste_again;
  std::function<void()> retry_last_failed;
  std::function<void()> open_window;  // empty: no "History…" entry
};

inline constexpr const char* RECENT_MENU = "Recent";
inline constexpr const char* HISTORY_WINDOW_ITEM = "History\u2026";
inline constexpr const char* RETRY_LAST_FAILED_ITEM = "Retry Last Failed";
inline constexpr std::size_t RECENT_COUNT = 5;
inline constexpr std::size_t RECENT_TITLE_CHARS = 40;

// `history` may be absent: "Recent" then says so.
std::vector<MenuEntry> history_menu_entries(History* history, const HistoryMenuActions& actions);

// One line of a text for a menu: blanks folded, cut to `limit` characters with an ellipsis.
std::string shortened(const std::string& text, std::size_t limit);

}  // namespace tovira
