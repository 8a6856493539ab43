/*
 * Drives the rig's sway session: starts windows in it, sends keys, reads the focus and sets key
 * bindings. The session is found through TOVIRA_RIG_* variables, whose values go to children as
 * their display and to swaymsg as its socket. Keys travel either through a WaylandKeys child that
 * answers each line over a pipe, or through a single wayland_keys() run; both first make sure of
 * one seat keyboard process shared by the test processes. A window counts as started once its own
 * ready condition holds and sway reports it focused, and its process ends with the object that
 * owns it.
 */
#include "wayland.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>

namespace tovira::rig {

namespace {

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A child started from an argument vector with variables of its own on top of the test's
// environment (API keys left out); standard input and output piped to the test when asked,
// otherwise from /dev/null and into `log`.
struct Child {
  // -1 means none, for the process and for both descriptors. What is set belongs to the caller,
  // who has to reap the process and close the descriptors.
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  std::optional<std::string> failure;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& variables,
            bool piped, const fs::path& log = "/dev/null") {
  Child child;
  std::vector<std::string> environment = process::child_environment();
  for (const auto& variable : variables) {
    // The '=' is kept in the prefix, so replacing "DISPLAY=" leaves a name like "DISPLAY_X" alone.
    // Each variable must hold one: without it npos + 1 is 0, and the empty prefix would remove the
    // whole environment.
    const std::string name = variable.substr(0, variable.find('=') + 1);
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(name); });
    environment.push_back(variable);
  }
  // These arrays point into the strings of argv and environment, which must stay unchanged until
  // posix_spawnp has returned.
  std::vector<char*> argv_pointers;
  std::vector<char*> env_pointers;
  argv_pointers.reserve(argv.size() + 1);
  env_pointers.reserve(environment.size() + 1);
  for (const auto& word : argv) {
    argv_pointers.push_back(const_cast<char*>(word.c_str()));
  }
  for (const auto& entry : environment) {
    env_pointers.push_back(const_cast<char*>(entry.c_str()));
  }
  argv_pointers.push_back(nullptr);
  env_pointers.push_back(nullptr);

  int to_child[2] = {-1, -1};
  int from_child[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of the child, while the copies made by dup2
  // stay open. A child holding its own write end of to_child would never see its input end.
  if (piped && (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)) {
    child.failure = std::string("cannot make pipes: ") + std::strerror(errno);
    return child;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (piped) {
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  // Has to follow the actions on standard output, as it copies whatever that is by then. In piped
  // mode error messages therefore arrive in the same pipe as the answers.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The error comes back as the return value, not in errno.
  const int error = posix_spawnp(&child.pid, argv[0].c_str(), &actions, nullptr,
                                 argv_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // The test must drop the child's ends: with from_child[1] still open here, reading would not
  // report the end of output when the child is gone. The other two ends are handed over even after
  // a failed start.
  if (piped) {
    ::close(to_child[0]);
    ::close(from_child[1]);
    child.input = to_child[1];
    child.output = from_child[0];
  }
  if (error != 0) {
    child.failure = "cannot start " + argv[0] + ": " + std::strerror(error);
    // The value is unspecified after a failed start; -1 makes stop() leave it alone.
    child.pid = -1;
  }
  return child;
}

// Ends a child started by spawn(): TERM, then KILL when it is still there after `seconds`.
void stop(pid_t pid, double seconds = 5.0) {
  if (pid <= 0) {
    return;
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  // waitpid both asks and reaps. Once it has answered with the pid, the number may be given to
  // another process, so KILL is sent only when it never did.
  if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

// app_ids and binding words go into sway commands and sway's shell unquoted.
bool plain_word(const std::string& word) {
  // isalnum is undefined for negative values, which a plain char may hold for bytes above 127,
  // hence the cast.
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::strchr("_-./:=+,@%", c) != nullptr;
  });
}

// Searches depth first, a node before its children and tiled ones before floating ones. The result
// points into the caller's tree and is valid only as long as that lives; null means nothing is
// focused.
const nlohmann::json* focused_node(const nlohmann::json& node) {
  if (node.value("focused", false)) {
    return &node;
  }
  for (const char* children : {"nodes", "floating_nodes"}) {
    if (!node.contains(children)) {
      continue;
    }
    for (const auto& child : node[children]) {
      if (const auto* found = focused_node(child)) {
        return found;
      }
    }
  }
  return nullptr;
}

// Neither ended nor a zombie: an orphan that ends may stay one for long where the first process
// does not reap.
bool running(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold blanks or a ')', so the last one is
  // searched: in "42 (a) b) S 1" the state letter is two places after it. A process that is gone
  // has no such file, which reads as empty.
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z' &&
         stat[name_end + 2] != 'X';
}

}  // namespace

std::vector<std::string> wayland_variables() {
  return {"WAYLAND_DISPLAY=" + wayland_display(), "XDG_SESSION_TYPE=wayland"};
}

RigProcess::RigProcess(const std::vector<std::string>& argv,
                       const std::vector<std::string>& variables, const fs::path& log) {
  const auto child = spawn(argv, variables, false, log);
  failure_ = child.failure;
  pid_ = child.pid;
}

RigProcess::~RigProcess() {
  stop(pid_);
}

bool wayland_rig_available() {
  // The display value is checked as a path, so it has to be the socket's full path; a bare name
  // such as wayland-1 would be looked for in the current folder.
  return !wayland_display().empty() && fs::exists(wayland_display()) && !sway_socket().empty();
}

void require_wayland_rig() {
  ASSERT_TRUE(wayland_rig_available())
      << "the rig's Wayland session is missing: run inside scripts/with-rig, with sway "
         "installed and TOVIRA_RIG_NO_WAYLAND unset";
  for (const char* tool : {"swaymsg", "foot"}) {
    ASSERT_FALSE(run({tool, "--version"}).failure) << tool << " is missing";
  }
  ASSERT_TRUE(keep_seat_keyboard());
}

bool keep_seat_keyboard() {
  if (!wayland_rig_available()) {
    ADD_FAILURE() << "no Wayland session: run inside scripts/with-rig";
    return false;
  }
  // The first test process to get here starts it; it outlives that process and ends with sway,
  // unless something killed it (a test's time limit), when the next one starts it again.
  const fs::path log = fs::path(environment_value("TOVIRA_RIG_DIR")) / "wayland-seat-keyboard";
  const fs::path pid_file = log.string() + ".pid";
  const int known = std::atoi(read_file(pid_file).c_str());
  // A marker without a process id is left in place: another test process may have just created it
  // and not yet written the id.
  if (known > 0 && !running(known)) {
    // The id file goes first. Once the marker is gone another process may start a keyboard and
    // write its own id, which a later removal would delete.
    fs::remove(pid_file);
    fs::remove(log);
  }
  // O_EXCL lets just one process create the file and start the keyboard; the others get an error
  // and go on to the wait below. The same file then takes the keyboard's output.
  const int marker = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (marker >= 0) {
    ::close(marker);
    const auto child = spawn({TOVIRA_WL_KEYS, "--stay"}, wayland_variables(), false, log);
    if (child.failure) {
      ADD_FAILURE() << "the seat's keyboard: " << *child.failure;
      // Without the marker a later call can try again instead of waiting for a keyboard that never
      // started.
      fs::remove(log);
      return false;
    }
    std::ofstream(pid_file) << child.pid << "\n";
  }
  // Starter and latecomers alike wait for the "ok" line in the shared file.
  if (!wait_until([&] { return read_file(log).find("ok\n") != std::string::npos; })) {
    ADD_FAILURE() << "the seat's keyboard did not come: " << read_file(log);
    return false;
  }
  return true;
}

std::string wayland_display() {
  return environment_value("TOVIRA_RIG_WAYLAND_DISPLAY");
}

std::string xwayland_display() {
  return environment_value("TOVIRA_RIG_XWAYLAND_DISPLAY");
}

std::string sway_socket() {
  return environment_value("TOVIRA_RIG_SWAYSOCK");
}

bool swaymsg(const std::string& command) {
  // The "--" keeps a command that begins with a dash from being read as an option.
  const auto outcome = run({"swaymsg", "-s", sway_socket(), "--", command});
  if (!outcome.succeeded()) {
    ADD_FAILURE() << "sway refused \"" << command << "\": "
                  << outcome.failure.value_or(outcome.standard_output + outcome.standard_error);
  }
  return outcome.succeeded();
}

// Empty stands for every case without an answer: swaymsg failed, its reply did not parse, nothing
// is focused or the node has no name.
std::string focused_app_id() {
  const auto tree = run({"swaymsg", "-s", sway_socket(), "-r", "-t", "get_tree"});
  if (!tree.succeeded()) {
    return "";
  }
  // With exceptions turned off, a broken reply gives a discarded value instead of throwing.
  const auto json = nlohmann::json::parse(tree.standard_output, nullptr, false);
  const auto* node = json.is_discarded() ? nullptr : focused_node(json);
  if (node == nullptr) {
    return "";
  }
  // An XWayland window has a null app_id in sway's tree, so the type is checked as well and its
  // X11 class is used instead.
  if (node->contains("app_id") && (*node)["app_id"].is_string()) {
    return (*node)["app_id"];
  }
  if (node->contains("window_properties")) {
    return (*node)["window_properties"].value("class", "");
  }
  return "";
}

bool wait_for_focus(const std::string& app_id, double seconds) {
  return wait_until([&] { return focused_app_id() == app_id; }, seconds);
}

// --- WaylandKeys ------------------------------------------------------------------------------

WaylandKeys::WaylandKeys() {
  keep_seat_keyboard();
  auto child = spawn({TOVIRA_WL_KEYS}, wayland_variables(), true);
  failure_ = child.failure;
  pid_ = child.pid;
  to_keys_ = child.input;
  from_keys_ = child.output;
}

WaylandKeys::~WaylandKeys() {
  if (pid_ > 0 && !failure_) {
    // Asked to quit while the pipes are still open, since command() waits for the answer. Closing
    // them afterwards ends the child's input, and stop() reaps it.
    command("quit");
  }
  if (to_keys_ >= 0) {
    ::close(to_keys_);
  }
  if (from_keys_ >= 0) {
    ::close(from_keys_);
  }
  stop(pid_);
}

bool WaylandKeys::down(const std::string& name) {
  return command("down " + name);
}

bool WaylandKeys::up(const std::string& name) {
  return command("up " + name);
}

bool WaylandKeys::type(const std::string& text) {
  // A newline would make two commands out of one, and from then on each answer would be matched
  // with the wrong command.
  if (text.find('\n') != std::string::npos) {
    ADD_FAILURE() << "WaylandKeys::type takes one line";
    return false;
  }
  return command("type " + text);
}

// Sends one line and waits for one line back. A lost or missing answer sets failure_ for good,
// because a late one would be taken for the next command's; an answer other than "ok" fails just
// this command.
bool WaylandKeys::command(const std::string& line) {
  if (failure_) {
    ADD_FAILURE() << "tovira-wl-keys is not running: " << *failure_;
    return false;
  }
  const std::string sent = line + "\n";
  if (::write(to_keys_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) {
    failure_ = "tovira-wl-keys stopped reading";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::size_t end = std::string::npos;
  // Bytes left over from an earlier read are looked at first, so a line that is already complete
  // needs no further reading.
  while (!failure_ && (end = pending_.find('\n')) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{from_keys_, POLLIN, 0};
    // The time left is worked out anew for each read, so 15 seconds cover the whole answer. It is
    // checked before poll, which would wait without limit on a negative timeout.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      failure_ = "tovira-wl-keys did not answer \"" + line + "\"";
      break;
    }
    char buffer[256];
    const ssize_t got = ::read(from_keys_, buffer, sizeof buffer);
    // Zero means that the other end was closed; pending_ then holds the child's last words, error
    // messages included.
    if (got <= 0) {
      failure_ = "tovira-wl-keys ended: \"" + pending_ + "\"";
      break;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
  if (failure_) {
    ADD_FAILURE() << *failure_;
    return false;
  }
  const std::string answer = pending_.substr(0, end);
  // Takes the newline along and keeps what follows: "ok\no" leaves "o" for the next call.
  pending_.erase(0, end + 1);
  if (answer != "ok") {
    ADD_FAILURE() << "tovira-wl-keys: \"" << line << "\" → " << answer;
  }
  return answer == "ok";
}

bool wayland_keys(const std::vector<std::string>& commands) {
  keep_seat_keyboard();
  // run() takes no variables, so env sets the display. No shell is involved, and a command like
  // "type a" stays one argument.
  std::vector<std::string> argv = {"env", "WAYLAND_DISPLAY=" + wayland_display(), TOVIRA_WL_KEYS};
  argv.insert(argv.end(), commands.begin(), commands.end());
  const auto outcome = run(argv);
  if (!outcome.succeeded()) {
    ADD_FAILURE() << "tovira-wl-keys: "
                  << outcome.failure.value_or(outcome.standard_output + outcome.standard_error);
  }
  return outcome.succeeded();
}

// --- windows ----------------------------------------------------------------------------------

WaylandWindow::WaylandWindow(std::string app_id, fs::path output)
    : app_id_(std::move(app_id)), output_(std::move(output)) {}

// Called from the constructors of the window types. The first step that fails sets failure_ and
// the later ones are skipped; a process already started stays in process_ and ends with the
// window.
void WaylandWindow::start(const std::vector<std::string>& argv,
                          const std::vector<std::string>& variables, const fs::path& log,
                          const std::function<bool()>& ready) {
  if (!plain_word(app_id_)) {
    failure_ = "an app_id of letters, digits and -_. only";
    return;
  }
  if (!keep_seat_keyboard()) {
    failure_ = "no keyboard on the seat";
    return;
  }
  process_.emplace(argv, variables, log);
  failure_ = process_->failure();
  if (!failure_ && !wait_until(ready)) {
    failure_ = argv[0] + " did not come up: " + read_file(log);
  }
  // Being ready is not enough, as keys go to the window that has the focus.
  if (!failure_ && !wait_for_focus(app_id_)) {
    failure_ = "sway never focused " + app_id_ + " (focused: \"" + focused_app_id() + "\")";
  }
}

bool WaylandWindow::shows(const std::string& expected, double seconds) const {
  return wait_until([&] { return text() == expected; }, seconds);
}

bool WaylandWindow::activate() const {
  // The pattern is anchored, so "foo" does not also match "foobar". Sway taking the command is not
  // the end of it: the tree must show the new focus.
  return swaymsg("[app_id=\"^" + app_id_ + "$\"] focus") && wait_for_focus(app_id_);
}

WaylandTextWindow::WaylandTextWindow(const fs::path& dir, const std::string& app_id,
                                     int lifetime_seconds)
    : WaylandWindow(app_id, dir / (app_id + ".text")) {
  // Use an app_id once per folder: a ready file left by an earlier window would count as this
  // one's.
  const fs::path ready = dir / (app_id + ".ready");
  auto variables = wayland_variables();
  // Keeps Qt from choosing X11 through the DISPLAY inherited from the test.
  variables.emplace_back("QT_QPA_PLATFORM=wayland");
  start({TOVIRA_TEXT_WINDOW, "--output", (dir / (app_id + ".text")).string(), "--ready",
         ready.string(), "--lifetime", std::to_string(lifetime_seconds), "--app-id", app_id},
        variables, dir / (app_id + ".log"), [&] { return !read_file(ready).empty(); });
}

bool WaylandTextWindow::clear() const {
  // Focus comes first, since the keys go to the focused window. Control is let go before Delete,
  // so that the window does not get Ctrl+Delete.
  return activate() &&
         wayland_keys({"down Control_L", "type a", "up Control_L", "down Delete", "up Delete"}) &&
         shows("");
}

FootTerminal::FootTerminal(const fs::path& dir, const std::string& app_id)
    : WaylandWindow(app_id, dir / (app_id + ".bytes")) {
  // The file is named as the shell's argument, never spliced into its script; it comes into
  // being once the terminal is raw, so that its existence says the terminal is ready.
  const fs::path output = dir / (app_id + ".bytes");
  // "foot-sink" becomes the script's $0 and the path its $1. If stty fails, cat never runs, the
  // file does not appear and the start fails.
  start({"foot", "--app-id", app_id, "sh", "-c", "stty raw -echo && exec cat > \"$1\"", "foot-sink",
         output.string()},
        wayland_variables(), dir / (app_id + ".log"), [&] { return fs::exists(output); });
}

// --- bindings ---------------------------------------------------------------------------------

SwayBinding::SwayBinding(std::string flags, std::string combination,
                         const std::vector<std::string>& command)
    : flags_(std::move(flags)), combination_(std::move(combination)) {
  std::string line;
  for (const auto& word : command) {
    if (!plain_word(word)) {
      ADD_FAILURE() << "a sway binding's command words may hold no blanks or quotes: \"" << word
                    << "\"";
      return;
    }
    line += " " + word;
  }
  // Each word brings its own leading blank: "--release", "Mod4+space" and the words "prog" and
  // "--release" give "bindsym --release Mod4+space exec prog --release".
  bound_ = swaymsg("bindsym " + flags_ + " " + combination_ + " exec" + line);
}

SwayBinding::~SwayBinding() {
  if (bound_) {
    // The flags are repeated because a press and a release binding may share one combination, as
    // they do in ToviraHotkeyBindings.
    swaymsg("unbindsym " + flags_ + " " + combination_);
  }
}

// Both bindings sit on the same combination. Without --no-repeat a held key would start the
// program again with every repeat.
ToviraHotkeyBindings::ToviraHotkeyBindings(const std::string& combination)
    : press("--no-repeat", combination, {TOVIRA_EXECUTABLE, "--press"}),
      release("--release", combination, {TOVIRA_EXECUTABLE, "--release"}) {}

}  // namespace tovira::rig
