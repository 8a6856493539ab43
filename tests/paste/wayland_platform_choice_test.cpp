// Which backend serves each need in a Linux session, from what the session offers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/session_plan.h"

namespace tovira::session {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Baseline for the Wayland cases: a session where the plan finds a protocol for keystrokes,
// clipboard and front application. Tests take a fresh copy and change just the facts they are
// about, so a field added here reaches nearly every Wayland expectation below. Fields not set
// here, such as the portal and input device ones, keep the defaults of Facts.
Facts sway_with_everything() {
  Facts facts;
  facts.wayland = true;
  facts.compositor = "sway";
  // With wayland set, this display counts as XWayland and not as the session's own: the plan
  // reports it as "XWayland DISPLAY=:1" and still picks no X11 backend.
  facts.x11_display = ":1";
  facts.virtual_keyboard = true;
  facts.data_control = true;
  facts.foreign_toplevel = true;
  return facts;
}

// An X11 session keeps today's backends, whatever the Wayland variables said.
TEST(PlatformChoice, X11SessionKeepsTheX11Backends) {
  Facts facts;
  facts.x11_display = ":0";
  // The failed Wayland probe must not be lost when X11 is used: this text has to turn up in the
  // reason, next to the display.
  facts.wayland_problem = "no compositor at wayland-9";
  // Both input device facts are on, yet the hotkey must stay with X11: the opt-in counts in a
  // Wayland session only.
  facts.input_devices_chosen = true;
  facts.input_devices_built = true;
  const Plan chosen = plan(facts);
  EXPECT_FALSE(chosen.wayland);
  EXPECT_EQ(chosen.hotkey, Hotkey::X11);
  EXPECT_EQ(chosen.keystrokes, Keystrokes::X11);
  EXPECT_EQ(chosen.clipboard, Clipboard::Qt);
  EXPECT_EQ(chosen.front_app, FrontApp::X11);
  EXPECT_THAT(chosen.reason, HasSubstr("Desktop: X11 (DISPLAY=:0)"));
  EXPECT_THAT(chosen.reason, HasSubstr("no compositor at wayland-9"));
  EXPECT_THAT(chosen.keystrokes_notice, IsEmpty());
  EXPECT_THAT(chosen.clipboard_notice, IsEmpty());
}

TEST(PlatformChoice, WaylandUsesEachProtocolTheCompositorOffers) {
  const Plan chosen = plan(sway_with_everything());
  EXPECT_TRUE(chosen.wayland);
  EXPECT_EQ(chosen.hotkey, Hotkey::CompositorBinding);
  EXPECT_EQ(chosen.keystrokes, Keystrokes::VirtualKeyboard);
  EXPECT_EQ(chosen.clipboard, Clipboard::DataControl);
  EXPECT_EQ(chosen.front_app, FrontApp::ForeignToplevel);
  // The reason is compared whole here, while the other tests look for fragments. A change to its
  // wording, or to the order hotkey, keystrokes, clipboard, front application, shows up in this
  // one place.
  EXPECT_EQ(chosen.reason,
            "Desktop: Wayland (sway), XWayland DISPLAY=:1; hotkey: compositor binding (tovira "
            "--press/--release; no global listener); keystrokes: virtual keyboard; clipboard: "
            "data-control; front application: foreign-toplevel");
  EXPECT_THAT(chosen.keystrokes_notice, IsEmpty());
  EXPECT_THAT(chosen.clipboard_notice, IsEmpty());
}

// A missing protocol never falls back to an X11 backend that would act on X11 windows only (a
// paste into a Wayland window would vanish without a word): the need goes unserved and the user
// is told once.
TEST(PlatformChoice, MissingProtocolsAreSaidNotPapered) {
  Facts facts = sway_with_everything();
  facts.virtual_keyboard = false;
  facts.data_control = false;
  facts.foreign_toplevel = false;
  const Plan chosen = plan(facts);
  EXPECT_EQ(chosen.keystrokes, Keystrokes::None);
  // Unlike the keystrokes and the front application, the clipboard does not drop to None: Qt still
  // serves it, and the notice tells the user of the limit.
  EXPECT_EQ(chosen.clipboard, Clipboard::Qt);
  EXPECT_EQ(chosen.front_app, FrontApp::None);
  EXPECT_EQ(chosen.keystrokes_notice,
            "This desktop does not offer virtual keyboards: dictated text stays on the "
            "clipboard; press Ctrl+V");
  EXPECT_THAT(chosen.clipboard_notice, HasSubstr("XWayland"));
  EXPECT_THAT(chosen.reason, HasSubstr("keystrokes: none (no virtual-keyboard protocol"));
  EXPECT_THAT(chosen.reason, HasSubstr("front application: unknown"));

  // The same facts without an X display: the protocols are still missing, so the clipboard stays
  // with Qt, but neither text may now speak of XWayland as if it were there.
  facts.x11_display.clear();
  EXPECT_THAT(plan(facts).clipboard_notice, Not(HasSubstr("XWayland")));
  EXPECT_THAT(plan(facts).reason, HasSubstr("no XWayland"));
}

// Walks all four combinations of the two input device facts. Only chosen and built together move
// the hotkey; chosen without built falls back to the compositor binding, and the reason has to say
// why the user's choice was not followed.
TEST(PlatformChoice, InputDevicesServeTheHotkeyOnlyWhenChosenAndBuilt) {
  struct Case {
    bool chosen;
    bool built;
    Hotkey hotkey;
    // A fragment the reason must contain, not the whole text.
    const char* said;
  };
  const Case cases[] = {
      {false, false, Hotkey::CompositorBinding, "hotkey: compositor binding"},
      {false, true, Hotkey::CompositorBinding, "hotkey: compositor binding"},
      {true, false, Hotkey::CompositorBinding, "input devices not built in"},
      {true, true, Hotkey::InputDevices, "hotkey: input devices (HOTKEY_INPUT_DEVICES)"},
  };
  for (const Case& c : cases) {
    Facts facts = sway_with_everything();
    facts.input_devices_chosen = c.chosen;
    facts.input_devices_built = c.built;
    const Plan chosen = plan(facts);
    // The two flags name the failing row: googletest prints them as words, so the third row reads
    // "truefalse".
    EXPECT_EQ(chosen.hotkey, c.hotkey) << c.chosen << c.built;
    EXPECT_THAT(chosen.reason, HasSubstr(c.said)) << c.chosen << c.built;
  }
}

// GNOME and KDE Plasma offer the portals instead of the protocols. A protocol the compositor
// offers still comes first (no consent to ask), and the user's opt-in to the keyboard devices
// stands above the portal's shortcut.
TEST(PlatformChoice, PortalsServeWhatTheCompositorLacks) {
  // The first four fields are facts put into the plan, the last two what must come out. Keystrokes
  // depend on the first two and the hotkey on the other two, so one row can check both choices. In
  // the second row the virtual keyboard wins over RemoteDesktop while the hotkey still goes to the
  // portal; in the third the missing GlobalShortcuts leaves the hotkey with the compositor
  // binding.
  struct Case {
    bool virtual_keyboard;
    bool remote_desktop;
    bool global_shortcuts;
    bool input_devices;
    Keystrokes keystrokes;
    Hotkey hotkey;
  };
  const Case cases[] = {
      {false, true, true, false, Keystrokes::Portal, Hotkey::Portal},
      {true, true, true, false, Keystrokes::VirtualKeyboard, Hotkey::Portal},
      {false, true, false, false, Keystrokes::Portal, Hotkey::CompositorBinding},
      {false, false, true, false, Keystrokes::None, Hotkey::Portal},
      {false, true, true, true, Keystrokes::Portal, Hotkey::InputDevices},
  };
  for (const Case& c : cases) {
    Facts facts = sway_with_everything();
    facts.compositor = "GNOME";
    facts.virtual_keyboard = c.virtual_keyboard;
    facts.portal_remote_desktop = c.remote_desktop;
    facts.portal_global_shortcuts = c.global_shortcuts;
    facts.input_devices_chosen = c.input_devices;
    // Built is held at true so that the row's input_devices value alone decides whether the opt-in
    // takes effect.
    facts.input_devices_built = true;
    const Plan chosen = plan(facts);
    // The row number comes from the element's address, so c has to stay a reference into cases; a
    // copy would have an unrelated address.
    const std::string which = std::to_string(&c - cases);
    EXPECT_EQ(chosen.keystrokes, c.keystrokes) << "case " << which;
    EXPECT_EQ(chosen.hotkey, c.hotkey) << "case " << which;
    // Keystrokes through the portal need no "press Ctrl+V" notice.
    EXPECT_EQ(chosen.keystrokes_notice.empty(), c.keystrokes != Keystrokes::None)
        << "case " << which;
  }
  Facts gnome = sway_with_everything();
  // Without this the virtual keyboard would be preferred, as in the second row above, and the
  // reason would not mention RemoteDesktop.
  gnome.virtual_keyboard = false;
  gnome.portal_remote_desktop = true;
  gnome.portal_global_shortcuts = true;
  EXPECT_THAT(plan(gnome).reason, HasSubstr("hotkey: GlobalShortcuts portal"));
  EXPECT_THAT(plan(gnome).reason, HasSubstr("keystrokes: RemoteDesktop portal"));
}

// The last flag outranks the name in the first argument: "sway" with that flag set gives
// "Hyprland". A name with a colon is cut there, so "river:wlroots" gives "river", and with nothing
// to go by the answer is empty.
TEST(PlatformChoice, CompositorNameFromItsVariables) {
  EXPECT_EQ(compositor_name("", true, false), "sway");
  EXPECT_EQ(compositor_name("sway", false, true), "Hyprland");
  EXPECT_EQ(compositor_name("river:wlroots", false, false), "river");
  EXPECT_EQ(compositor_name("", false, false), "");
}

}  // namespace
}  // namespace tovira::session
