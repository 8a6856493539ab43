// The virtual-keyboard backend's decisions that need no compositor: which chord pastes where, the
// exact requests sent for a chord, and the keymap it uploads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "paste/wayland/chord_steps.h"
#include "paste/wayland/virtual_keymap.h"

namespace tovira {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using wayland_chord::Chord;
using wayland_chord::ChordKey;
using wayland_chord::Step;

constexpr std::uint32_t CTRL = 0x4;
constexpr std::uint32_t SHIFT = 0x1;

Step mods(std::uint32_t mask) {
  return {Step::Kind::Modifiers, mask};
}
Step down(std::uint32_t code) {
  return {Step::Kind::Key, code, true};
}
Step up(std::uint32_t code) {
  return {Step::Kind::Key, code, false};
}

TEST(WaylandChord, TerminalsGetControlShiftVOthersControlV) {
  struct Case {
    const char* app_id;
    Chord chord;
  };
  const Case cases[] = {
      {"foot", Chord::ControlShiftV},
      {"Alacritty", Chord::ControlShiftV},
      {"org.wezfurlong.wezterm", Chord::ControlShiftV},
      {"kitty", Chord::ControlShiftV},
      {"firefox", Chord::ControlV},
      {"org.qt-project.qtcreator", Chord::ControlV},
      {"Unknown", Chord::ControlV},
      {"", Chord::ControlV},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wayland_chord::paste_chord_for(c.app_id), c.chord) << c.app_id;
  }
  EXPECT_THAT(wayland_chord::keysym_names(Chord::ControlShiftV),
              ElementsAre("Control_L", "Shift_L", "v"));
  EXPECT_THAT(wayland_chord::keysym_names(Chord::ControlZ), ElementsAre("Control_L", "z"));
}

// The modifier state is stated outright around the keys: clean at the start (a chord cut short
// before must not leak in), each modifier's bit while its key is down, nothing at the end; keys
// go down in order and come up in reverse.
TEST(WaylandChord, StepsStateTheModifiersAroundTheKeys) {
  const std::vector<ChordKey> control_shift_v{
      {KEY_LEFTCTRL, CTRL}, {KEY_LEFTSHIFT, SHIFT}, {KEY_V, 0}};
  EXPECT_THAT(wayland_chord::chord_steps(control_shift_v),
              ElementsAre(mods(0), down(KEY_LEFTCTRL), mods(CTRL), down(KEY_LEFTSHIFT),
                          mods(CTRL | SHIFT), down(KEY_V), up(KEY_V), up(KEY_LEFTSHIFT), mods(CTRL),
                          up(KEY_LEFTCTRL), mods(0)));
  // A chord without a modifier still ends with a clean state.
  EXPECT_THAT(wayland_chord::chord_steps({{KEY_INSERT, 0}}),
              ElementsAre(mods(0), down(KEY_INSERT), up(KEY_INSERT), mods(0)));
}

// Sets an XKB_DEFAULT_* variable for one test and puts back what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

const std::vector<std::string> PASTE_AND_UNDO_KEYS{"Control_L", "Shift_L", "v", "z"};

// The user's layout decides where the keys lie (z sits elsewhere on German and French keyboards);
// a layout without Latin letters gives way to the US one rather than to a keymap where Control+V
// cannot be typed.
TEST(VirtualKeymap, FollowsTheUsersLayoutAndFallsBackForNonLatinOnes) {
  struct Case {
    const char* layout;
    std::uint32_t z_key;
    const char* description;
  };
  const Case cases[] = {
      {"us", KEY_Z, "us"},
      {"de", KEY_Y, "de"},
      {"fr", KEY_W, "fr"},
      {"ru", KEY_Z, "us (ru has no v)"},
  };
  for (const Case& c : cases) {
    const ScopedEnvironment layout("XKB_DEFAULT_LAYOUT", c.layout);
    std::string reason;
    const auto keymap = VirtualKeymap::make(PASTE_AND_UNDO_KEYS, reason);
    ASSERT_NE(keymap, nullptr) << c.layout << ": " << reason;
    EXPECT_EQ(keymap->description(), c.description);
    EXPECT_EQ(keymap->key("z")->keycode, c.z_key) << c.layout;
    EXPECT_EQ(keymap->key("z")->modifiers, 0U) << c.layout;
    EXPECT_EQ(keymap->key("Control_L")->keycode, static_cast<std::uint32_t>(KEY_LEFTCTRL));
    EXPECT_EQ(keymap->key("Control_L")->modifiers, CTRL) << c.layout;
    EXPECT_EQ(keymap->key("Shift_L")->modifiers, SHIFT) << c.layout;
    EXPECT_THAT(keymap->text(), HasSubstr("xkb_keymap")) << c.layout;
  }
}

TEST(VirtualKeymap, UnknownKeysymOrLayoutIsAReasonNotACrash) {
  std::string reason;
  EXPECT_EQ(VirtualKeymap::make({"Control_L", "no_such_keysym"}, reason), nullptr);
  EXPECT_THAT(reason, HasSubstr("no_such_keysym"));

  const ScopedEnvironment layout("XKB_DEFAULT_LAYOUT", "no-such-layout");
  reason.clear();
  EXPECT_EQ(VirtualKeymap::make(PASTE_AND_UNDO_KEYS, reason), nullptr);
  EXPECT_THAT(reason, HasSubstr("no-such-layout"));
}

}  // namespace
}  // namespace tovira
