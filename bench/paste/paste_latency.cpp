// Time from copy_and_paste to the text being in another program's text field, on the desktop of
// scripts/with-rig:   scripts/with-rig build/<dir>/bench/paste/paste_latency [RUNS]
//
// Prints the median and 90th percentile of the raw time and of the time beyond the designed pause
// between clipboard write and keystroke (0.05 s by default). The time runs until the text shows,
// not until copy_and_paste returns (it waits a moment more behind the keystroke).
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QApplication>
#include <QMetaObject>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/production/desktop_actions.h"
#include "common/process.h"
#include "platform/platform.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Used only to subtract the pause in the report. It does not set the pause in copy_and_paste, so
// the two must stay equal for the second row to mean anything.
constexpr double PAUSE = 0.05;

// A file that cannot be opened reads as empty text, which lets the polling loops below treat "not
// written yet" and "nothing there" alike.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sleeps until a file in the folder changes, rather than polling and taking a core from the
// programs being measured.
class FolderChanges {
 public:
  explicit FolderChanges(const std::filesystem::path& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) {
      ::inotify_add_watch(fd_, folder.c_str(),
                          IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
    }
  }
  ~FolderChanges() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FolderChanges(const FolderChanges&) = delete;
  FolderChanges& operator=(const FolderChanges&) = delete;

  void wait(std::chrono::milliseconds limit) const {
    pollfd watched{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&watched, 1, static_cast<int>(limit.count())) <= 0) {
      return;
    }
    std::array<char, 4096> events{};
    while (::read(fd_, events.data(), events.size()) > 0) {
    }
  }

 private:
  int fd_;
};

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

int measure(tovira::DesktopActions& desktop, int runs) {
  const char* rig = std::getenv("TOVIRA_RIG_DIR");
  if (rig == nullptr) {
    std::fprintf(stderr, "paste_latency: run inside scripts/with-rig\n");
    return 2;
  }
  const auto dir = std::filesystem::path(rig) / ("paste-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto output = dir / "text";
  const auto ready = dir / "ready";
  if (auto failure = tovira::process::start_detached(
          {TOVIRA_TEXT_WINDOW, "--output", output.string(), "--ready", ready.string()})) {
    std::fprintf(stderr, "paste_latency: %s\n", failure->c_str());
    return 1;
  }
  std::string window;
  pid_t pid = -1;
  for (int i = 0; i < 1000 && read_file(ready).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  std::istringstream(read_file(ready)) >> window >> pid;
  tovira::process::run({"xdotool", "windowactivate", "--sync", window}, 10.0);
  std::this_thread::sleep_for(300ms);

  const FolderChanges changes(dir);
  std::vector<double> raw;
  std::string expected;
  int failures = 0;
  for (int run = 0; run < runs + 1; ++run) {  // the first run warms up and is not counted
    const std::string text = "run " + std::to_string(run) + ". ";
    expected += text;
    // copy_and_paste returns only after its settle time behind the keystroke: the text's arrival
    // is watched from another thread meanwhile, so the figure is when it showed, not when the
    // call came back.
    std::optional<SteadyClock::time_point> arrived;
    std::atomic<bool> given_up{false};  // the paste failed: nothing will arrive
    const auto started = SteadyClock::now();
    std::thread watch([&] {
      while (SteadyClock::now() - started < 5s && !given_up) {
        if (read_file(output) == expected) {
          arrived = SteadyClock::now();
          return;
        }
        changes.wait(50ms);
      }
    });
    const bool pasted = desktop.copy_and_paste(text);
    given_up = !pasted;
    watch.join();
    if (!pasted || !arrived) {
      ++failures;
      expected = read_file(output);
    } else if (run > 0) {
      raw.push_back(std::chrono::duration<double>(*arrived - started).count());
    }
    std::this_thread::sleep_for(20ms);
  }
  if (pid > 0) ::kill(pid, SIGTERM);
  if (raw.empty()) {
    std::fprintf(stderr, "paste_latency: no paste arrived\n");
    return 1;
  }
  std::printf("copy_and_paste -> text in another program's window, %zu runs (%d failed)\n",
              raw.size(), failures);
  std::printf("  raw:                 median %6.1f ms   p90 %6.1f ms\n",
              percentile(raw, 0.5) * 1000, percentile(raw, 0.9) * 1000);
  std::printf("  beyond the %.0f ms pause: median %6.1f ms   p90 %6.1f ms\n", PAUSE * 1000,
              (percentile(raw, 0.5) - PAUSE) * 1000, (percentile(raw, 0.9) - PAUSE) * 1000);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  QApplication app(argc, argv);
  const auto platform = tovira::choose_platform().backends;
  tovira::DesktopActions desktop(tovira::DesktopParts{platform.clipboard, platform.keystrokes,
                                                      platform.notifier, platform.front_app,
                                                      platform.sound_commands});
  int result = 1;
  // The clipboard is served by this event loop while the measuring thread waits.
  std::thread bench([&] {
    result = measure(desktop, runs);
    // Queued so that quit runs inside the main thread's event loop, even if measure returns before
    // exec has started.
    QMetaObject::invokeMethod(&app, &QApplication::quit, Qt::QueuedConnection);
  });
  QApplication::exec();
  // The join also makes result, written by the other thread, readable here without a lock.
  bench.join();
  return result;
}
