#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Stand-in programs for tests: shell scripts in a temporary folder put first on PATH. Each call
// records its arguments (one file per call, NUL-separated), prints the chosen output, sleeps when
// asked and exits with the chosen status.
class StubPrograms {
 public:
  StubPrograms() {
    dir_ = std::filesystem::temp_directory_path() /
           ("tovira-stubs-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", dir_.c_str(), 1);  // only the stubs: a missing stub is a missing program
  }
  ~StubPrograms() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  StubPrograms(const StubPrograms&) = delete;
  StubPrograms& operator=(const StubPrograms&) = delete;

  struct Behaviour {
    int status = 0;
    std::string output;
    double sleep_seconds = 0;
  };

  void add(const std::string& name, const Behaviour& behaviour) {
    const auto script = dir_ / name;
    const auto calls = dir_ / ("calls-" + name);
    std::filesystem::create_directories(calls);
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "printf '%s\\0' \"$@\" > '" << calls.string() << "/'$$.tmp\n"
        << "/bin/mv '" << calls.string() << "/'$$.tmp '" << calls.string() << "/'$$\n"
        << "printf '%s' '" << behaviour.output << "'\n";
    if (behaviour.sleep_seconds > 0) out << "/bin/sleep " << behaviour.sleep_seconds << "\n";
    out << "exit " << behaviour.status << "\n";
    out.close();
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  // The process ids of the calls of `name` that have recorded their arguments.
  std::vector<pid_t> pids(const std::string& name) const {
    std::vector<pid_t> result;
    const auto calls_dir = dir_ / ("calls-" + name);
    if (!std::filesystem::exists(calls_dir)) return result;
    for (const auto& entry : std::filesystem::directory_iterator(calls_dir)) {
      if (entry.path().extension() == ".tmp") continue;
      result.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return result;
  }

  // The argument vectors of the finished calls of `name` (order unspecified).
  std::vector<std::vector<std::string>> calls(const std::string& name) const {
    std::vector<std::vector<std::string>> result;
    const auto calls_dir = dir_ / ("calls-" + name);
    if (!std::filesystem::exists(calls_dir)) return result;
    for (const auto& entry : std::filesystem::directory_iterator(calls_dir)) {
      if (entry.path().extension() == ".tmp") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<std::string> args;
      std::string arg;
      while (std::getline(in, arg, '\0'))
        args.push_back(arg);
      result.push_back(args);
    }
    return result;
  }

 private:
  static int& counter() {
    static int value = 0;
    return value;
  }
  std::filesystem::path dir_;
  std::string saved_path_;
};
