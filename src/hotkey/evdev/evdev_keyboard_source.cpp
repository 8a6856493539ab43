#include "hotkey/evdev/evdev_keyboard_source.h"

#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "hotkey/evdev/key_codes.h"

namespace tovira::evdev {

namespace {

constexpr const char* NO_KEYBOARD_REASON =
    "No keyboard device can be read: add yourself to the input group (sudo usermod -aG input "
    "$USER) and log in again";

// One keyboard being read.
struct Device {
  std::string path;
  int fd = -1;
  std::size_t partial = 0;  // bytes of a record read so far; the rest comes with a later read
  input_event record{};
  std::set<unsigned> held;  // key codes this device holds down
  bool dropped = false;     // the kernel dropped events: skip to the end of the frame
};

struct Session {
  std::shared_ptr<InputDevices> devices;
  KeyboardSource::Listening listening;
  int wake_fd = -1;
  int watch_fd = -1;
  std::atomic<bool> stopping{false};

  // Listener thread only, after start.
  std::map<int, Device> open;    // by descriptor
  std::map<unsigned, int> down;  // key code -> how many devices hold it

  // The cancel key: seen, never taken (nothing is grabbed).
  std::mutex cancel_lock;
  std::function<void()> on_cancel;  // under cancel_lock

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    for (const auto& [fd, device] : open) {
      close(fd);
    }
    for (const int fd : {wake_fd, watch_fd}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
};

bool is_open(const Session& session, const std::string& path) {
  return std::ranges::any_of(session.open,
                             [&](const auto& entry) { return entry.second.path == path; });
}

// Opens the keyboards that are not open yet; returns the paths that may not be read.
std::vector<std::string> open_keyboards(Session& session) {
  std::vector<std::string> denied;
  for (const std::string& path : session.devices->list()) {
    if (is_open(session, path)) {
      continue;
    }
    const InputDevices::Opened opened = session.devices->open(path);
    if (opened.fd >= 0) {
      Device& device = session.open[opened.fd];
      device.path = path;
      device.fd = opened.fd;
    } else if (opened.error == EACCES || opened.error == EPERM) {
      denied.push_back(path);
    }
  }
  return denied;
}

void run_handler(const KeyboardSource::KeyHandler& handler, const Key& key) {
  try {
    handler(key);
  } catch (const std::exception& error) {
    log_line(std::string("[Error] Key handler failed: ") + error.what());
  }
}

void cancel_pressed(Session& session) {
  std::function<void()> on_cancel;
  {
    const std::lock_guard lock(session.cancel_lock);
    on_cancel = session.on_cancel;
  }
  if (!on_cancel) {
    return;
  }
  try {
    on_cancel();
  } catch (const std::exception& error) {
    log_line(std::string("[Error] Cancel handler failed: ") + error.what());
  }
}

// A key goes down when the first device presses it and up when the last lets go, so that two
// keyboards read as one.
void key_changed(Session& session, Device& device, unsigned code, bool down) {
  if (session.stopping) {
    return;
  }
  if (down) {
    if (!device.held.insert(code).second || session.down[code]++ > 0) {
      return;
    }
    run_handler(session.listening.on_press, key_for_code(code));
    if (code == KEY_ESC) {
      cancel_pressed(session);
    }
    return;
  }
  if (device.held.erase(code) == 0 || --session.down[code] > 0) {
    return;
  }
  session.down.erase(code);
  run_handler(session.listening.on_release, key_for_code(code));
}

// After dropped events the device's own account of its keys decides; without one its keys are
// let go, which at worst ends a dictation early rather than leaving it running.
void resync(Session& session, Device& device) {
  const std::optional<std::set<unsigned>> now = session.devices->keys_down(device.fd);
  const std::set<unsigned> held = device.held;
  for (const unsigned code : held) {
    if (!now || !now->contains(code)) {
      key_changed(session, device, code, false);
    }
  }
  if (now) {
    for (const unsigned code : *now) {
      key_changed(session, device, code, true);
    }
  }
}

void handle_record(Session& session, Device& device, const input_event& record) {
  if (record.type == EV_SYN) {
    if (record.code == SYN_DROPPED) {
      device.dropped = true;
    } else if (record.code == SYN_REPORT && device.dropped) {
      device.dropped = false;
      resync(session, device);
    }
    return;
  }
  // Value 2 is the key's auto-repeat: it is still down.
  if (device.dropped || record.type != EV_KEY || record.value > 1 || record.value < 0) {
    return;
  }
  key_changed(session, device, record.code, record.value == 1);
}

// Reads what the device has; false once it has gone (unplugged, closed).
bool read_device(Session& session, Device& device) {
  while (!session.stopping) {
    char buffer[64 * sizeof(input_event)];
    const ssize_t got = read(device.fd, buffer, sizeof buffer);
    if (got == 0) {
      return false;
    }
    if (got < 0) {
      return errno == EAGAIN || errno == EINTR;
    }
    const auto* bytes = buffer;
    auto left = static_cast<std::size_t>(got);
    while (left > 0) {
      const std::size_t take = std::min(left, sizeof(input_event) - device.partial);
      std::memcpy(reinterpret_cast<char*>(&device.record) + device.partial, bytes, take);
      device.partial += take;
      bytes += take;
      left -= take;
      if (device.partial == sizeof(input_event)) {
        device.partial = 0;
        handle_record(session, device, device.record);
      }
    }
  }
  return true;
}

// A keyboard that went away lets go of its keys.
void drop(Session& session, int fd) {
  Device& device = session.open.at(fd);
  log_line("[Hotkey] Keyboard device " + device.path + " went away");
  const std::set<unsigned> held = device.held;
  for (const unsigned code : held) {
    key_changed(session, device, code, false);
  }
  close(fd);
  session.open.erase(fd);
}

void drain(int fd) {
  char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

void devices_changed(Session& session) {
  const std::size_t before = session.open.size();
  open_keyboards(session);
  if (session.open.size() > before) {
    log_line("[Hotkey] Reading " + std::to_string(session.open.size()) + " keyboard device(s)");
  }
}

// The session whose reader runs on this thread: a stop from one of its handlers cannot wait for
// the thread it runs on.
thread_local const Session* reading = nullptr;

void run(const std::shared_ptr<Session>& session) {
  reading = session.get();
  std::vector<pollfd> fds;
  while (!session->stopping) {
    fds.clear();
    fds.push_back({session->wake_fd, POLLIN, 0});
    fds.push_back({session->watch_fd, POLLIN, 0});  // poll skips a negative descriptor
    for (const auto& [fd, device] : session->open) {
      fds.push_back({fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      log_line("[Hotkey] Keyboard devices cannot be waited on (" +
               std::system_category().message(errno) + "); the global hotkey is off");
      return;
    }
    if (fds[0].revents != 0 || session->stopping) {
      return;  // only stop wakes this thread
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      if (!read_device(*session, session->open.at(fds[i].fd)) && !session->stopping) {
        drop(*session, fds[i].fd);
      }
    }
    if (fds[1].revents != 0 && !session->stopping) {
      drain(session->watch_fd);
      if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) {
        close(session->watch_fd);
        session->watch_fd = -1;
      }
      devices_changed(*session);
    }
  }
}

std::string joined(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) {
    text += (text.empty() ? "" : ", ") + path;
  }
  return text;
}

class EvdevKeyboardSource final : public KeyboardSource {
 public:
  explicit EvdevKeyboardSource(std::shared_ptr<InputDevices> devices)
      : devices_(std::move(devices)) {}
  ~EvdevKeyboardSource() override {
    stop();
    join_reader();
  }
  EvdevKeyboardSource(const EvdevKeyboardSource&) = delete;
  EvdevKeyboardSource& operator=(const EvdevKeyboardSource&) = delete;

  Started start(Listening listening) override {
    stop();
    join_reader();
    auto session = std::make_shared<Session>();
    session->devices = devices_;
    session->listening = std::move(listening);
    const std::vector<std::string> denied = open_keyboards(*session);
    if (session->open.empty()) {
      log_line(std::string("[Hotkey] ") + NO_KEYBOARD_REASON + "; the global hotkey is off");
      return {Started::Outcome::no_desktop, NO_KEYBOARD_REASON};
    }
    if (!denied.empty()) {
      log_line("[Hotkey] No permission to read " + joined(denied) +
               "; keys typed there do not reach the hotkey");
    }
    session->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (session->wake_fd < 0) {
      log_line("[Hotkey] The key listener could not be set up; the global hotkey is off");
      return {Started::Outcome::no_desktop, "no event descriptor"};
    }
    session->watch_fd = devices_->watch();
    try {
      thread_ = std::thread([session] { run(session); });
    } catch (const std::exception& failure) {
      log_line(std::string("[Hotkey] The key listener could not start: ") + failure.what());
      return {Started::Outcome::no_desktop, "no listener thread"};
    }
    log_line("[Hotkey] Reading " + std::to_string(session->open.size()) +
             " keyboard device(s) directly");
    const std::lock_guard lock(session_lock_);
    session_ = std::move(session);
    return {};
  }

  void stop() override {
    std::shared_ptr<Session> session;
    {
      const std::lock_guard lock(session_lock_);
      session = std::move(session_);
    }
    if (!session) {
      return;
    }
    session->stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(session->wake_fd, &one, sizeof one);
    // From one of its own handlers the reader ends once the handler returns; the next start or
    // the end of the source waits for it.
    if (reading != session.get()) {
      join_reader();
    }
  }

  // Escape still reaches the application in front: nothing here can take a key from it.
  void grab_cancel_key(std::function<void()> on_cancel) override {
    want_cancel_key(std::move(on_cancel));
  }
  void release_cancel_key() override { want_cancel_key(nullptr); }

  [[nodiscard]] std::optional<SpecialKey> function_key(int number) const override {
    return evdev::function_key(number);
  }

 private:
  void join_reader() {
    if (!thread_.joinable()) {
      return;
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the source ends in a handler of its own
    } else {
      thread_.join();
    }
  }

  void want_cancel_key(std::function<void()> on_cancel) {
    std::shared_ptr<Session> session;
    {
      const std::lock_guard lock(session_lock_);
      session = session_;
    }
    if (session) {
      const std::lock_guard lock(session->cancel_lock);
      session->on_cancel = std::move(on_cancel);
    }
  }

  std::shared_ptr<InputDevices> devices_;
  std::shared_ptr<Session> session_;
  std::mutex session_lock_;  // session_ is read by the cancel key's calls from other threads
  std::thread thread_;
};

}  // namespace

std::shared_ptr<KeyboardSource> make_evdev_keyboard_source(std::shared_ptr<InputDevices> devices) {
  return std::make_shared<EvdevKeyboardSource>(std::move(devices));
}

}  // namespace tovira::evdev

namespace tovira {

std::shared_ptr<KeyboardSource> make_evdev_keyboard_source() {
  return evdev::make_evdev_keyboard_source(evdev::make_kernel_input_devices());
}

}  // namespace tovira
