/*
 * Starts programs with posix_spawnp, handing them an environment filtered of API keys, and makes
 * sure that finished children are reaped. run collects both output streams through pipes until
 * they close, then polls for the child's exit; one deadline covers both phases, and passing it
 * kills the child. start_detached sends the output to /dev/null and leaves the waiting to a
 * detached thread.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace tovira::process {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Only the name before the '=' is searched: MY_API_KEY_2=x is held back, NOTE=API_KEY is passed
// on. An entry without '=' counts as a name as a whole.
bool carries_api_key(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return name.find("API_KEY") != std::string_view::npos;
}

std::string error_text(int code) {
  return std::strerror(code);
}  // NOLINT(concurrency-mt-unsafe)

// Owns the argument and environment arrays in the form posix_spawn wants.
struct SpawnArrays {
  std::vector<std::string> environment = child_environment();
  std::vector<char*> argv_pointers;
  std::vector<char*> env_pointers;

  // The pointers refer to the caller's argv and to this object's environment strings, so both must
  // stay alive and unchanged until posix_spawnp returns. Each array ends with the null pointer
  // that marks its end.
  explicit SpawnArrays(const std::vector<std::string>& argv) {
    for (const auto& arg : argv) {
      argv_pointers.push_back(const_cast<char*>(arg.c_str()));
    }
    argv_pointers.push_back(nullptr);
    for (auto& entry : environment) {
      env_pointers.push_back(entry.data());
    }
    env_pointers.push_back(nullptr);
  }
};

int decode_status(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    // The shell's convention: a child killed by SIGKILL (9) gives 137.
    return 128 + WTERMSIG(status);
  }
  return -1;
}

// A finished child stays a zombie until someone waits for it; the blocking wait gets its own
// thread so that the caller can return.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::vector<std::string> child_environment() {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!carries_api_key(*entry)) {
      result.emplace_back(*entry);
    }
  }
  return result;
}

Outcome run(const std::vector<std::string>& argv, double timeout_seconds) {
  Outcome outcome;
  if (argv.empty()) {
    outcome.failure = "no program given";
    return outcome;
  }
  // -1 marks an end that was not opened, so that the clean-up below closes just those that were.
  std::array<int, 2> out_pipe{-1, -1};
  std::array<int, 2> err_pipe{-1, -1};
  if (pipe2(out_pipe.data(), O_CLOEXEC) != 0 || pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    // The error text is taken before the close calls, which may change errno.
    outcome.failure = "cannot create pipe: " + error_text(errno);
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    return outcome;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 stay open across exec, while the pipes' own descriptors close there
  // because of O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  SpawnArrays arrays(argv);
  pid_t pid = -1;
  const int spawn_error = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr,
                                       arrays.argv_pointers.data(), arrays.env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or the reads below would never see the end of the
  // output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawn_error != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    outcome.failure = "cannot start " + argv[0] + ": " + error_text(spawn_error);
    return outcome;
  }

  // Set once the child has started; a negative limit counts as zero.
  const auto deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
  std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&outcome.standard_output, &outcome.standard_error};
  int open_pipes = 2;
  bool timed_out = false;
  std::array<char, 4096> buffer{};
  // Both pipes are drained together, since a child blocked on one full pipe would never finish
  // while the parent waited on the other.
  while (open_pipes > 0) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (remaining.count() <= 0) {
      timed_out = true;
      break;
    }
    // The cast above drops fractions, so one millisecond is added: with 2.7 ms left, poll waits up
    // to 3 instead of waking early.
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(remaining.count()) + 1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // poll skips a negative descriptor and reports no events for it. A closed pipe can report
      // POLLHUP without being asked; the read then returns 0 and the pipe is retired.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t got = read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) {
      close(fd.fd);
    }
  }

  // The pipes can close before the child exits; keep honouring the deadline while waiting.
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs, so the loop checks the deadline and
  // looks again 2 ms later.
  while (!timed_out) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      outcome.exit_status = decode_status(status);
      return outcome;
    }
    if (done < 0 && errno != EINTR) {
      outcome.failure = "waiting for " + argv[0] + " failed: " + error_text(errno);
      return outcome;
    }
    if (SteadyClock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The child has not been reaped yet, so the pid still belongs to it. The wait afterwards
  // collects it, and output read before the limit stays in the outcome.
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ostringstream message;
  message << argv[0] << " timed out after " << timeout_seconds << " seconds";
  outcome.failure = message.str();
  return outcome;
}

std::optional<std::string> start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return "no program given";
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  SpawnArrays arrays(argv);
  pid_t pid = -1;
  const int spawn_error = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr,
                                       arrays.argv_pointers.data(), arrays.env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    return "cannot start " + argv[0] + ": " + error_text(spawn_error);
  }
  reap_in_background(pid);
  return std::nullopt;
}

}  // namespace tovira::process
