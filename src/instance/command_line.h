#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovira::instance {

// What `tovira --NAME` asks of the running instance.
enum class Command { Toggle, Press, Release, Cancel, Settings, PasteLast, RetryLast, Quit };

struct CommandInfo {
  Command command;
  const char* flag;    // "--toggle"
  const char* method;  // its D-Bus method, "Toggle"
  const char* help;    // one line for --help
};

// Every command, in the order --help lists them.
const std::vector<CommandInfo>& commands();
const CommandInfo& info(Command command);

// What the command line asks for. Transcribe and DownloadModel run in this process, without the
// desktop or a running instance.
struct Invocation {
  enum class Kind { Run, Help, Version, Send, Transcribe, DownloadModel, Error };
  Kind kind = Kind::Run;
  std::optional<Command> command;  // send
  std::string error;               // error: what was wrong, for stderr
  std::vector<std::string> files;  // transcribe: the WAV files, in order
  std::string model;               // download-model: the hub id
};

// `arguments` without the program name. No argument: run the program. --help wins over
// everything; one command at most. `--transcribe` takes every argument after it as a file
// (`--` first lets a file's name start with a dash); `--download-model` takes one hub id.
Invocation parse_arguments(const std::vector<std::string_view>& arguments);

std::string usage_text();

}  // namespace tovira::instance
