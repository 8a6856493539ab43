// The portal backends' parts that need no bus: the shortcut syntax and the keysym chords.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <set>
#include <string>
#include <vector>

#include "portal/portal_keystrokes.h"
#include "portal/portal_trigger.h"

namespace tovira {
namespace {

struct TriggerCase {
  std::set<SpecialKey> modifiers;
  std::optional<TriggerKey> trigger;
  std::string expected;
};

TEST(PortalTrigger, CombinationsInThePortalsSyntax) {
  const std::vector<TriggerCase> cases = {
      {{SpecialKey::cmd, SpecialKey::shift}, SpecialKey::space, "LOGO+SHIFT+space"},
      // Sided keys count as their generic modifier, each once; the order is fixed.
      {{SpecialKey::shift_r, SpecialKey::ctrl_l, SpecialKey::alt_gr, SpecialKey::cmd_r},
       std::string("d"),
       "LOGO+CTRL+ALT+SHIFT+d"},
      {{SpecialKey::ctrl_l, SpecialKey::ctrl_r}, std::string("d"), "CTRL+d"},
      {{SpecialKey::ctrl}, SpecialKey::f12, "CTRL+F12"},
      {{SpecialKey::alt}, SpecialKey::f35, "ALT+F35"},
      {{SpecialKey::ctrl}, SpecialKey::enter, "CTRL+Return"},
      {{SpecialKey::ctrl}, SpecialKey::tab, "CTRL+Tab"},
      {{SpecialKey::ctrl}, SpecialKey::esc, "CTRL+Escape"},
      {{}, SpecialKey::f9, "F9"},
      // Characters by their keysym names, not the characters themselves.
      {{SpecialKey::ctrl}, std::string("1"), "CTRL+1"},
      {{SpecialKey::ctrl}, std::string(","), "CTRL+comma"},
      {{SpecialKey::alt}, std::string("/"), "ALT+slash"},
      {{SpecialKey::ctrl}, std::string("\xC3\xA9"), "CTRL+eacute"},
      // Nothing to name: the desktop asks the user instead.
      {{SpecialKey::ctrl, SpecialKey::alt}, std::nullopt, ""},
      {{SpecialKey::ctrl}, SpecialKey::caps_lock, ""},
      {{SpecialKey::ctrl}, std::string("ab"), ""},
  };
  for (const TriggerCase& c : cases) {
    EXPECT_EQ(portal::portal_trigger(c.modifiers, c.trigger), c.expected) << c.expected;
  }
}

TEST(PortalKeystrokes, PasteChordFollowsTheApplicationInFront) {
  using namespace keysym;
  const std::vector<KeysymEvent> control_v = {
      {CONTROL_L, true}, {LETTER_V, true}, {LETTER_V, false}, {CONTROL_L, false}};
  // Modifiers come up in the reverse order they went down.
  const std::vector<KeysymEvent> control_shift_v = {{CONTROL_L, true}, {SHIFT_L, true},
                                                    {LETTER_V, true},  {LETTER_V, false},
                                                    {SHIFT_L, false},  {CONTROL_L, false}};
  const std::vector<std::pair<std::string, std::vector<KeysymEvent>>> cases = {
      {"Unknown", control_v},
      {"firefox", control_v},
      {"", control_v},
      {"foot", control_shift_v},
      {"KITTY", control_shift_v},  // terminals, in any case
      {"org.gnome.Console", control_shift_v},
  };
  for (const auto& [app, expected] : cases) {
    EXPECT_EQ(paste_events(app), expected) << app;
  }
}

TEST(PortalKeystrokes, NothingIsSentBeforeTheSessionIsStarted) {
  auto keys = make_portal_keystrokes();
  EXPECT_EQ(keys->state(), PortalKeystrokes::State::NotStarted);
  const Attempt paste = keys->paste(1.0);
  EXPECT_EQ(paste.outcome(), Attempt::Outcome::Failed);
  EXPECT_NE(paste.reason().find("never requested"), std::string::npos) << paste.reason();
  EXPECT_FALSE(keys->undo(1.0).ok());
}

}  // namespace
}  // namespace tovira

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);  // the backends' threads run Qt event loops
  return RUN_ALL_TESTS();
}
