/*
 * Keeps the passive key grabs on the root window in step with what the session wants. The server
 * compares a passive grab's modifier mask exactly, so combination_grabs lists each accepted mask,
 * and both grab_combination and follow_cancel_key register what it returns. Refusals arrive as
 * asynchronous errors, so a batch of grabs is enclosed by take_error before it and XSync plus
 * take_error after it. The grabs last asked for stay in the session, where the next call compares
 * against them or releases them.
 */
#include "hotkey/x11/key_grabs.h"

#include <X11/keysym.h>

#include <set>
#include <utility>
#include <vector>

#include "common/log.h"
#include "hotkey/x11/display_keys.h"
#include "xlib/x11_errors.h"

namespace tovira::x11::listener {

namespace {

using Grab = std::pair<unsigned, unsigned>;  // (key code, modifier mask)

// The grabs that hold the trigger key under the required modifiers, with or without the other
// generic modifiers (holding extra modifiers still activates the hotkey) and Caps/Num Lock.
std::set<Grab> combination_grabs(Display* display, const std::set<unsigned>& trigger_keycodes,
                                 const std::set<SpecialKey>& modifiers) {
  const ModifierMasks masks = modifier_masks(display);
  // Modifiers outside these four give 0 and so add nothing to the required mask.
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
    // A bit already required, or shared by two modifiers, must not be listed twice: each entry
    // doubles the number of subsets below.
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
    // Each subset number is a bit set over optional. With Ctrl (4) required and optional holding
    // Shift (1), Alt (8) and Super (64), subset 5 is binary 101, so extra is 65 and the mask 69
    // before locks. Eight subsets times four lock states make 32 grabs per key code; the set
    // absorbs repeats when a mask is 0.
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

}  // namespace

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
  // Every key code yields at least one grab, so equal grabs also mean that trigger_keycodes is
  // still right.
  if (wanted == session.grabs) {
    return true;
  }

  // Discards an earlier error, so that the one read after XSync belongs to these grabs.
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
  // Refused grabs are recorded too. Ungrabbing one later has no effect on the client that holds
  // it.
  session.grabs = wanted;
  session.trigger_keycodes = std::move(codes);
  XSync(display, False);
  return !refused;
}

void follow_keymap(Session& session) {
  if (!grab_combination(session)) {
    release_grabs(session);
    // The run loop sees this flag, ends and reports through on_taken.
    session.taken = true;
  }
}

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
  // Key code 0 means that no key produces Escape. It must not reach XGrabKey, where 0 is AnyKey
  // and would grab the whole keyboard.
  if (const KeyCode code = XKeysymToKeycode(display, XK_Escape); code != 0) {
    codes.insert(code);
  }
  session.cancel_grabs = combination_grabs(display, codes, {});
  const ModifierMasks masks = modifier_masks(display);
  // The lock bits are left out, so Escape with Num Lock on still counts as plain.
  const unsigned chords = ShiftMask | ControlMask | masks.alt | masks.super;
  // Plain Escape first: a refusal there is worth saying. A window manager's own Alt+Escape and
  // the like stay its own.
  bool plain_refused = false;
  // Two rounds, each with its own XSync, tell a refusal of plain Escape from one of a chord.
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

}  // namespace tovira::x11::listener
