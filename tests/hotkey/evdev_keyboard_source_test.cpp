/*
 * Checks how key events from Linux input devices become presses, releases and cancels, and how
 * reading starts and stops. Most tests put pipes in place of keyboards: a test writes input-event
 * records to one end, the reader's thread takes them from the other, and its handlers append to a
 * list guarded by a mutex. A test waits for the number of events it expects and then often stops
 * the source before comparing, so that surplus events show too. Later tests run the same reader
 * under the hotkey listener and try the real device access on a temporary folder of plain files.
 */
#include "hotkey/evdev/evdev_keyboard_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/log.h"
#include "hotkey/evdev/key_codes.h"
#include "hotkey/hotkey.h"
#include "log_capture.h"

namespace tovira::evdev {
namespace {

// A bound on waiting for the reader's thread, so that a fault fails the test rather than hangs it.
constexpr auto PATIENCE = std::chrono::seconds(30);

// Keyboards that are pipes: the test writes input-event records to their other ends.
class PipeDevices final : public InputDevices {
 public:
  // Closes the read ends the reader was not given, and the write ends still open. A read end that
  // was handed over belongs to the reader, and closing it here could hit an unrelated file that
  // got the same number.
  ~PipeDevices() override {
    for (const auto& [path, entry] : entries_) {
      if (!entry.handed && entry.read_fd >= 0) close(entry.read_fd);
      if (entry.write_fd >= 0) close(entry.write_fd);
    }
    if (watch_write_ >= 0) close(watch_write_);
  }

  // A keyboard at `path`; records written to the returned descriptor reach the reader.
  int add_keyboard(const std::string& path) {
    int fds[2];
    // Non-blocking at both ends: the reader can read until nothing is left, and a test that writes
    // to a full pipe gets an error instead of hanging.
    EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    const std::lock_guard lock(lock_);
    entries_[path] = {.read_fd = fds[0], .write_fd = fds[1]};
    return fds[1];
  }
  // A device whose open fails with `error`, or that is no keyboard (error 0).
  void add_unreadable(const std::string& path, int error) {
    const std::lock_guard lock(lock_);
    entries_[path] = {.error = error};
  }
  // The device's end of the cable is pulled: the reader reads to the end of what was written.
  void unplug(const std::string& path) {
    const std::lock_guard lock(lock_);
    // With its last write end closed, the pipe gives the reader what was already written and then
    // the end of the file.
    close(entries_.at(path).write_fd);
    // Keeps the destructor from closing the same number a second time.
    entries_.at(path).write_fd = -1;
  }
  // What the kernel says the device holds after dropping events; unset: it cannot say.
  void set_keys_down(const std::string& path, std::set<unsigned> codes) {
    const std::lock_guard lock(lock_);
    // Filed under the read end, because that descriptor is what the reader asks about. The
    // keyboard must have been added first: at() throws for an unknown path.
    keys_down_[entries_.at(path).read_fd] = std::move(codes);
  }
  // Tells the reader that devices changed.
  void announce() const {
    // The write end exists once the reader has called watch(), so a source must have been started
    // before this.
    ASSERT_GE(watch_write_, 0);
    ASSERT_EQ(write(watch_write_, "x", 1), 1);
  }

  std::vector<std::string> list() override {
    const std::lock_guard lock(lock_);
    std::vector<std::string> paths;
    // Lists every entry in path order, including keyboards already open and devices that cannot be
    // read, so a rescan meets them all again.
    for (const auto& [path, entry] : entries_)
      paths.push_back(path);
    return paths;
  }
  Opened open(const std::string& path) override {
    const std::lock_guard lock(lock_);
    Entry& entry = entries_.at(path);
    if (entry.handed) return {-1, ENOENT};  // a device once dropped is gone
    // An entry made by add_unreadable has no read end. Its error is passed on, and 0 stands for a
    // device that opened but is no keyboard.
    if (entry.read_fd < 0) return {-1, entry.error};
    // From here the reader owns the descriptor and has to close it.
    entry.handed = true;
    return {entry.read_fd, 0};
  }
  int watch() override {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    // The caller gets the read end to wait on, and this end stays here for announce().
    watch_write_ = fds[1];
    return fds[0];
  }
  std::optional<std::set<unsigned>> keys_down(int fd) override {
    const std::lock_guard lock(lock_);
    auto found = keys_down_.find(fd);
    // No answer differs from an empty set: the empty set says that no key is held, this says that
    // the state is unknown.
    if (found == keys_down_.end()) return std::nullopt;
    return found->second;
  }

 private:
  struct Entry {
    int read_fd = -1;
    int write_fd = -1;
    int error = 0;
    bool handed = false;  // the reader owns the read end
  };
  // The test adds and unplugs devices while the reader's thread lists and opens them.
  std::mutex lock_;
  std::map<std::string, Entry> entries_;
  std::map<int, std::set<unsigned>> keys_down_;
  int watch_write_ = -1;
};

input_event record(unsigned short type, unsigned short code, int value) {
  // The braces zero the whole record, its time stamp included, so no stray bytes go through the
  // pipe.
  input_event event{};
  event.type = type;
  event.code = code;
  event.value = value;
  return event;
}

// A key event as a keyboard sends it: its scan code first, the frame's end after.
std::vector<input_event> key(unsigned short code, int value) {
  return {record(EV_MSC, MSC_SCAN, 0x70000 + code), record(EV_KEY, code, value),
          record(EV_SYN, SYN_REPORT, 0)};
}
std::vector<input_event> down(unsigned short code) {
  return key(code, 1);
}
std::vector<input_event> up(unsigned short code) {
  return key(code, 0);
}
// The kernel marks auto-repeat with value 2, next to 1 for a press and 0 for a release.
std::vector<input_event> repeat(unsigned short code) {
  return key(code, 2);
}

// Lets a test write a key sequence as a sum. The left side is taken by value, so the named vectors
// a test adds together stay unchanged.
std::vector<input_event> operator+(std::vector<input_event> first,
                                   const std::vector<input_event>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// One write, so that the reader may get it in one read.
void send(int fd, const std::vector<input_event>& records, std::size_t bytes = SIZE_MAX) {
  // The default asks for more than there is and is cut to the whole list. A smaller number can end
  // in the middle of a record, which the split-read test uses.
  bytes = std::min(bytes, records.size() * sizeof(input_event));
  ASSERT_EQ(write(fd, records.data(), bytes), static_cast<ssize_t>(bytes));
}

// What the handlers saw, in order: "+name" for a press, "-name" for a release, "cancel".
class Seen {
 public:
  // The handlers keep this object's address and run on the reader's thread, so it must outlive the
  // source that holds them.
  KeyboardSource::Listening listening() {
    KeyboardSource::Listening listening;
    listening.on_press = [this](const Key& key) { add("+" + key.text); };
    listening.on_release = [this](const Key& key) { add("-" + key.text); };
    return listening;
  }
  std::function<void()> on_cancel() {
    return [this] { add("cancel"); };
  }
  // Waits until `count` events came; what came then.
  std::string wait_for(std::size_t count) {
    std::unique_lock lock(lock_);
    // Running out of time is no error here: the text so far is returned, and the caller's
    // comparison then shows what was missing. More than `count` events may have come as well.
    changed_.wait_for(lock, PATIENCE, [&] { return events_.size() >= count; });
    return joined();
  }
  std::string all() {
    const std::lock_guard lock(lock_);
    return joined();
  }
  void add(const std::string& event) {
    {
      const std::lock_guard lock(lock_);
      events_.push_back(event);
    }
    // Called with the mutex already free, so a woken thread need not wait for it again.
    changed_.notify_all();
  }
  std::size_t count() {
    const std::lock_guard lock(lock_);
    return events_.size();
  }

 private:
  // The caller holds the lock; taking it here again would deadlock.
  [[nodiscard]] std::string joined() const {
    std::string text;
    for (const auto& event : events_)
      text += (text.empty() ? "" : " ") + event;
    return text;
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Counts spaces and adds one, so "+a -a" has one space and gives 2. An empty text gives 0 and thus
// no wait. This holds as long as no key's text has a space in it, as "<keycode 148>" would.
std::size_t count_of(const std::string& events) {
  return events.empty()
             ? 0
             : static_cast<std::size_t>(std::count(events.begin(), events.end(), ' ')) + 1;
}

// ---- Key codes ------------------------------------------------------------------------------

TEST(EvdevKeyCodes, NameTheKeysTheHotkeyKnows) {
  // Covers the edges of each run of codes, where a wrong offset would show. The keypad's 7 gives
  // the same key as the 7 in the number row, and a code without a name keeps its number in its
  // text.
  const std::vector<std::pair<unsigned, Key>> cases = {
      {KEY_LEFTMETA, Key::named(SpecialKey::cmd_l)},
      {KEY_RIGHTMETA, Key::named(SpecialKey::cmd_r)},
      {KEY_RIGHTALT, Key::named(SpecialKey::alt_r)},
      {KEY_RIGHTSHIFT, Key::named(SpecialKey::shift_r)},
      {KEY_SPACE, Key::named(SpecialKey::space)},
      {KEY_ESC, Key::named(SpecialKey::esc)},
      // The function keys' codes come in three runs.
      {KEY_F1, Key::named(SpecialKey::f1)},
      {KEY_F10, Key::named(SpecialKey::f10)},
      {KEY_F11, Key::named(SpecialKey::f11)},
      {KEY_F12, Key::named(SpecialKey::f12)},
      {KEY_F13, Key::named(SpecialKey::f13)},
      {KEY_F24, Key::named(SpecialKey::f24)},
      // Each row's first and last letter.
      {KEY_1, Key::of_character("1")},
      {KEY_0, Key::of_character("0")},
      {KEY_Q, Key::of_character("q")},
      {KEY_P, Key::of_character("p")},
      {KEY_A, Key::of_character("a")},
      {KEY_L, Key::of_character("l")},
      {KEY_Z, Key::of_character("z")},
      {KEY_M, Key::of_character("m")},
      {KEY_KP7, Key::of_character("7")},
      {KEY_SLASH, Key::of_character("/")},
      {KEY_PROG1, Key::unnamed("<keycode 148>")},
  };
  for (const auto& [code, expected] : cases) {
    EXPECT_EQ(key_for_code(code), expected) << "code " << code;
  }
  // The kernel has codes up to F24: a hotkey on F25 could never be pressed.
  EXPECT_EQ(function_key(24), SpecialKey::f24);
  // A number past the last function key gives no key at all, rather than the code that happens to
  // come next.
  EXPECT_EQ(function_key(25), std::nullopt);
}

// ---- The reader over pipes -----------------------------------------------------------------

// A reader over keyboards that are pipes, and what its handlers saw.
class EvdevReader : public ::testing::Test {
 protected:
  // Starts reading with the handlers of seen_; whether it listens.
  bool start_reading() { return source_->start(seen_.listening()).listening(); }

  // Members are destroyed from the last to the first, so source_ lets go of its reader before
  // seen_, which the handlers write to, and before the devices and the log go.
  LogCapture log_;
  std::shared_ptr<PipeDevices> devices_ = std::make_shared<PipeDevices>();
  Seen seen_;
  std::shared_ptr<KeyboardSource> source_ = make_evdev_keyboard_source(devices_);
};

// Each case on a fresh reader: the test's name, and what it is given.
template <typename Case>
class EvdevReaderCases : public EvdevReader, public ::testing::WithParamInterface<Case> {};

// GoogleTest accepts letters, digits and underscores in these names, so everything else becomes an
// underscore: "auto-repeat is no press" turns into "auto_repeat_is_no_press". Two cases of one
// suite must still differ after that.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != '\0'; ++c) {
    // The cast matters because isalnum is undefined for a negative char other than EOF.
    name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
  }
  return name;
}

// A case prints as its name.
template <typename Case>
requires std::is_same_v<decltype(Case::name), const char*>
void PrintTo(const Case& test, std::ostream* out) {
  *out << test.name;
}

struct NoKeyboardCase {
  const char* name;
  std::vector<std::pair<std::string, int>> devices;  // path, error of its open (0: no keyboard)
};

using WithoutAReadableKeyboard = EvdevReaderCases<NoKeyboardCase>;

TEST_P(WithoutAReadableKeyboard, TheStartSaysHowToGetOne) {
  for (const auto& [path, error] : GetParam().devices)
    devices_->add_unreadable(path, error);
  const auto started = source_->start(seen_.listening());
  // No device, refused devices and devices that are no keyboard all end in the same outcome and
  // the same advice.
  EXPECT_EQ(started.outcome, KeyboardSource::Started::Outcome::no_desktop);
  EXPECT_EQ(started.reason,
            "No keyboard device can be read: add yourself to the input group (sudo usermod -aG "
            "input $USER) and log in again");
}

INSTANTIATE_TEST_SUITE_P(Devices, WithoutAReadableKeyboard,
                         ::testing::Values(NoKeyboardCase{"no devices at all", {}},
                                           NoKeyboardCase{"every keyboard refused",
                                                          {{"/dev/input/event0", EACCES},
                                                           {"/dev/input/event1", EPERM}}},
                                           NoKeyboardCase{"only devices that are no keyboard",
                                                          {{"/dev/input/event0", 0}}}),
                         case_name<NoKeyboardCase>);

TEST_F(EvdevReader, ReadsTheReadableKeyboardsAndNamesTheRefusedOnes) {
  devices_->add_unreadable("/dev/input/event2", EACCES);
  const int keyboard = devices_->add_keyboard("/dev/input/event3");
  devices_->add_unreadable("/dev/input/event4", 0);  // a mouse: not worth a word
  // One readable keyboard is enough to start; the refused device is then a matter for the log.
  ASSERT_TRUE(start_reading());
  send(keyboard, down(KEY_A) + up(KEY_A));
  EXPECT_EQ(seen_.wait_for(2), "+a -a");
  // Ends the reader before the log is read, so nothing more is added between the two checks below.
  source_->stop();
  const std::string text = log_.text();
  EXPECT_NE(text.find("/dev/input/event2"), std::string::npos) << text;
  // Opening this device gave error 0, so it is passed over in silence, while the refused one above
  // is named.
  EXPECT_EQ(text.find("/dev/input/event4"), std::string::npos) << text;
}

struct KeysCase {
  const char* name;
  std::vector<input_event> records;
  std::string seen;
};

using OneKeyboard = EvdevReaderCases<KeysCase>;

TEST_P(OneKeyboard, ReportsItsPressesAndReleases) {
  const int keyboard = devices_->add_keyboard("/dev/input/event0");
  ASSERT_TRUE(start_reading());
  send(keyboard, GetParam().records);
  // Returns once the expected number of events came. The comparison waits until after the stop, so
  // one event too many fails the test as well.
  seen_.wait_for(count_of(GetParam().seen));
  source_->stop();  // anything more would have come from records before the last one
  EXPECT_EQ(seen_.all(), GetParam().seen);
}

// In the auto-repeat case seven key events go in and four come out, because the three repeats are
// dropped. In the last case the release of Alt has no press before it and gives nothing, so just
// the two events of B remain.
INSTANTIATE_TEST_SUITE_P(
    Keys, OneKeyboard,
    ::testing::Values(KeysCase{"trigger let go first",
                               down(KEY_LEFTMETA) + down(KEY_LEFTSHIFT) + down(KEY_SPACE) +
                                   up(KEY_SPACE) + up(KEY_LEFTSHIFT) + up(KEY_LEFTMETA),
                               "+cmd_l +shift_l +space -space -shift_l -cmd_l"},
                      KeysCase{"modifiers let go first",
                               down(KEY_LEFTMETA) + down(KEY_RIGHTSHIFT) + down(KEY_SPACE) +
                                   up(KEY_LEFTMETA) + up(KEY_RIGHTSHIFT) + up(KEY_SPACE),
                               "+cmd_l +shift_r +space -cmd_l -shift_r -space"},
                      KeysCase{"auto-repeat is no press and no release",
                               down(KEY_LEFTCTRL) + down(KEY_F9) + repeat(KEY_F9) + repeat(KEY_F9) +
                                   repeat(KEY_LEFTCTRL) + up(KEY_LEFTCTRL) + up(KEY_F9),
                               "+ctrl_l +f9 -ctrl_l -f9"},
                      KeysCase{"a key let go that was down before the start is no release",
                               up(KEY_LEFTALT) + down(KEY_B) + up(KEY_B), "+b -b"}),
    case_name<KeysCase>);

TEST_F(EvdevReader, ARecordSplitAcrossReadsCompletesOnTheNextRead) {
  const int keyboard = devices_->add_keyboard("/dev/input/event0");
  ASSERT_TRUE(start_reading());

  // The first press and half of the next record come in one write, so in one read.
  const std::vector<input_event> records = down(KEY_LEFTSHIFT) + down(KEY_S);
  // Each key event is three records: scan code, key, end of frame. Four whole records are all of
  // Shift and the scan code of S; the half that follows cuts the key record of S in two.
  const std::size_t split = (4 * sizeof(input_event)) + (sizeof(input_event) / 2);
  send(keyboard, records, split);
  // Waiting here makes sure the reader has taken the first part before the rest is written.
  // Otherwise both parts could arrive in one read and nothing would be split.
  EXPECT_EQ(seen_.wait_for(1), "+shift_l");
  // The split lies inside a record, so the rest has to be addressed in bytes: the other half of
  // the key record and the end of its frame.
  const auto* bytes = reinterpret_cast<const char*>(records.data());
  const std::size_t rest = (records.size() * sizeof(input_event)) - split;
  ASSERT_EQ(write(keyboard, bytes + split, rest), static_cast<ssize_t>(rest));
  send(keyboard, up(KEY_S));
  // Had the reader thrown the half record away, every later record would be read out of step and S
  // would not appear.
  EXPECT_EQ(seen_.wait_for(3), "+shift_l +s -s");
}

TEST_F(EvdevReader, SeveralKeyboardsReadAsOne) {
  const int laptop = devices_->add_keyboard("/dev/input/event0");
  const int usb = devices_->add_keyboard("/dev/input/event5");
  ASSERT_TRUE(start_reading());

  send(laptop, down(KEY_LEFTSHIFT));
  // Records from two pipes have no fixed order between them, so the test waits for one keyboard's
  // event before it writes to the other.
  seen_.wait_for(1);
  send(usb, down(KEY_LEFTSHIFT) + down(KEY_X));  // held on both: still one press
  // Two events in all, not three: Shift on the second keyboard adds none, and X is the second.
  seen_.wait_for(2);
  send(laptop, up(KEY_LEFTSHIFT));  // the other still holds it: no release yet
  send(usb, up(KEY_X));
  // The laptop's release gives no event, so the third is the release of X.
  seen_.wait_for(3);
  send(usb, up(KEY_LEFTSHIFT));
  seen_.wait_for(4);
  source_->stop();
  // Shift is reported as released once neither keyboard holds it, after X although it was let go
  // on the laptop before.
  EXPECT_EQ(seen_.all(), "+shift_l +x -x -shift_l");
}

TEST_F(EvdevReader, AKeyboardThatGoesAwayLetsGoOfItsKeysAndTheOthersGoOn) {
  const int leaving = devices_->add_keyboard("/dev/input/event0");
  const int staying = devices_->add_keyboard("/dev/input/event1");
  ASSERT_TRUE(start_reading());

  send(leaving, down(KEY_LEFTMETA) + down(KEY_SPACE));
  seen_.wait_for(2);
  devices_->unplug("/dev/input/event0");
  // No release was ever written for these two keys. The reader makes them up when the device ends,
  // as otherwise a hotkey held at that moment would stay pressed.
  EXPECT_EQ(seen_.wait_for(4), "+cmd_l +space -space -cmd_l");
  send(staying, down(KEY_K) + up(KEY_K));
  EXPECT_EQ(seen_.wait_for(6), "+cmd_l +space -space -cmd_l +k -k");
}

TEST_F(EvdevReader, PicksUpAKeyboardPluggedInLater) {
  const int first = devices_->add_keyboard("/dev/input/event0");
  ASSERT_TRUE(start_reading());
  send(first, down(KEY_A));
  // The reader is now past its start, so the next keyboard can be found through the announcement
  // and not through the first listing.
  seen_.wait_for(1);

  const int later = devices_->add_keyboard("/dev/input/event7");
  // Written before the reader knows of the device. The pipe holds the records until it is opened,
  // so none are lost.
  send(later, down(KEY_B) + up(KEY_B));
  devices_->announce();
  EXPECT_EQ(seen_.wait_for(3), "+a +b -b");
  // A was held throughout the rescan. Its release arriving now shows that the first keyboard kept
  // its descriptor and its state.
  send(first, up(KEY_A));
  EXPECT_EQ(seen_.wait_for(4), "+a +b -b -a");
}

struct DropCase {
  const char* name;
  std::optional<std::set<unsigned>> keys_down;  // what the kernel says; nothing: it cannot
  std::string seen;
};

using DroppedEvents = EvdevReaderCases<DropCase>;

TEST_P(DroppedEvents, TheKeyboardsOwnStateDecides) {
  const int keyboard = devices_->add_keyboard("/dev/input/event0");
  // Set before the start, so the answer is ready whenever the reader asks for it.
  if (GetParam().keys_down) devices_->set_keys_down("/dev/input/event0", *GetParam().keys_down);
  ASSERT_TRUE(start_reading());
  // What comes between the drop and the end of its frame is stale.
  const std::vector<input_event> dropped = {record(EV_SYN, SYN_DROPPED, 0),
                                            record(EV_KEY, KEY_A, 0), record(EV_KEY, KEY_C, 1),
                                            record(EV_SYN, SYN_REPORT, 0)};
  // Shift and A are down when events are lost. If the kernel then reports A and B as held, Shift
  // is released, A stays as it is and B is pressed. The records inside the dropped frame count for
  // nothing, so neither "-a" nor "+c" comes from them. M, after the frame, is read as usual.
  send(keyboard, down(KEY_LEFTSHIFT) + down(KEY_A) + dropped + down(KEY_M));
  seen_.wait_for(count_of(GetParam().seen));
  source_->stop();
  EXPECT_EQ(seen_.all(), GetParam().seen);
}

// Without an answer from the kernel every held key is let go: a release too early is better than a
// key that seems held for good.
INSTANTIATE_TEST_SUITE_P(KeyState, DroppedEvents,
                         ::testing::Values(DropCase{"the kernel knows",
                                                    std::set<unsigned>{KEY_A, KEY_B},
                                                    "+shift_l +a -shift_l +b +m"},
                                           DropCase{"the kernel cannot say: everything is let go",
                                                    std::nullopt, "+shift_l +a -a -shift_l +m"}),
                         case_name<DropCase>);

TEST_F(EvdevReader, EscapeRunsTheCancelHandlerOnlyWhileItIsWanted) {
  const int keyboard = devices_->add_keyboard("/dev/input/event0");
  ASSERT_TRUE(start_reading());

  source_->grab_cancel_key(seen_.on_cancel());
  send(keyboard, down(KEY_ESC) + repeat(KEY_ESC) + up(KEY_ESC));
  // Escape still reaches the press handler, and the cancel handler runs after it. The repeat does
  // not run it again.
  EXPECT_EQ(seen_.wait_for(3), "+esc cancel -esc");
  source_->release_cancel_key();
  send(keyboard, down(KEY_ESC) + up(KEY_ESC));
  // Two more events make five. A cancel that still ran would come among them or before the stop
  // has ended, and the comparison below would show it.
  seen_.wait_for(5);
  source_->stop();
  EXPECT_EQ(seen_.all(), "+esc cancel -esc +esc -esc");
}

TEST_F(EvdevReader, StopFromAnotherThreadEndsTheHandlers) {
  const int keyboard = devices_->add_keyboard("/dev/input/event0");
  std::atomic<bool> stopped{false};
  std::atomic<int> after_stop{0};
  KeyboardSource::Listening listening = seen_.listening();
  // The capture copies the handler before the assignment replaces it, so the new handler can call
  // the old one.
  listening.on_press = [&, inner = listening.on_press](const Key& key) {
    if (stopped) ++after_stop;
    inner(key);
  };
  ASSERT_TRUE(source_->start(std::move(listening)).listening());

  // The keyboard keeps typing while the source stops, and after: until the pipe is full, which a
  // reader still running would keep from happening.
  std::atomic<bool> typing{true};
  std::thread typist([&] {
    // The source closes its end once stopped: a write then fails instead of ending the test.
    sigset_t pipe_signal;
    // Blocked for this thread alone. Writing to a pipe without a reader raises SIGPIPE in the
    // thread that writes, and its default action would end the whole process.
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const std::vector<input_event> tap = down(KEY_T) + up(KEY_T);
    const auto bytes = tap.size() * sizeof(input_event);
    // Keeps typing at least until the test clears `typing`. After that the loop ends once it has
    // counted 100,000 rounds since the stop, if no failed write has ended it sooner.
    for (int after = 0; typing || after < 100000; after += stopped ? 1 : 0) {
      // Before the stop a failed write just means that the pipe is full for the moment, and the
      // loop tries again. After it, a failure means that nobody is reading any more.
      if (write(keyboard, tap.data(), bytes) < 0 && stopped) break;
    }
  });
  seen_.wait_for(10);
  source_->stop();
  // Set after stop() has returned, so a press counted in after_stop was delivered too late without
  // doubt.
  stopped = true;
  // Taken while the typist is still writing and compared after it has ended, so an event delivered
  // in between would show.
  const std::size_t at_stop = seen_.count();
  // Must come before the join, since the typist may otherwise have no reason to finish.
  typing = false;
  typist.join();
  EXPECT_EQ(after_stop, 0);
  EXPECT_EQ(seen_.count(), at_stop);
  EXPECT_GE(at_stop, 10U);
}

TEST_F(EvdevReader, StopWaitsForAHandlerThatIsRunning) {
  const int keyboard = devices_->add_keyboard("/dev/input/event0");
  std::atomic<bool> in_handler{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> ended_after_stop{false};
  KeyboardSource::Listening listening;
  listening.on_press = [&](const Key& /*key*/) {
    in_handler = true;
    // Holds the handler until the test is about to call stop(), so that the stop finds it still
    // running.
    while (!stopping)
      std::this_thread::yield();
    // Busy a while longer: a stop that did not wait would have returned by now.
    for (int i = 0; i < 20000 && !stopped; ++i)
      std::this_thread::yield();
    // Records whether stop() had returned before this handler was done. The flag is read here,
    // because after the loop alone one could not tell why it ended.
    ended_after_stop = stopped.load();
    seen_.add("handled");
  };
  listening.on_release = [](const Key& /*key*/) {};
  ASSERT_TRUE(source_->start(std::move(listening)).listening());
  send(keyboard, down(KEY_H));
  // Without this wait the stop could come before the key is read, and no handler would be running.
  while (!in_handler)
    std::this_thread::yield();
  // Has to be set before the stop: the handler waits for it, and a stop that waits for the handler
  // would then never return.
  stopping = true;
  source_->stop();
  stopped = true;
  // Read with no further wait, so the handler must have finished by the time stop() returned.
  EXPECT_EQ(seen_.all(), "handled");
  EXPECT_FALSE(ended_after_stop);
}

TEST_F(EvdevReader, StopFromAHandlerEndsTheDeliveriesAtOnce) {
  const int keyboard = devices_->add_keyboard("/dev/input/event0");
  KeyboardSource::Listening listening = seen_.listening();
  listening.on_press = [&, inner = listening.on_press](const Key& key) {
    inner(key);
    // This runs on the reader's own thread, so the stop cannot wait for that thread to end; it has
    // to return and let the deliveries cease.
    source_->stop();
  };
  ASSERT_TRUE(source_->start(std::move(listening)).listening());
  send(keyboard, down(KEY_A) + down(KEY_B) + up(KEY_A));  // one write: read at once
  // The reader's thread ends on its own and closes the keyboard; the pipe then says so.
  pollfd end{keyboard, 0, 0};
  // Waits at most PATIENCE for the reader's thread to close the keyboard; a timeout gives 0 and
  // fails here.
  ASSERT_EQ(poll(&end, 1, static_cast<int>(std::chrono::milliseconds(PATIENCE).count())), 1);
  EXPECT_NE(end.revents & POLLERR, 0);
  // B's press and A's release were in the same write, and neither was delivered after the stop.
  EXPECT_EQ(seen_.all(), "+a");
}

// ---- Through the hotkey's rules -------------------------------------------------------------

// Passes everything through, counting the key events delivered, so the test knows when the
// reader has caught up.
class CountingSource final : public KeyboardSource {
 public:
  explicit CountingSource(std::shared_ptr<KeyboardSource> inner) : inner_(std::move(inner)) {}
  Started start(Listening listening) override {
    listening.on_press = [this, handler = listening.on_press](const Key& key) {
      // The listener's handler runs before the event is counted. When the test has seen the sixth
      // event, the listener has therefore dealt with all six.
      handler(key);
      seen.add("+" + key.text);
    };
    listening.on_release = [this, handler = listening.on_release](const Key& key) {
      handler(key);
      seen.add("-" + key.text);
    };
    return inner_->start(std::move(listening));
  }
  void stop() override { inner_->stop(); }
  [[nodiscard]] std::optional<SpecialKey> function_key(int number) const override {
    return inner_->function_key(number);
  }
  Seen seen;

 private:
  std::shared_ptr<KeyboardSource> inner_;
};

TEST(EvdevKeyboardSource, HoldingTheHotkeyGivesOnePressAndOneRelease) {
  const LogCapture log;
  auto devices = std::make_shared<PipeDevices>();
  const int keyboard = devices->add_keyboard("/dev/input/event0");
  auto source = std::make_shared<CountingSource>(make_evdev_keyboard_source(devices));
  std::mutex lock;
  std::vector<std::string> reports;
  HotkeyListenerOptions options;
  options.source = source;
  // Runs each report at once on the thread that brings it, so no queue has to empty before the
  // test can look at the result.
  options.dispatch = [&](const HotkeyCallback& report) { report(); };
  options.hotkey_modifiers = std::vector<std::string>{"super", "shift"};
  options.hotkey_key = "space";
  HotkeyListener listener(
      [&] {
        // Reports come in on the reader's thread while the vector belongs to the test, hence the
        // lock here and at the final check.
        const std::lock_guard guard(lock);
        reports.emplace_back("press");
      },
      [&] {
        const std::lock_guard guard(lock);
        reports.emplace_back("release");
      },
      options);
  listener.start();
  ASSERT_EQ(listener.status(), HotkeyStatus::listening);

  send(keyboard, down(KEY_LEFTMETA) + down(KEY_LEFTSHIFT) + repeat(KEY_LEFTSHIFT) +
                     down(KEY_SPACE) + repeat(KEY_SPACE) + repeat(KEY_SPACE) + repeat(KEY_SPACE) +
                     up(KEY_LEFTSHIFT) + up(KEY_SPACE) + up(KEY_LEFTMETA));
  // Three presses and three releases; the four repeats do not reach the handlers and are not
  // counted.
  source->seen.wait_for(6);
  listener.stop();
  const std::lock_guard guard(lock);
  // Letting go of Shift, Space and Super one after another gives a single release, and the repeats
  // do not start a second press.
  EXPECT_EQ(reports, (std::vector<std::string>{"press", "release"}));
}

// ---- The kernel's devices -------------------------------------------------------------------

class KernelDevicesFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Plain files in a temporary folder take the place of the system's device nodes, so the test
    // needs no access to real keyboards.
    folder_ = std::filesystem::temp_directory_path() /
              ("tovira-evdev-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  void touch(const std::string& name) const { std::ofstream(folder_ / name) << "x"; }

  std::filesystem::path folder_;
};

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  // Waits up to PATIENCE, passed to poll as 30,000 ms, so a watch that does not wake fails the
  // test instead of hanging it.
  return poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(PATIENCE).count())) == 1;
}

TEST_F(KernelDevicesFolder, ListsTheEventDevicesAndOpensOnlyKeyboards) {
  touch("event10");
  touch("event2");
  touch("mouse0");
  auto devices = make_kernel_input_devices(folder_.string());
  // Sorted as text, so "event10" comes before "event2". "mouse0" is no event device and is left
  // out.
  EXPECT_EQ(devices->list(), (std::vector<std::string>{(folder_ / "event10").string(),
                                                       (folder_ / "event2").string()}));
  const auto plain_file = devices->open((folder_ / "event2").string());
  EXPECT_EQ(plain_file.fd, -1);  // no device: it answers none of a keyboard's questions
  // The open itself succeeded, so there is no system error to report. This is the same answer the
  // pipes give for a device that is no keyboard.
  EXPECT_EQ(plain_file.error, 0);
  EXPECT_EQ(devices->open((folder_ / "event99").string()).error, ENOENT);
  // A missing folder gives an empty list, not an exception, so a start without any input folder
  // can still end in an ordinary answer.
  EXPECT_TRUE(make_kernel_input_devices((folder_ / "missing").string())->list().empty());
}

TEST_F(KernelDevicesFolder, TheWatchWakesForANewDeviceAndForAPermissionChange) {
  auto devices = make_kernel_input_devices(folder_.string());
  const int watch = devices->watch();
  ASSERT_GE(watch, 0);
  touch("event0");
  EXPECT_TRUE(readable(watch));
  char buffer[4096];
  // Empties the watch, so that the next wake-up can come from the permission change alone. The
  // loop relies on a non-blocking descriptor: otherwise the last read would wait for ever.
  while (read(watch, buffer, sizeof buffer) > 0) {
  }
  // udev hands a new node to the input group only after it was made.
  ASSERT_EQ(chmod((folder_ / "event0").c_str(), 0660), 0);
  EXPECT_TRUE(readable(watch));
  // The watch descriptor belongs to the caller, who closes it.
  close(watch);
}

TEST(EvdevKeyboardSource, NoInputFolderIsNoKeyboard) {
  const LogCapture log;
  // Joins the real device access to the reader: the missing folder lists nothing, and the start
  // then reports the same outcome as when no keyboard can be read.
  auto source = make_evdev_keyboard_source(make_kernel_input_devices("/nonexistent/input"));
  Seen seen;
  EXPECT_EQ(source->start(seen.listening()).outcome, KeyboardSource::Started::Outcome::no_desktop);
}

}  // namespace
}  // namespace tovira::evdev
