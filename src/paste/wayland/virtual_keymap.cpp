/*
 * Compiles an XKB keymap, finds the requested keys in it and keeps its text for upload. make()
 * resolves the names to keysyms, tries the user's layout and then, if a key is missing, the US
 * one. Key codes, modifier masks and text come from the same compiled keymap, so they agree with
 * one another; the xkbcommon objects are released before make() returns, and the result holds
 * plain copies.
 */
#include "paste/wayland/virtual_keymap.h"

#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <utility>

#include "common/environment.h"

namespace tovira {
namespace {

// Keymap texts use XKB keycodes, the evdev codes the protocol sends shifted by 8.
constexpr std::uint32_t EVDEV_OFFSET = 8;

struct ContextDeleter {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct KeymapDeleter {
  void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
struct StateDeleter {
  void operator()(xkb_state* state) const { xkb_state_unref(state); }
};
using Context = std::unique_ptr<xkb_context, ContextDeleter>;
using Keymap = std::unique_ptr<xkb_keymap, KeymapDeleter>;
using State = std::unique_ptr<xkb_state, StateDeleter>;

// The first key that gives `keysym` on the first level of the first layout.
std::optional<xkb_keycode_t> find_key(xkb_keymap* keymap, xkb_keysym_t keysym) {
  // Codes are tried in ascending order, so the lowest one wins when several keys give the same
  // keysym. Layout 0 and level 0 mean the symbol comes without Shift or a layout switch.
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap);
       ++code) {
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
    for (int i = 0; i < count; ++i) {
      if (syms[i] == keysym) {
        return code;
      }
    }
  }
  return std::nullopt;
}

// The modifier bits a key sets while held: what the `modifiers` request must say.
std::uint32_t modifiers_of(xkb_keymap* keymap, xkb_keycode_t code) {
  // A fresh state has nothing pressed, so after the simulated press the depressed mask holds this
  // key's contribution alone; an ordinary letter gives 0.
  const State state(xkb_state_new(keymap));
  if (!state) {
    return 0;
  }
  xkb_state_update_key(state.get(), code, XKB_KEY_DOWN);
  return xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED);
}

}  // namespace

std::unique_ptr<VirtualKeymap> VirtualKeymap::make(const std::vector<std::string>& keysym_names,
                                                   std::string& reason) {
  // The context reads XKB_DEFAULT_RULES, _MODEL, _LAYOUT, _VARIANT and _OPTIONS.
  const Context context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!context) {
    reason = "xkbcommon could not make a context";
    return nullptr;
  }
  std::vector<xkb_keysym_t> keysyms;
  for (const std::string& name : keysym_names) {
    // Names are resolved before any keymap is compiled: an unknown name would fail in every
    // layout, so the US attempt could not help.
    const xkb_keysym_t keysym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (keysym == XKB_KEY_NoSymbol) {
      reason = "no keysym named " + name;
      return nullptr;
    }
    keysyms.push_back(keysym);
  }

  // Read only for the description; the null names passed below make xkbcommon look up the
  // environment itself.
  const std::string user_layout = environment_value("XKB_DEFAULT_LAYOUT");
  std::string description = user_layout.empty() ? "default layout" : user_layout;
  Keymap keymap(xkb_keymap_new_from_names(context.get(), nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS));
  // The first round tests the user's keymap, the second the US one. The null check at the top
  // serves both, and `description` then tells which of them did not compile.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!keymap) {
      reason = "xkbcommon could not compile the keymap (" + description + ")";
      return nullptr;
    }
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<VirtualKeymap> built(new VirtualKeymap);
    std::string missing;
    // Stops at the first missing key, since one is enough to reject the layout; the partly filled
    // object is dropped at the end of the round.
    for (std::size_t i = 0; i < keysyms.size() && missing.empty(); ++i) {
      if (const auto code = find_key(keymap.get(), keysyms[i])) {
        // The offset turns an XKB keycode into the evdev code the protocol sends: 37 becomes 29.
        built->keys_.emplace(
            keysym_names[i],
            wayland_chord::ChordKey{*code - EVDEV_OFFSET, modifiers_of(keymap.get(), *code)});
      } else {
        missing = keysym_names[i];
      }
    }
    if (missing.empty()) {
      char* text = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
      if (text == nullptr) {
        reason = "xkbcommon could not write the keymap out";
        return nullptr;
      }
      // Copied into our own string, because the buffer belongs to the caller and must be given
      // back with free().
      built->text_ = text;
      std::free(text);  // NOLINT(cppcoreguidelines-no-malloc): xkbcommon's allocation
      built->description_ = std::move(description);
      return built;
    }
    if (attempt == 0) {
      // Built from the old description before the keymap is replaced: with layout "ru" and no key
      // for v it reads "us (ru has no v)".
      description = "us (" + description + " has no " + missing + ")";
      const xkb_rule_names us{nullptr, nullptr, "us", nullptr, nullptr};
      keymap.reset(xkb_keymap_new_from_names(context.get(), &us, XKB_KEYMAP_COMPILE_NO_FLAGS));
    } else {
      reason = "the keymap has no key for " + missing;
    }
  }
  return nullptr;
}

std::optional<wayland_chord::ChordKey> VirtualKeymap::key(const std::string& keysym_name) const {
  const auto found = keys_.find(keysym_name);
  if (found == keys_.end()) {
    return std::nullopt;
  }
  return found->second;
}

}  // namespace tovira
