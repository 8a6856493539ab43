#include <fcntl.h>
#include <linux/input.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "hotkey/evdev/evdev_keyboard_source.h"

namespace tovira::evdev {

namespace {

constexpr std::size_t LONG_BITS = sizeof(unsigned long) * CHAR_BIT;

// A kernel bit mask as EVIOCGBIT and EVIOCGKEY fill it in.
struct KeyBits {
  unsigned long words[(KEY_MAX / LONG_BITS) + 1] = {};

  [[nodiscard]] bool has(unsigned bit) const {
    return ((words[bit / LONG_BITS] >> (bit % LONG_BITS)) & 1UL) != 0;
  }
};

// Mice, power buttons and the like report keys too; only a keyboard has letters and space.
bool is_keyboard(int fd) {
  KeyBits types;
  if (ioctl(fd, EVIOCGBIT(0, sizeof types.words), types.words) < 0 || !types.has(EV_KEY)) {
    return false;
  }
  KeyBits keys;
  if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys.words), keys.words) < 0) {
    return false;
  }
  const std::initializer_list<unsigned> wanted = {KEY_Q, KEY_A, KEY_Z,    KEY_P,
                                                  KEY_L, KEY_M, KEY_SPACE};
  return std::ranges::all_of(wanted, [&](unsigned code) { return keys.has(code); });
}

class KernelInputDevices final : public InputDevices {
 public:
  explicit KernelInputDevices(std::string folder) : folder_(std::move(folder)) {}

  std::vector<std::string> list() override {
    std::vector<std::string> paths;
    std::error_code error;
    // Never throws: the reader's thread lists again whenever the folder changes.
    for (std::filesystem::directory_iterator entry(folder_, error), end; !error && entry != end;
         entry.increment(error)) {
      if (entry->path().filename().string().starts_with("event")) {
        paths.push_back(entry->path().string());
      }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  Opened open(const std::string& path) override {
    // Read-only and never grabbed: the desktop keeps getting every key.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      return {-1, errno};
    }
    if (!is_keyboard(fd)) {
      close(fd);
      return {};
    }
    return {fd, 0};
  }

  int watch() override {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
      return -1;
    }
    // A new node is made first and given to the input group afterwards.
    if (inotify_add_watch(fd, folder_.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO) < 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  std::optional<std::set<unsigned>> keys_down(int fd) override {
    KeyBits down;
    if (ioctl(fd, EVIOCGKEY(sizeof down.words), down.words) < 0) {
      return std::nullopt;
    }
    std::set<unsigned> codes;
    for (unsigned code = 0; code <= KEY_MAX; ++code) {
      if (down.has(code)) {
        codes.insert(code);
      }
    }
    return codes;
  }

 private:
  std::string folder_;
};

}  // namespace

std::shared_ptr<InputDevices> make_kernel_input_devices(std::string folder) {
  return std::make_shared<KernelInputDevices>(std::move(folder));
}

}  // namespace tovira::evdev
