// Which window is in front, worked out from the compositor's window events without a compositor.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "wayland/foreign_toplevel.h"

namespace tovira::wayland {
namespace {

constexpr uint32_t MAXIMIZED = 0;
// The only state that puts a window in front; the other two are there to show that they make no
// difference.
constexpr uint32_t ACTIVATED = 2;
constexpr uint32_t FULLSCREEN = 3;

TEST(ParseStates, ReadsWholeValuesOnly) {
  const std::array<uint32_t, 3> values{MAXIMIZED, ACTIVATED, FULLSCREEN};
  EXPECT_EQ(parse_states(values.data(), sizeof values),
            (std::vector<uint32_t>{MAXIMIZED, ACTIVATED, FULLSCREEN}));
  // One byte short: 11 bytes hold two whole 4-byte values, and the incomplete third is dropped,
  // not read past the end.
  EXPECT_EQ(parse_states(values.data(), sizeof values - 1),
            (std::vector<uint32_t>{MAXIMIZED, ACTIVATED}));
  EXPECT_TRUE(parse_states(nullptr, 0).empty());
}

// A sequence of window events and what the front is after each.
struct Step {
  // AppId uses `app_id` and States uses `states`; Done and Closed need only the window. Fields an
  // event does not use stay empty.
  enum class Event { AppId, States, Done, Closed } event;
  ToplevelTracker::Key window;
  std::string app_id;
  std::vector<uint32_t> states;
  std::string front;
};

// Each story starts with a fresh tracker, and the front is checked after every step, so a change
// that takes effect too early fails as well as one that never does.
void play(const std::string& story, const std::vector<Step>& steps) {
  SCOPED_TRACE(story);
  ToplevelTracker tracker;
  EXPECT_EQ(tracker.front_app(), "Unknown");
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    switch (step.event) {
      case Step::Event::AppId:
        tracker.app_id(step.window, step.app_id);
        break;
      case Step::Event::States:
        tracker.states(step.window, step.states);
        break;
      case Step::Event::Done:
        tracker.done(step.window);
        break;
      case Step::Event::Closed:
        tracker.closed(step.window);
        break;
    }
    EXPECT_EQ(tracker.front_app(), step.front) << "after step " << i;
  }
}

using E = Step::Event;

TEST(ToplevelTracker, FollowsTheActivatedWindowAsChangesAreDone) {
  // Neither the activation nor the later rename shows until that window's Done.
  play("changes wait for done", {{E::AppId, 1, "foot", {}, "Unknown"},
                                 {E::States, 1, "", {MAXIMIZED, ACTIVATED}, "Unknown"},
                                 {E::Done, 1, "", {}, "foot"},
                                 {E::AppId, 1, "foot-renamed", {}, "foot"},
                                 {E::Done, 1, "", {}, "foot-renamed"}});
  // A States event replaces the whole list, so an empty one takes the activation away. Window 1
  // gives it up before window 2 has it, which leaves Unknown in between. At the end window 1 is
  // newly activated and takes the front from window 2, although that one never lost its own
  // activation.
  play("focus moves between windows", {{E::AppId, 1, "one", {}, "Unknown"},
                                       {E::States, 1, "", {ACTIVATED}, "Unknown"},
                                       {E::Done, 1, "", {}, "one"},
                                       {E::AppId, 2, "two", {}, "one"},
                                       {E::Done, 2, "", {}, "one"},
                                       {E::States, 1, "", {}, "one"},
                                       {E::Done, 1, "", {}, "Unknown"},
                                       {E::States, 2, "", {ACTIVATED}, "Unknown"},
                                       {E::Done, 2, "", {}, "two"},
                                       {E::States, 1, "", {FULLSCREEN, ACTIVATED}, "two"},
                                       {E::Done, 1, "", {}, "one"}});
  // Window 1 reports new states while already activated, which does not count as a new activation,
  // so window 2 stays in front. Closing takes effect without a Done: the front falls back to
  // window 1, which is still activated, and then to Unknown.
  play("with two activated (two seats) the latest wins and keeps winning",
       {{E::AppId, 1, "one", {}, "Unknown"},
        {E::States, 1, "", {ACTIVATED}, "Unknown"},
        {E::Done, 1, "", {}, "one"},
        {E::AppId, 2, "two", {}, "one"},
        {E::States, 2, "", {ACTIVATED}, "one"},
        {E::Done, 2, "", {}, "two"},
        {E::States, 1, "", {ACTIVATED, MAXIMIZED}, "two"},
        {E::Done, 1, "", {}, "two"},
        {E::Closed, 2, "", {}, "one"},
        {E::Closed, 1, "", {}, "Unknown"}});
  // Activated, but with no name to report, so the answer is the same as with no window at all.
  play("a window without an app_id is Unknown", {{E::AppId, 1, "", {}, "Unknown"},
                                                 {E::States, 1, "", {ACTIVATED}, "Unknown"},
                                                 {E::Done, 1, "", {}, "Unknown"}});
}

}  // namespace
}  // namespace tovira::wayland
