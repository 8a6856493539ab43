#include "hotkey/x11/x11_keyboard_source.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"
#include "hotkey/x11/key_debouncer.h"
#include "hotkey/x11/keysyms.h"
#include "xlib/x11_errors.h"
#include "xlib/xinput_keys.h"

namespace tovira::x11 {

namespace {

std::string display_label(const std::optional<std::string>& name) {
  if (name) {
    return *name;
  }
  // Nothing writes the environment once the program runs.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* variable = std::getenv("DISPLAY");
  return variable != nullptr ? variable : "";
}

// ---- One listening session: its connection, thread state and grabs ---------------------------

struct Session {
  Display* display = nullptr;
  Window root = 0;
  int xi_opcode = 0;
  int xkb_event_base = -1;
  bool detectable_repeat = false;  // the server sends this client repeats as presses only
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<bool> connection_lost{false};
  bool taken = false;  // listener thread: another client took the combination after the start
  KeyboardSource::Listening listening;

  // Listener thread only, after start.
  KeyDebouncer debouncer;
  std::map<unsigned, Key> held;  // key code -> the key reported at its key-down
  std::set<unsigned> trigger_keycodes;
  std::set<std::pair<unsigned, unsigned>> grabs;  // (key code, modifier mask)

  // The cancel key: asked for from any thread, taken and given back by the listener thread.
  std::atomic<bool> cancel_wanted{false};
  std::mutex cancel_lock;
  std::function<void()> on_cancel;  // under cancel_lock
  std::set<std::pair<unsigned, unsigned>> cancel_grabs;
  std::set<unsigned> cancel_keycodes;

  ~Session() {
    if (display != nullptr) {
      XCloseDisplay(display);  // also ends its grabs
    }
    if (wake_fd >= 0) {
      close(wake_fd);
    }
  }
};

void on_connection_lost(Display* /*display*/, void* data) {
  // Replaces Xlib's exit(): the listener ends, the application keeps running.
  static_cast<Session*>(data)->connection_lost = true;
}

std::string utf8_of(char32_t c) {
  return text::encode(std::u32string(1, c));
}

// The key as the hotkey sees it. Raw events carry no modifier state, so Shift comes from the keys
// the listener itself knows to be held.
Key key_for(Display* display, unsigned keycode, bool shift_held) {
  const KeySym base = keysym_at(display, keycode, 0);
  if (auto special = special_key_for_keysym(base)) {
    return Key::named(*special);
  }
  if (shift_held) {
    if (auto shifted = character_for_keysym(keysym_at(display, keycode, 1))) {
      return Key::of_character(utf8_of(*shifted));
    }
  }
  if (auto character = character_for_keysym(base)) {
    return Key::of_character(utf8_of(*character));
  }
  const char* name = base != NoSymbol ? XKeysymToString(base) : nullptr;
  return Key::unnamed(name != nullptr ? name : "<keycode " + std::to_string(keycode) + ">");
}

struct ModifierMasks {
  unsigned alt = Mod1Mask;
  unsigned super = Mod4Mask;
  unsigned num_lock = Mod2Mask;
};

// Which ModN bit carries Alt, Super and Num Lock depends on the keymap.
ModifierMasks modifier_masks(Display* display) {
  ModifierMasks masks;
  bool found_alt = false;
  bool found_super = false;
  bool found_num = false;
  for_each_modifier_key(display, [&](int mod, KeyCode code) {
    if (mod < Mod1MapIndex) {
      return;
    }
    for (int level = 0; level < 2; ++level) {
      const KeySym sym = keysym_at(display, code, level);
      const unsigned bit = 1U << mod;
      if (!found_alt && (sym == XK_Alt_L || sym == XK_Alt_R)) {
        masks.alt = bit;
        found_alt = true;
      } else if (!found_super && (sym == XK_Super_L || sym == XK_Super_R)) {
        masks.super = bit;
        found_super = true;
      } else if (!found_num && sym == XK_Num_Lock) {
        masks.num_lock = bit;
        found_num = true;
      }
    }
  });
  return masks;
}

bool trigger_matches(Display* display, unsigned keycode, const TriggerKey& trigger) {
  if (const auto* special = std::get_if<SpecialKey>(&trigger)) {
    return special_key_for_keysym(keysym_at(display, keycode, 0)) == *special;
  }
  const auto& character = std::get<std::string>(trigger);
  for (int level = 0; level < 2; ++level) {
    if (auto c = character_for_keysym(keysym_at(display, keycode, level))) {
      if (text::to_lower(utf8_of(*c)) == character) {
        return true;
      }
    }
  }
  return false;
}

using Grab = std::pair<unsigned, unsigned>;  // (key code, modifier mask)

// The grabs that hold the trigger key under the required modifiers, with or without the other
// generic modifiers (holding extra modifiers still activates the hotkey) and Caps/Num Lock.
std::set<Grab> combination_grabs(Display* display, const std::set<unsigned>& trigger_keycodes,
                                 const std::set<SpecialKey>& modifiers) {
  const ModifierMasks masks = modifier_masks(display);
  auto mask_of = [&](SpecialKey modifier) -> unsigned {
    switch (modifier) {
      case SpecialKey::shift:
        return ShiftMask;
      case SpecialKey::ctrl:
        return ControlMask;
      case SpecialKey::alt:
        return masks.alt;
      case SpecialKey::cmd:
        return masks.super;
      default:
        return 0;
    }
  };
  unsigned required = 0;
  for (SpecialKey modifier : modifiers) {
    required |= mask_of(modifier);
  }
  std::vector<unsigned> optional;
  for (SpecialKey modifier :
       {SpecialKey::shift, SpecialKey::ctrl, SpecialKey::alt, SpecialKey::cmd}) {
    const unsigned bit = mask_of(modifier);
    bool known = (required & bit) != 0;
    for (unsigned other : optional) {
      known = known || other == bit;
    }
    if (!known) {
      optional.push_back(bit);
    }
  }
  const unsigned locks[] = {0U, LockMask, masks.num_lock, LockMask | masks.num_lock};

  std::set<Grab> grabs;
  for (unsigned code : trigger_keycodes) {
    for (unsigned subset = 0; subset < (1U << optional.size()); ++subset) {
      unsigned extra = 0;
      for (std::size_t i = 0; i < optional.size(); ++i) {
        if ((subset & (1U << i)) != 0) {
          extra |= optional[i];
        }
      }
      for (unsigned lock : locks) {
        grabs.emplace(code, required | extra | lock);
      }
    }
  }
  return grabs;
}

void release_grabs(Session& session) {
  for (const auto& [code, mask] : session.grabs) {
    XUngrabKey(session.display, static_cast<int>(code), mask, session.root);
  }
  session.grabs.clear();
  XSync(session.display, False);
}

// Brings the grabs in line with the current keymap. Keyboard-change notices come with every
// switch between input devices (a paste through XTest, then a key of the real keyboard), mostly
// with the same key codes: then nothing changes. New grabs come before old ones go, so the
// combination is never left ungrabbed, where a press would reach the application in front.
// False when the server refused a grab: another client holds part of the combination.
bool grab_combination(Session& session) {
  Display* display = session.display;
  std::set<unsigned> codes;
  if (session.listening.trigger) {
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    for (int code = min_code; code <= max_code; ++code) {
      if (trigger_matches(display, static_cast<unsigned>(code), *session.listening.trigger)) {
        codes.insert(static_cast<unsigned>(code));
      }
    }
  }
  const std::set<Grab> wanted = combination_grabs(display, codes, session.listening.modifiers);
  if (wanted == session.grabs) {
    return true;
  }

  take_error();
  for (const auto& [code, mask] : wanted) {
    if (!session.grabs.contains({code, mask})) {
      XGrabKey(display, static_cast<int>(code), mask, session.root, False, GrabModeAsync,
               GrabModeAsync);
    }
  }
  XSync(display, False);
  const bool refused = take_error() != 0;
  for (const auto& [code, mask] : session.grabs) {
    if (!wanted.contains({code, mask})) {
      XUngrabKey(display, static_cast<int>(code), mask, session.root);
    }
  }
  session.grabs = wanted;
  session.trigger_keycodes = std::move(codes);
  XSync(display, False);
  return !refused;
}

constexpr const char* TAKEN_REASON = "the X server refused to grab its keys";

// After a keymap change. A combination now held by another client ends the listening: its keys
// would reach both programs.
void follow_keymap(Session& session) {
  if (!grab_combination(session)) {
    release_grabs(session);
    session.taken = true;
  }
}

// Escape under any modifiers: in hold mode the combination is still held when it comes. Another
// client holding Escape only costs the cancel key, never the recording.
void follow_cancel_key(Session& session) {
  const bool wanted = session.cancel_wanted;
  if (wanted == !session.cancel_grabs.empty()) {
    return;
  }
  Display* display = session.display;
  if (!wanted) {
    for (const auto& [code, mask] : session.cancel_grabs) {
      XUngrabKey(display, static_cast<int>(code), mask, session.root);
    }
    session.cancel_grabs.clear();
    session.cancel_keycodes.clear();
    XSync(display, False);
    return;
  }
  std::set<unsigned> codes;
  if (const KeyCode code = XKeysymToKeycode(display, XK_Escape); code != 0) {
    codes.insert(code);
  }
  session.cancel_grabs = combination_grabs(display, codes, {});
  const ModifierMasks masks = modifier_masks(display);
  const unsigned chords = ShiftMask | ControlMask | masks.alt | masks.super;
  // Plain Escape first: a refusal there is worth saying. A window manager's own Alt+Escape and
  // the like stay its own.
  bool plain_refused = false;
  for (const bool plain : {true, false}) {
    take_error();
    for (const auto& [code, mask] : session.cancel_grabs) {
      if (((mask & chords) == 0) == plain) {
        XGrabKey(display, static_cast<int>(code), mask, session.root, False, GrabModeAsync,
                 GrabModeAsync);
      }
    }
    XSync(display, False);
    plain_refused = plain_refused || (take_error() != 0 && plain);
  }
  if (plain_refused) {
    log_line("[Hotkey] Another program holds Escape; it cannot cancel this recording");
  }
  session.cancel_keycodes = std::move(codes);
}

void cancel_pressed(Session& session) {
  std::function<void()> on_cancel;
  {
    const std::lock_guard lock(session.cancel_lock);
    on_cancel = session.on_cancel;
  }
  if (session.cancel_wanted && on_cancel) {
    try {
      on_cancel();
    } catch (const std::exception& error) {
      log_line(std::string("[Error] Cancel handler failed: ") + error.what());
    }
  }
}

bool is_shift(const Key& key) {
  return key.special == SpecialKey::shift_l || key.special == SpecialKey::shift_r;
}

void deliver(Session& session, const std::vector<KeyDebouncer::Transition>& transitions) {
  for (const auto& transition : transitions) {
    if (session.stopping || session.taken) {
      return;
    }
    Key key;
    if (transition.down) {
      bool shift_held = false;
      for (const auto& [code, held] : session.held) {
        shift_held = shift_held || is_shift(held);
      }
      key = key_for(session.display, transition.keycode, shift_held);
      session.held[transition.keycode] = key;
    } else {
      auto found = session.held.find(transition.keycode);
      key = found != session.held.end() ? found->second
                                        : key_for(session.display, transition.keycode, false);
      session.held.erase(transition.keycode);
    }
    try {
      (transition.down ? session.listening.on_press : session.listening.on_release)(key);
    } catch (const std::exception& error) {
      log_line(std::string("[Error] Key handler failed: ") + error.what());
    }
  }
}

void feed(Session& session, unsigned keycode, bool down, Time time) {
  const auto server_ms = static_cast<std::uint32_t>(time);
  const bool pairs_seen = session.debouncer.pairs_seen();
  deliver(session, down ? session.debouncer.press(keycode, server_ms)
                        : session.debouncer.release(keycode, server_ms, monotonic_seconds()));
  if (!pairs_seen && session.debouncer.pairs_seen()) {
    log_line("[Hotkey] This display repeats held keys as release/press pairs; releases now wait " +
             std::to_string(KeyDebouncer::REPEAT_WINDOW_MS) + " ms for a repeat");
  }
}

// Tells the debouncer how the server repeats held keys: at all (XAutoRepeatOff, i.e. `xset r off`
// or a VNC server with a viewer attached, clears XKB's RepeatKeys) and which keys.
void follow_repeat_controls(Session& session) {
  XkbDescPtr keyboard = XkbAllocKeyboard();
  if (keyboard == nullptr) {
    session.debouncer.set_server_repeats(false);
    return;
  }
  bool on = false;
  if (XkbGetControls(session.display, XkbControlsEnabledMask | XkbPerKeyRepeatMask, keyboard) ==
          Success &&
      keyboard->ctrls != nullptr) {
    on = (keyboard->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
    std::bitset<256> repeating;
    for (std::size_t code = 0; code < repeating.size(); ++code) {
      repeating[code] = (keyboard->ctrls->per_key_repeat[code / 8] & (1U << (code % 8))) != 0;
    }
    session.debouncer.set_repeating_keys(repeating);
  }
  XkbFreeKeyboard(keyboard, 0, True);
  session.debouncer.set_server_repeats(session.detectable_repeat && on);
}

void handle_event(Session& session, XEvent& event) {
  Display* display = session.display;
  const bool xinput = handle_xinput_event(display, event, session.xi_opcode, [&](const auto& seen) {
    if (seen.key) {
      feed(session, static_cast<unsigned>(seen.key->keycode), seen.key->down, seen.key->time);
    }
  });
  if (xinput) {
    return;
  }
  if (event.type == KeyPress || event.type == KeyRelease) {
    if (event.type == KeyPress && session.cancel_keycodes.contains(event.xkey.keycode)) {
      cancel_pressed(session);
    }
    // The grab's own events. While the grab is active the raw release of the trigger key is not
    // delivered, so the core release is the one that counts.
    if (session.trigger_keycodes.contains(event.xkey.keycode)) {
      feed(session, event.xkey.keycode, event.type == KeyPress, event.xkey.time);
    }
    return;
  }
  if (event.type == MappingNotify) {
    XRefreshKeyboardMapping(&event.xmapping);
    if (event.xmapping.request != MappingPointer) {
      follow_keymap(session);
    }
    return;
  }
  if (session.xkb_event_base >= 0 && event.type == session.xkb_event_base) {
    const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
    if (xkb.any.xkb_type == XkbMapNotify) {
      XkbRefreshKeyboardMapping(const_cast<XkbMapNotifyEvent*>(&xkb.map));
      follow_keymap(session);
    } else if (xkb.any.xkb_type == XkbNewKeyboardNotify) {
      follow_keymap(session);
      follow_repeat_controls(session);
    } else if (xkb.any.xkb_type == XkbControlsNotify) {
      if ((xkb.ctrls.changed_ctrls & XkbPerKeyRepeatMask) != 0) {
        follow_repeat_controls(session);
      } else {
        session.debouncer.set_server_repeats(session.detectable_repeat &&
                                             (xkb.ctrls.enabled_ctrls & XkbRepeatKeysMask) != 0);
      }
    }
  }
}

void run(const std::shared_ptr<Session>& session) {
  Display* display = session->display;
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {session->wake_fd, POLLIN, 0}};
  auto ending = [&] { return session->stopping || session->connection_lost || session->taken; };
  while (!ending()) {
    while (!ending() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      handle_event(*session, event);
    }
    if (ending()) {
      break;
    }
    // Only now, with nothing left to read, can a held-back release be known to have no repeat.
    deliver(*session, session->debouncer.expire(monotonic_seconds()));
    int timeout_ms = -1;
    if (auto deadline = session->debouncer.deadline()) {
      timeout_ms =
          std::max(0, static_cast<int>(std::ceil((*deadline - monotonic_seconds()) * 1000)));
    }
    fds[0].revents = fds[1].revents = 0;
    const int ready = poll(fds, 2, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t wakes = 0;
      [[maybe_unused]] const ssize_t got = read(session->wake_fd, &wakes, sizeof wakes);
      if (session->stopping) {
        break;
      }
      follow_cancel_key(*session);
    }
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
      session->connection_lost = true;
    }
  }
  if (session->connection_lost && !session->stopping) {
    log_line("[Hotkey] The X display went away; the global hotkey is off");
  } else if (session->taken && !session->stopping && session->listening.on_taken) {
    session->listening.on_taken(TAKEN_REASON);
  }
}

// ---- The source ------------------------------------------------------------------------------

class X11KeyboardSource final : public KeyboardSource {
 public:
  explicit X11KeyboardSource(X11KeyboardSourceOptions options) : options_(std::move(options)) {}
  ~X11KeyboardSource() override { stop(); }

  Started start(Listening listening) override {
    stop();
    auto session = std::make_shared<Session>();
    session->display =
        open_display(options_.display_name ? options_.display_name->c_str() : nullptr);
    if (session->display == nullptr) {
      log_line("[Hotkey] No X display could be opened (DISPLAY=\"" +
               display_label(options_.display_name) + "\"); the global hotkey is off");
      return {Started::Outcome::no_desktop, "no X display"};
    }
    Display* display = session->display;
    XSetIOErrorExitHandler(display, on_connection_lost, session.get());

    // 2.2: raw events keep coming while another client (an open menu) grabs the keyboard.
    const auto xi_opcode = xinput_opcode(display, 2);
    if (!xi_opcode) {
      log_line("[Hotkey] The X server lacks XInput 2.2; the global hotkey is off");
      return {Started::Outcome::no_desktop, "no XInput 2.2"};
    }
    session->xi_opcode = *xi_opcode;
    session->root = DefaultRootWindow(display);
    select_raw_keys(display, false);

    int xkb_opcode = 0;
    int xkb_error = 0;
    int xkb_major = XkbMajorVersion;
    int xkb_minor = XkbMinorVersion;
    if (XkbQueryExtension(display, &xkb_opcode, &session->xkb_event_base, &xkb_error, &xkb_major,
                          &xkb_minor) != 0) {
      // Auto-repeat of the grabbed key then arrives as presses only.
      Bool supported = False;
      XkbSetDetectableAutoRepeat(display, True, &supported);
      const unsigned keymap_events = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
      XkbSelectEvents(display, XkbUseCoreKbd, keymap_events, keymap_events);
      // Where the server repeats by itself, releases need not wait for a repeat.
      session->detectable_repeat = supported != False;
      XkbSelectEventDetails(display, XkbUseCoreKbd, XkbControlsNotify, XkbAllControlsMask,
                            XkbAllControlsMask);
      follow_repeat_controls(*session);
    } else {
      session->xkb_event_base = -1;
    }

    session->listening = std::move(listening);
    if (!grab_combination(*session)) {
      return {Started::Outcome::combination_taken, TAKEN_REASON};  // closing ends our own grabs
    }

    session->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (session->wake_fd < 0) {
      log_line("[Hotkey] The key listener could not be set up; the global hotkey is off");
      return {Started::Outcome::no_desktop, "no event descriptor"};
    }
    try {
      thread_ = std::thread([session] { run(session); });
    } catch (const std::exception& failure) {
      log_line(std::string("[Hotkey] The key listener could not start: ") + failure.what());
      return {Started::Outcome::no_desktop, "no listener thread"};
    }
    const std::lock_guard lock(session_lock_);
    session_ = std::move(session);
    return {};
  }

  void grab_cancel_key(std::function<void()> on_cancel) override {
    want_cancel_key(std::move(on_cancel));
  }
  void release_cancel_key() override { want_cancel_key(nullptr); }

  void stop() override {
    if (!session_) {
      return;
    }
    session_->stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(session_->wake_fd, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // stopped from one of its own handlers; it ends after the handler returns
    } else if (thread_.joinable()) {
      thread_.join();
    }
    const std::lock_guard lock(session_lock_);
    session_.reset();
  }

 private:
  // The listener thread takes or gives back the key when woken: the connection is its alone.
  void want_cancel_key(std::function<void()> on_cancel) {
    std::shared_ptr<Session> session;
    {
      const std::lock_guard lock(session_lock_);
      session = session_;
    }
    if (!session) {
      return;
    }
    {
      const std::lock_guard lock(session->cancel_lock);
      session->cancel_wanted = static_cast<bool>(on_cancel);
      session->on_cancel = std::move(on_cancel);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(session->wake_fd, &one, sizeof one);
  }

  X11KeyboardSourceOptions options_;
  std::shared_ptr<Session> session_;
  std::mutex session_lock_;  // session_ is read by want_cancel_key from other threads
  std::thread thread_;
};

}  // namespace

std::shared_ptr<KeyboardSource> make_x11_keyboard_source(X11KeyboardSourceOptions options) {
  return std::make_shared<X11KeyboardSource>(std::move(options));
}

}  // namespace tovira::x11
