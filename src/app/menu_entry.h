#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tovira {

// One entry of the status item's menu. Titles are unique: they find an entry again.
struct MenuEntry {
  enum class Kind { Label, Action, Toggle, Separator, Submenu };
  Kind kind = Kind::Action;
  std::string title;
  std::function<void()> action;     // Action and Toggle
  bool checked = false;             // Toggle; the action sets the check mark, clicking does not
  std::vector<MenuEntry> children;  // Submenu

  static MenuEntry label(std::string title) {
    return {Kind::Label, std::move(title), {}, false, {}};
  }
  static MenuEntry separator() { return {Kind::Separator, {}, {}, false, {}}; }
  static MenuEntry command(std::string title, std::function<void()> action) {
    return {Kind::Action, std::move(title), std::move(action), false, {}};
  }
  static MenuEntry toggle(std::string title, bool checked, std::function<void()> action) {
    return {Kind::Toggle, std::move(title), std::move(action), checked, {}};
  }
  static MenuEntry submenu(std::string title, std::vector<MenuEntry> children) {
    return {Kind::Submenu, std::move(title), {}, false, std::move(children)};
  }
  // A toggle of which exactly one in its submenu is checked (a radio mark).
  static MenuEntry choice(std::string title, bool checked, std::function<void()> action) {
    MenuEntry entry = toggle(std::move(title), checked, std::move(action));
    entry.exclusive = true;
    return entry;
  }
  bool exclusive = false;
};

}  // namespace tovira
