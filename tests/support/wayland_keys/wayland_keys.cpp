// A virtual keyboard for tests on a wlroots compositor that, unlike a one-shot typing tool, holds
// keys down for as long as the test wants. Commands come one per line on standard input (or one
// per argument, then it ends); each is answered with "ok" or "error: ..." once the compositor
// has handled it:
//
//   down NAME    press the key of the xkb keysym NAME (Super_L, Shift_L, space, v, Escape, ...)
//   up NAME      release it
//   type TEXT    press and release each character of TEXT (Shift where the keymap needs it)
//   quit         release every key still down and end (end of input does the same)
//
//   WAYLAND_DISPLAY=... tovira-wl-keys ["down Control_L" "type a" "up Control_L"]
//   WAYLAND_DISPLAY=... tovira-wl-keys --stay
//
// sway offers its clients a keyboard only while one exists, and a client binds it only when it is
// offered, so keys sent by a keyboard that has just come are lost to windows that started before
// it. With --stay, the program answers "ok" once its keyboard is there and then keeps it, sending
// nothing, until the compositor goes away.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "wayland/virtual-keyboard-unstable-v1-client-protocol.h"

namespace {

// Evdev codes are xkb keycodes less this offset.
constexpr xkb_keycode_t EVDEV_OFFSET = 8;

struct Globals {
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t version) {
  auto* globals = static_cast<Globals*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && globals->seat == nullptr) {
    globals->seat = static_cast<wl_seat*>(
        wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 1U)));
  } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    globals->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  }
}

void on_global_remove(void* /*data*/, wl_registry* /*registry*/, uint32_t /*name*/) {}

const wl_registry_listener REGISTRY_LISTENER = {on_global, on_global_remove};

class Keyboard {
 public:
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  Keyboard(Keyboard&&) = delete;
  Keyboard& operator=(Keyboard&&) = delete;
  Keyboard() = default;
  ~Keyboard() {
    if (state_ != nullptr) {
      xkb_state_unref(state_);
    }
    if (keymap_ != nullptr) {
      xkb_keymap_unref(keymap_);
    }
    if (context_ != nullptr) {
      xkb_context_unref(context_);
    }
    // Every proxy goes before the connection, so that leak checkers see nothing left behind.
    if (keyboard_ != nullptr) {
      zwp_virtual_keyboard_v1_destroy(keyboard_);
    }
    if (globals_.manager != nullptr) {
      zwp_virtual_keyboard_manager_v1_destroy(globals_.manager);
    }
    if (globals_.seat != nullptr) {
      wl_seat_destroy(globals_.seat);
    }
    if (registry_ != nullptr) {
      wl_registry_destroy(registry_);
    }
    if (display_ != nullptr) {
      wl_display_disconnect(display_);
    }
  }

  // The reason it cannot serve, if any.
  std::optional<std::string> connect() {
    display_ = wl_display_connect(nullptr);
    if (display_ == nullptr) {
      return "cannot connect to the Wayland display";
    }
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &REGISTRY_LISTENER, &globals_);
    if (wl_display_roundtrip(display_) < 0) {
      return "the compositor closed the connection";
    }
    if (globals_.seat == nullptr) {
      return "the compositor has no seat";
    }
    if (globals_.manager == nullptr) {
      return "the compositor offers no virtual keyboard";
    }
    keyboard_ =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals_.manager, globals_.seat);

    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const xkb_rule_names names{};  // the default rules, model and layout
    keymap_ = context_ == nullptr
                  ? nullptr
                  : xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap_ == nullptr) {
      return "cannot compile the default keymap";
    }
    state_ = xkb_state_new(keymap_);
    if (auto failure = upload_keymap()) {
      return failure;
    }
    return sync() ? std::nullopt : std::optional<std::string>("the compositor refused the keymap");
  }

  // Sends what the compositor has not had yet and waits until it handled all of it.
  bool sync() { return wl_display_roundtrip(display_) >= 0; }

  // Until the connection ends.
  void stay() {
    while (wl_display_dispatch(display_) >= 0) {
    }
  }

  std::optional<std::string> down(const std::string& name) {
    const auto code = keycode_of_name(name);
    if (!code) {
      return "unknown key " + name;
    }
    if (std::find(held_.begin(), held_.end(), *code) != held_.end()) {
      return name + " is down";
    }
    press(*code, true);
    return std::nullopt;
  }

  std::optional<std::string> up(const std::string& name) {
    const auto code = keycode_of_name(name);
    if (!code) {
      return "unknown key " + name;
    }
    if (std::find(held_.begin(), held_.end(), *code) == held_.end()) {
      return name + " is not down";
    }
    press(*code, false);
    return std::nullopt;
  }

  std::optional<std::string> type(const std::string& text) {
    // Every character is looked up first, so that a bad one types nothing at all.
    std::vector<std::pair<xkb_keycode_t, bool>> strokes;
    for (const char32_t character : decode_utf8(text)) {
      const xkb_keysym_t keysym = xkb_utf32_to_keysym(character);
      const auto stroke = keysym == XKB_KEY_NoSymbol ? std::nullopt : find_keysym(keysym);
      if (!stroke) {
        return "no key types U+" + hex(character);
      }
      strokes.push_back(*stroke);
    }
    const auto shift = keycode_of_name("Shift_L");
    for (const auto& [code, shifted] : strokes) {
      const bool add_shift = shifted && shift && !shift_held();
      if (add_shift) {
        press(*shift, true);
      }
      press(code, true);
      press(code, false);
      if (add_shift) {
        press(*shift, false);
      }
    }
    return std::nullopt;
  }

  void release_all() {
    while (!held_.empty()) {
      press(held_.back(), false);
    }
  }

 private:
  std::optional<std::string> upload_keymap() {
    char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (text == nullptr) {
      return "cannot write out the keymap";
    }
    const std::size_t size = std::strlen(text) + 1;  // the terminating NUL is part of it
    const int fd = memfd_create("tovira-wl-keys-keymap", MFD_CLOEXEC);
    bool written = fd >= 0;
    for (std::size_t done = 0; written && done < size;) {
      const ssize_t n = ::write(fd, text + done, size - done);
      written = n > 0;
      done += written ? static_cast<std::size_t>(n) : 0;
    }
    std::free(text);  // NOLINT(cppcoreguidelines-no-malloc): xkbcommon hands out malloc'd text
    if (!written) {
      if (fd >= 0) {
        ::close(fd);
      }
      return "cannot hand the keymap over";
    }
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<uint32_t>(size));
    ::close(fd);
    return std::nullopt;
  }

  [[nodiscard]] std::optional<xkb_keycode_t> keycode_of_name(const std::string& name) const {
    xkb_keysym_t keysym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (keysym == XKB_KEY_NoSymbol) {
      keysym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    }
    if (keysym == XKB_KEY_NoSymbol) {
      return std::nullopt;
    }
    const auto stroke = find_keysym(keysym);
    if (!stroke) {
      return std::nullopt;
    }
    return stroke->first;
  }

  // The key that gives `keysym` in the first layout, and whether it needs Shift; the plain level
  // is preferred.
  [[nodiscard]] std::optional<std::pair<xkb_keycode_t, bool>> find_keysym(
      xkb_keysym_t keysym) const {
    std::optional<std::pair<xkb_keycode_t, bool>> found;
    const xkb_keycode_t last = xkb_keymap_max_keycode(keymap_);
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap_); code <= last; ++code) {
      const xkb_level_index_t levels =
          std::min(xkb_keymap_num_levels_for_key(keymap_, code, 0), 2U);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(keymap_, code, 0, level, &syms);
        if (count == 1 && syms[0] == keysym) {
          if (level == 0) {
            return std::make_pair(code, false);
          }
          if (!found) {
            found = std::make_pair(code, true);
          }
        }
      }
    }
    return found;
  }

  [[nodiscard]] bool shift_held() const {
    return xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_DEPRESSED) > 0;
  }

  void press(xkb_keycode_t code, bool pressed) {
    zwp_virtual_keyboard_v1_key(
        keyboard_, now_ms(), code - EVDEV_OFFSET,
        pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (pressed) {
      held_.push_back(code);
    } else {
      held_.erase(std::remove(held_.begin(), held_.end(), code), held_.end());
    }
    // Modifiers go out as they change, as a real keyboard's would.
    const auto changed = static_cast<unsigned>(
        xkb_state_update_key(state_, code, pressed ? XKB_KEY_DOWN : XKB_KEY_UP));
    if ((changed & (XKB_STATE_MODS_EFFECTIVE | XKB_STATE_LAYOUT_EFFECTIVE)) != 0) {
      zwp_virtual_keyboard_v1_modifiers(
          keyboard_, xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
          xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
          xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
          xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
    }
  }

  static uint32_t now_ms() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }

  static std::string hex(char32_t character) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(character));
    return text;
  }

  // Bytes that are not UTF-8 come out as U+FFFD, which no key types.
  static std::vector<char32_t> decode_utf8(const std::string& text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
      const auto lead = static_cast<unsigned char>(text[i]);
      const int length = lead < 0x80         ? 1
                         : (lead >> 5) == 6  ? 2
                         : (lead >> 4) == 14 ? 3
                         : (lead >> 3) == 30 ? 4
                                             : 0;
      if (length == 0 || i + length > text.size()) {
        out.push_back(0xFFFD);
        ++i;
        continue;
      }
      char32_t value = length == 1 ? lead : lead & (0x7FU >> length);
      for (int k = 1; k < length; ++k) {
        value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
      }
      out.push_back(value);
      i += static_cast<std::size_t>(length);
    }
    return out;
  }

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  Globals globals_;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  std::vector<xkb_keycode_t> held_;
};

// Runs one command; false when the program should end. `failed` is set by a refused command.
bool execute(Keyboard& keyboard, const std::string& line, bool& failed) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
  std::optional<std::string> failure;
  bool go_on = true;
  if (verb == "down" && !argument.empty()) {
    failure = keyboard.down(argument);
  } else if (verb == "up" && !argument.empty()) {
    failure = keyboard.up(argument);
  } else if (verb == "type") {
    failure = keyboard.type(argument);
  } else if (verb == "quit" && argument.empty()) {
    keyboard.release_all();
    go_on = false;
  } else {
    failure = "unknown command: " + line;
  }
  if (!keyboard.sync()) {
    std::cout << "error: the compositor closed the connection" << std::endl;
    failed = true;
    return false;
  }
  std::cout << (failure ? "error: " + *failure : std::string("ok")) << std::endl;
  failed = failed || failure.has_value();
  return go_on;
}

}  // namespace

int main(int argc, char** argv) {
  Keyboard keyboard;
  if (const auto failure = keyboard.connect()) {
    std::cout << "error: " << *failure << std::endl;
    return 1;
  }
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && arguments[0] == "--stay") {
    std::cout << "ok" << std::endl;
    keyboard.stay();
    return 0;
  }
  bool go_on = true;
  bool failed = false;
  if (!arguments.empty()) {
    for (auto line = arguments.begin(); go_on && line != arguments.end(); ++line) {
      go_on = execute(keyboard, *line, failed);
    }
  } else {
    for (std::string line; go_on && std::getline(std::cin, line);) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      go_on = execute(keyboard, line, failed);
    }
  }
  if (go_on) {
    execute(keyboard, "quit", failed);
  }
  return failed ? 1 : 0;
}
