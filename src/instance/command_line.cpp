/*
 * Turns the command line into an Invocation and writes the --help text. Both draw on one table of
 * commands, so a row added there is parsed and listed alike. Parsing settles help first, then
 * --transcribe, then a leading --download-model, and reads what remains as flags. A bad command
 * line comes back as an Invocation of kind Error with its message, not as an exception.
 */
#include "instance/command_line.h"

#include <algorithm>
#include <filesystem>

#include "common/log.h"
#include "common/paths.h"

namespace tovira::instance {

const std::vector<CommandInfo>& commands() {
  static const std::vector<CommandInfo> table = {
      {Command::Toggle, "--toggle", "Toggle", "start a recording, or stop and transcribe it"},
      {Command::Press, "--press", "Press", "as if the hotkey were pressed"},
      {Command::Release, "--release", "Release", "as if the hotkey were released"},
      {Command::Cancel, "--cancel", "Cancel", "end the recording without transcribing it"},
      {Command::Settings, "--settings", "OpenSettings", "open the settings window"},
      {Command::PasteLast, "--paste-last", "PasteLast", "paste the last transcript again"},
      {Command::RetryLast, "--retry-last", "RetryLast",
       "transcribe the last failed recording again"},
      {Command::Quit, "--quit", "Quit", "quit the running Tovira"},
  };
  return table;
}

// Each Command value must have a row in the table, because the search result is dereferenced
// without a test for the end. The reference stays valid, as the table is a static that is never
// changed.
const CommandInfo& info(Command command) {
  const auto& table = commands();
  return *std::find_if(table.begin(), table.end(),
                       [command](const CommandInfo& entry) { return entry.command == command; });
}

namespace {

// Starts from a fresh Invocation, so assigning it over a half-filled result also drops the command
// found before.
Invocation error(std::string message) {
  Invocation result;
  result.kind = Invocation::Kind::Error;
  result.error = std::move(message);
  return result;
}

// `--transcribe FILE...`: everything after the flag is a file.
Invocation transcribe_files(const std::vector<std::string_view>& rest) {
  Invocation result;
  result.kind = Invocation::Kind::Transcribe;
  bool options_ended = false;
  for (const std::string_view argument : rest) {
    // Only the first `--` is dropped: `-- --a.wav --` gives the files `--a.wav` and `--`. A name
    // with a single dash, such as `-a.wav`, is taken even without it.
    if (!options_ended && argument == "--") {
      options_ended = true;
    } else if (!options_ended && argument.starts_with("--")) {
      return error("--transcribe takes WAV files, not '" + std::string(argument) + "'");
    } else {
      result.files.emplace_back(argument);
    }
  }
  // Also reached by `--transcribe --`, which names no file.
  if (result.files.empty()) {
    return error("--transcribe needs at least one WAV file");
  }
  return result;
}

}  // namespace

Invocation parse_arguments(const std::vector<std::string_view>& arguments) {
  Invocation result;
  // Help is looked for only ahead of --transcribe, since what follows belongs to the file list:
  // `--transcribe -h` takes `-h` as a file, and `--transcribe --help` is an error.
  const auto transcribe = std::find(arguments.begin(), arguments.end(), "--transcribe");
  for (auto it = arguments.begin(); it != transcribe; ++it) {
    if (*it == "--help" || *it == "-h") {
      result.kind = Invocation::Kind::Help;
      return result;
    }
  }
  if (transcribe != arguments.end()) {
    if (transcribe != arguments.begin()) {
      return error("give one command at a time");
    }
    return transcribe_files({transcribe + 1, arguments.end()});
  }
  // Handled here only as the first argument; further back, the loop below rejects it. An id
  // starting with a dash is refused, so `--download-model --toggle` is not taken for a model.
  if (!arguments.empty() && arguments.front() == "--download-model") {
    if (arguments.size() != 2 || arguments[1].starts_with("-")) {
      return error("--download-model takes one model id, e.g. openai/whisper-base");
    }
    result.kind = Invocation::Kind::DownloadModel;
    result.model = arguments[1];
    return result;
  }
  // The kind doubles as the loop's state: Run means nothing was chosen yet. In `--toggle --quit`
  // the first flag sets Send, so the second finds a kind other than Run and gives the error.
  for (const std::string_view argument : arguments) {
    // Keeps the first message: without this stop, a valid flag after an unknown argument would
    // replace it with "give one command at a time".
    if (result.kind == Invocation::Kind::Error) {
      break;
    }
    if (argument == "--download-model") {
      result = error("give one command at a time");
      break;
    }
    if (argument == "--version") {
      // The order decides the message: `--toggle --version` fails here, `--version --toggle` at
      // the command check below.
      if (result.kind != Invocation::Kind::Run) {
        result = error("--version takes no command with it");
        break;
      }
      result.kind = Invocation::Kind::Version;
      continue;
    }
    const auto& table = commands();
    const auto found = std::find_if(table.begin(), table.end(), [argument](const CommandInfo& c) {
      return argument == c.flag;
    });
    if (found == table.end()) {
      result = error("unknown argument '" + std::string(argument) + "'");
    } else if (result.kind != Invocation::Kind::Run) {
      result = error("give one command at a time");
    } else {
      result.kind = Invocation::Kind::Send;
      result.command = found->command;
    }
  }
  return result;
}

namespace {

// Where the annotated .env.example is: the package's documentation folder, or the sources.
std::string example_env_path() {
#if TOVIRA_IS_FROZEN
  return "/usr/share/doc/tovira/.env.example";
#else
  return (std::filesystem::path(TOVIRA_SOURCE_DIR) / ".env.example").string();
#endif
}

}  // namespace

std::string usage_text() {
  std::string text =
      "Usage: tovira [--help] [--version] [COMMAND]\n"
      "\n"
      "Hold-to-talk dictation from the system tray: hold the hotkey (Super+Shift+Space unless\n"
      "HOTKEY_MODIFIERS / HOTKEY_KEY say otherwise), speak, and let go; the transcript is typed\n"
      "into the application in front. HOTKEY_MODE=toggle makes one press start and the next stop.\n"
      "Escape cancels a running recording. Settings come from the settings window (--settings),\n"
      "the environment and the per-user file " +
      (default_settings_path().parent_path() / ".env").string() +
      "\n(an annotated example: " + example_env_path() +
      ").\n"
      "\n"
      "Only one Tovira runs per session; starting another opens the running one's settings.\n"
      "A COMMAND goes to the running Tovira (exit status 1 when none runs):\n";
  for (const CommandInfo& command : commands()) {
    std::string flag = command.flag;
    // Pads the flag to 16 characters so that the help column lines up: `--toggle` has 8 and gets 8
    // spaces. A flag of 15 or more would still keep two spaces before its help.
    flag.resize(std::max<std::size_t>(flag.size() + 2, 16), ' ');
    text += "  " + flag + command.help + "\n";
  }
  text +=
      "\n"
      "These run here, without a running Tovira:\n"
      "  --transcribe FILE.wav...  print one transcript line per file with the configured engine\n"
      "                            (TRANSCRIPTION_ENGINE: local or service; LOCAL_MODEL)\n"
      "  --download-model ID       fetch a speech model from the model hub, e.g.\n"
      "                            openai/whisper-base\n";
  text += "\nThe log is written to " + default_log_path().string() + "\n";
  return text;
}

}  // namespace tovira::instance
