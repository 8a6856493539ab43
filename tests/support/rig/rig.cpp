/*
 * Drives the real program on a test desktop from outside, through processes, files and simulated
 * input. Tovira starts the executable by way of the launcher and learns what it does from its log,
 * its pid file, and the output of xdotool and pactl. TextWindow does the same for a helper window
 * that receives the typed or pasted text and writes it to a file. Nearly all waiting goes through
 * wait_until(), which polls a condition up to a deadline. A Tovira has to be ended with quit() or
 * finished() before it is destroyed, or the test fails.
 */
#include "rig.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

namespace tovira::rig {

// A file that is missing or cannot be opened reads as an empty string, which the polling callers
// take as "not there yet".
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Calls `done` repeatedly, so it must bear being run many times.
bool wait_until(const std::function<bool()>& done, double seconds, int interval_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and gives a wait of 0 seconds one check.
  return done();
}

process::Outcome run(const std::vector<std::string>& argv, double timeout) {
  return process::run(argv, timeout);
}

// A trailing newline adds no empty line: "a\nb\n" gives two lines. A last line without its newline
// still counts, so a log read in mid-write may end in a partial line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The process id keeps parallel test processes apart and the serial number keeps calls within one
// process apart: the second call in process 4242 with prefix "ui" and name "paste" gives
// "ui-4242-2-paste".
fs::path scratch_dir(const std::string& prefix, const std::string& name) {
  static int serial = 0;
  const char* rig = std::getenv("TOVIRA_RIG_DIR");
  std::string leaf = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  if (!name.empty()) leaf += "-" + name;
  fs::path dir = fs::path(rig != nullptr ? rig : "/tmp") / leaf;
  fs::create_directories(dir);
  return dir;
}

// A failed ASSERT leaves only this function, so a caller that must not go on has to check for the
// fatal failure itself.
void require_rig(const std::vector<std::vector<std::string>>& tools) {
  for (const char* name : {"TOVIRA_RIG", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    ASSERT_NE(std::getenv(name), nullptr) << name << " is not set: run inside scripts/with-rig";
  }
  for (const auto& tool : tools) {
    ASSERT_FALSE(run(tool).failure) << tool[0] << " is missing";
  }
}

// --- TextWindow -----------------------------------------------------------------------------

TextWindow::TextWindow(const fs::path& dir, int lifetime_seconds) : output_(dir / "text") {
  const fs::path ready = dir / "ready";
  failure_ =
      process::start_detached({TOVIRA_TEXT_WINDOW, "--output", output_.string(), "--ready",
                               ready.string(), "--lifetime", std::to_string(lifetime_seconds)});
  // The helper's start alone is not enough: the window counts as up once the ready file has
  // content, which is its window id followed by its process id.
  if (!failure_ && !wait_until([&] { return !read_file(ready).empty(); })) {
    failure_ = "the text window did not come up";
  }
  if (failure_) return;
  std::istringstream(read_file(ready)) >> window_ >> pid_;
  activate();
}

TextWindow::~TextWindow() {
  // kill() with 0 or a negative number would signal whole process groups, hence the test for a
  // positive id.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

// The keys go to whichever window has the focus, so this window must be active. After a failure
// the last text read is still returned.
std::string TextWindow::settled_text() const {
  // A mark typed now reaches the window behind every key event already queued, and a paste is
  // complete before the window handles its next key: once the mark is there, nothing sent earlier
  // is still on its way. The mark is taken out again.
  const std::string mark = "`";
  std::string text;
  const auto marked = [&] {
    text = this->text();
    return text.size() >= mark.size() &&
           text.compare(text.size() - mark.size(), mark.size(), mark) == 0;
  };
  if (!run({"xdotool", "key", "grave"}).succeeded() || !wait_until(marked, 10.0)) {
    ADD_FAILURE() << "the window never showed the typed mark; it shows: \"" << text << "\"";
    return text;
  }
  text.resize(text.size() - mark.size());
  std::string unmarked;
  run({"xdotool", "key", "BackSpace"});
  // Waiting for the mark to vanish leaves the window as it was found, so the next check does not
  // see a stray character.
  if (!wait_until([&] { return (unmarked = this->text()) == text; }, 10.0)) {
    ADD_FAILURE() << "the typed mark could not be taken out; the window shows: \"" << unmarked
                  << "\"";
  }
  return text;
}

void TextWindow::activate() const {
  // With --sync xdotool returns only once the window is active, so keys sent next reach it.
  if (!window_.empty()) run({"xdotool", "windowactivate", "--sync", window_});
}

bool TextWindow::shows(const std::string& expected, double seconds) const {
  return wait_until([&] { return text() == expected; }, seconds);
}

void TextWindow::clear() const {
  // Modifiers still held down from the hotkey would change ctrl+a and Delete; --clearmodifiers
  // lifts them for the moment.
  run({"xdotool", "key", "--clearmodifiers", "ctrl+a", "Delete"});
  wait_until([&] { return text().empty(); }, 10.0);
}

// --- Tovira ---------------------------------------------------------------------------------

Tovira::Tovira(const fs::path& dir, const ToviraOptions& options)
    : stats_file(options.stats_file.value_or(dir / "stats.json")),
      log_file_(dir / "tovira.log"),
      pid_file_(dir / "tovira.pid") {
  const fs::path env_file = dir / "env";
  // The key reaches the program only through this file, never through an environment or argv.
  {
    // The inner block closes the stream, so the file is completely written before the program
    // starts.
    std::ofstream env(env_file);
    env << (options.with_key ? "TOVIRA_OPENAI_API_KEY=" + DUMMY_KEY + "\n" : "")
        << "TOVIRA_OPENAI_BASE_URL=" << options.base_url << "\n";
    for (const auto& line : options.env_file_lines)
      env << line << "\n";
  }
  std::vector<std::string> argv = {RIG_LAUNCHER, "--log", log_file_.string(), "--pid",
                                   pid_file_.string()};
  // Values inherited from the developer's session are removed, so that only the env file and the
  // options decide these settings.
  for (const char* name : {"HOTKEY_MODIFIERS", "HOTKEY_KEY", "TRANSCRIPTION_LANGUAGE",
                           "TOVIRA_ENABLE_GATEWAY_MENU", "TOVIRA_OPENAI_BASE_URL"}) {
    argv.insert(argv.end(), {"--unset", name});
  }
  for (const auto& name : options.unset)
    argv.insert(argv.end(), {"--unset", name});
  argv.push_back("TOVIRA_ENV_FILE=" + env_file.string());
  argv.push_back("TOVIRA_STATS_FILE=" + stats_file.string());
  argv.push_back(std::string("TOVIRA_LOW_LATENCY=") + (options.low_latency ? "1" : "0"));
  argv.push_back(std::string("TOVIRA_REFINE=") + (options.refine ? "1" : "0"));
  // The history, the kept recordings and the log file are the test's own: no test retries or
  // pastes again what an earlier one left behind.
  argv.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  argv.push_back("XDG_STATE_HOME=" + (dir / "state").string());
  if (options.wayland) {
    for (const auto& [name, rig_name] : {std::pair{"WAYLAND_DISPLAY", "TOVIRA_RIG_WAYLAND_DISPLAY"},
                                         std::pair{"DISPLAY", "TOVIRA_RIG_XWAYLAND_DISPLAY"}}) {
      const char* value = std::getenv(rig_name);
      if (value == nullptr) ADD_FAILURE() << rig_name << " is not set: no Wayland session";
      argv.push_back(std::string(name) + "=" + (value != nullptr ? value : ""));
    }
    argv.emplace_back("XDG_SESSION_TYPE=wayland");
  }
  // The launcher applies assignments from left to right, so the test's own come last and win:
  // TOVIRA_REFINE=0 above followed by TOVIRA_REFINE=1 here ends as 1.
  argv.insert(argv.end(), options.environment.begin(), options.environment.end());
  argv.insert(argv.end(), {"--", TOVIRA_EXECUTABLE});
  // The run lasts as long as the program, so it waits on a thread of its own. argv is captured by
  // copy because the constructor returns long before that.
  outcome_ = std::async(std::launch::async, [argv] { return process::run(argv, 240); });
}

Tovira::~Tovira() {
  // ended_ means the outcome has been taken out of the future, which must not be waited on again.
  if (!ended_) {
    if (outcome_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << "tovira was left running; killing it";
      kill_now();
    }
    outcome_.wait();
  }
}

std::vector<std::string> Tovira::states() const {
  std::vector<std::string> states;
  const std::string tag = "[State] Changed to ";
  for (const auto& line : lines_of(log())) {
    if (line.rfind(tag, 0) != 0) continue;
    const auto end = line.find(" - Icon: ", tag.size());
    // "[State] Changed to Idle - Icon: x" gives "Idle". Without the icon part, the rest of the
    // line is the state.
    states.push_back(line.substr(tag.size(), end - tag.size()));
  }
  return states;
}

// `from` is the number of states to skip, so a test can note states().size() and then check only
// what follows. The match is exact: since the log only grows, one state too many cannot be put
// right by waiting.
bool Tovira::wait_for_states(std::size_t from, const std::vector<std::string>& expected,
                             double seconds) const {
  std::vector<std::string> seen;
  const bool matched = wait_until(
      [&] {
        const auto all = states();
        // The log may hold fewer than `from` states so far; the clamp keeps the range valid.
        seen.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                    all.end());
        return seen == expected;
      },
      seconds);
  if (!matched) {
    std::string text;
    for (const auto& state : seen)
      text += state + " ";
    ADD_FAILURE() << "states after " << from << ": " << text << "\nlog:\n" << log();
  }
  return matched;
}

bool Tovira::log_contains(const std::string& line) const {
  for (const auto& logged : lines_of(log())) {
    if (logged == line) return true;
  }
  return false;
}

bool Tovira::capturing() const {
  // The launcher writes its own process id before exec, which keeps the id, so this is the
  // program's. A file not yet written gives 0.
  const int pid = std::atoi(read_file(pid_file_).c_str());
  if (pid <= 0) {
    return false;
  }
  // The closing quote is part of the search, so process 12 is not mistaken for 123.
  const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
  const auto streams = run({"pactl", "list", "source-outputs"});
  return streams.standard_output.find(owner) != std::string::npos;
}

// Returns an empty string if no window shows in time.
std::string Tovira::tray_window(double seconds) const {
  std::string window;
  wait_until(
      [&] {
        const auto found = run({"xdotool", "search", "--onlyvisible", "--classname", "^tovira$"});
        // The icon is the smallest of the program's windows: a tray balloon standing in for a
        // notification may show beside it.
        window.clear();
        long smallest = 0;
        for (const auto& candidate : lines_of(found.standard_output)) {
          long width = 0;
          long height = 0;
          for (const auto& line : lines_of(
                   run({"xdotool", "getwindowgeometry", "--shell", candidate}).standard_output)) {
            if (line.starts_with("WIDTH=")) width = std::atol(line.c_str() + 6);
            if (line.starts_with("HEIGHT=")) height = std::atol(line.c_str() + 7);
          }
          if (window.empty() || width * height < smallest) {
            window = candidate;
            smallest = width * height;
          }
        }
        return !window.empty();
      },
      seconds);
  return window;
}

// Opens the tray icon's menu with a right click and clicks its last entry. If no icon is found, it
// still waits for the program to end, and in every case the outcome is taken, so neither quit()
// nor finished() may be called afterwards.
process::Outcome Tovira::quit() {
  const std::string window = tray_window(5.0);
  if (!window.empty()) {
    // Windows already showing (a tray balloon standing in for a notification) are not the menu.
    const auto shown_before = lines_of(
        run({"xdotool", "search", "--onlyvisible", "--classname", "^tovira$"}).standard_output);
    run({"xdotool", "mousemove", "--window", window, "5", "5", "click", "3"});
    // "Quit" is the menu's last entry. It is clicked rather than chosen with the keyboard, so
    // that hotkey modifiers still held down do not change the keys.
    std::string menu;
    wait_until(
        [&] {
          const auto found = run({"xdotool", "search", "--onlyvisible", "--classname", "^tovira$"});
          for (const auto& candidate : lines_of(found.standard_output)) {
            // The menu is recognised as a window that was not there before the click.
            if (candidate != window && std::find(shown_before.begin(), shown_before.end(),
                                                 candidate) == shown_before.end()) {
              menu = candidate;
            }
          }
          return !menu.empty();
        },
        5.0);
    std::map<std::string, int> geometry;
    for (const auto& line :
         lines_of(run({"xdotool", "getwindowgeometry", "--shell", menu}).standard_output)) {
      const auto equals = line.find('=');
      if (equals != std::string::npos) {
        geometry[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
      }
    }
    if (!menu.empty() && geometry["HEIGHT"] > 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Aims at the middle of the menu, 10 pixels above its lower edge: X=100, WIDTH=120, Y=200,
      // HEIGHT=90 gives 160,280.
      run({"xdotool", "mousemove", std::to_string(geometry["X"] + geometry["WIDTH"] / 2),
           std::to_string(geometry["Y"] + geometry["HEIGHT"] - 10), "click", "1"});
    } else {
      run({"xdotool", "key", "Up", "Return"});
    }
  }
  if (outcome_.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    ADD_FAILURE() << "tovira did not quit from its menu; log:\n" << log();
    // Without the kill, get() below would block until the run's own time limit.
    kill_now();
  }
  ended_ = true;
  return outcome_.get();
}

// An empty result leaves the program running, and the call may be repeated. Once an outcome has
// been returned the future is spent, and this must not be called again.
std::optional<process::Outcome> Tovira::finished(double seconds) {
  if (outcome_.wait_for(std::chrono::milliseconds(int(seconds * 1000))) !=
      std::future_status::ready) {
    return std::nullopt;
  }
  ended_ = true;
  return outcome_.get();
}

// Only sends the signal and does not wait; finished() then tells how the program ended.
void Tovira::terminate() {
  const int pid = std::atoi(read_file(pid_file_).c_str());
  if (pid > 0) ::kill(pid, SIGTERM);
}

void Tovira::kill_now() {
  const int pid = std::atoi(read_file(pid_file_).c_str());
  if (pid > 0) ::kill(pid, SIGKILL);
}

// --- the hotkey -----------------------------------------------------------------------------

bool press_hotkey() {
  // The keys stay down after xdotool exits, so the test can act while the hotkey is held.
  // release_hotkey() has to follow, or the modifiers would mix with later keys.
  return run({"xdotool", "keydown", "super+shift+space"}).succeeded();
}

bool release_hotkey() {
  return run({"xdotool", "keyup", "space", "shift", "super"}).succeeded();
}

}  // namespace tovira::rig
