// Starts a program with its output sent to a file the test can read while it runs, and with
// environment changes of its own, so the test process's environment is never touched.
//
//   tovira-rig-launcher --log FILE [--pid FILE] [--unset NAME]... [NAME=VALUE]... -- PROGRAM
//   [ARGS...]
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* log = nullptr;
  const char* pid_file = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") {
      ++i;
      break;
    }
    if (argument == "--log" && i + 1 < argc) {
      log = argv[++i];
    } else if (argument == "--pid" && i + 1 < argc) {
      pid_file = argv[++i];
    } else if (argument == "--unset" && i + 1 < argc) {
      ::unsetenv(argv[++i]);
    } else if (const auto equals = argument.find('='); equals != std::string::npos && equals > 0) {
      ::setenv(argument.substr(0, equals).c_str(), argument.substr(equals + 1).c_str(), 1);
    } else {
      std::fprintf(stderr, "tovira-rig-launcher: unexpected argument '%s'\n", argv[i]);
      return 125;
    }
  }
  if (log == nullptr || i >= argc) {
    std::fprintf(stderr,
                 "usage: tovira-rig-launcher --log FILE [--unset NAME]... [N=V]... -- PROGRAM\n");
    return 125;
  }
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
    std::fprintf(stderr, "tovira-rig-launcher: cannot open %s: %s\n", log, std::strerror(errno));
    return 125;
  }
  if (pid_file != nullptr) {
    // The program keeps this process id: exec replaces the launcher.
    if (FILE* out = std::fopen(pid_file, "w"); out != nullptr) {
      std::fprintf(out, "%d\n", static_cast<int>(::getpid()));
      std::fclose(out);
    }
  }
  ::execvp(argv[i], argv + i);
  std::fprintf(stderr, "tovira-rig-launcher: cannot start %s: %s\n", argv[i], std::strerror(errno));
  return 127;
}
