#pragma once

#include <optional>
#include <string>
#include <vector>

// Starting external programs: always from an argument vector, never through a shell. The child's
// environment is this process's environment without any API key.
namespace tovira::process {

struct Outcome {
  // Set when the program could not be started, was killed at its time limit, or waiting failed;
  // the text describes the failure.
  std::optional<std::string> failure;
  int exit_status = -1;  // valid when failure is absent; a signal-killed child gives 128 + signal
  std::string standard_output;
  std::string standard_error;

  [[nodiscard]] bool succeeded() const { return !failure && exit_status == 0; }
};

// Runs argv[0] (looked up on PATH) and waits at most timeout_seconds; a child still running then
// is killed and the outcome carries the failure "timed out after N seconds".
Outcome run(const std::vector<std::string>& argv, double timeout_seconds);

// Starts argv[0] with its output discarded and returns without waiting; the finished child is
// reaped in the background. Returns the failure's description when it could not be started.
std::optional<std::string> start_detached(const std::vector<std::string>& argv);

// The environment handed to children: every variable except those that carry API keys.
std::vector<std::string> child_environment();

}  // namespace tovira::process
