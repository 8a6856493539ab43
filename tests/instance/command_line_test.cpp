// What each command line asks for.
#include "instance/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/paths.h"

namespace tovira::instance {
namespace {

using Kind = Invocation::Kind;

// One command line and the whole result it must give. The last two fields have defaults, so a row
// may stop after the error text and then expects no files and no model.
struct ParseCase {
  std::vector<std::string_view> arguments;
  Kind kind;
  std::optional<Command> command;
  std::string error;
  std::vector<std::string> files = {};
  std::string model = {};
};

// The rows fix which rule wins when several apply. A help flag beats an unknown argument and a
// second command, but after --transcribe the same -h is a file name. Order can also pick the
// message: --version --quit gives "give one command at a time", while --quit --version gives
// "--version takes no command with it".
TEST(CommandLine, ParsesEachShape) {
  const std::vector<ParseCase> cases = {
      {{}, Kind::Run, std::nullopt, ""},
      {{"--toggle"}, Kind::Send, Command::Toggle, ""},
      {{"--press"}, Kind::Send, Command::Press, ""},
      {{"--release"}, Kind::Send, Command::Release, ""},
      {{"--cancel"}, Kind::Send, Command::Cancel, ""},
      {{"--settings"}, Kind::Send, Command::Settings, ""},
      {{"--paste-last"}, Kind::Send, Command::PasteLast, ""},
      {{"--retry-last"}, Kind::Send, Command::RetryLast, ""},
      {{"--quit"}, Kind::Send, Command::Quit, ""},
      {{"--help"}, Kind::Help, std::nullopt, ""},
      {{"-h"}, Kind::Help, std::nullopt, ""},
      {{"--toggle", "--help"}, Kind::Help, std::nullopt, ""},
      {{"--bogus", "-h"}, Kind::Help, std::nullopt, ""},
      {{"--version"}, Kind::Version, std::nullopt, ""},
      {{"--bogus"}, Kind::Error, std::nullopt, "unknown argument '--bogus'"},
      {{"toggle"}, Kind::Error, std::nullopt, "unknown argument 'toggle'"},
      {{"--TOGGLE"}, Kind::Error, std::nullopt, "unknown argument '--TOGGLE'"},
      {{"--press", "--release"}, Kind::Error, std::nullopt, "give one command at a time"},
      {{"--quit", "--quit"}, Kind::Error, std::nullopt, "give one command at a time"},
      {{"--toggle", "--bogus"}, Kind::Error, std::nullopt, "unknown argument '--bogus'"},
      {{"--version", "--quit"}, Kind::Error, std::nullopt, "give one command at a time"},
      {{"--quit", "--version"}, Kind::Error, std::nullopt, "--version takes no command with it"},
      {{"--transcribe", "a.wav"}, Kind::Transcribe, std::nullopt, "", {"a.wav"}},
      // Every argument after it is a file, even one called -h.
      {{"--transcribe", "a.wav", "b c.wav", "-h"},
       Kind::Transcribe,
       std::nullopt,
       "",
       {"a.wav", "b c.wav", "-h"}},
      {{"--transcribe", "--", "--odd.wav"}, Kind::Transcribe, std::nullopt, "", {"--odd.wav"}},
      {{"--transcribe"}, Kind::Error, std::nullopt, "--transcribe needs at least one WAV file"},
      {{"--transcribe", "--quit"},
       Kind::Error,
       std::nullopt,
       "--transcribe takes WAV files, not '--quit'"},
      {{"--toggle", "--transcribe", "a.wav"},
       Kind::Error,
       std::nullopt,
       "give one command at a time"},
      {{"-h", "--transcribe", "a.wav"}, Kind::Help, std::nullopt, ""},
      {{"--download-model", "openai/whisper-tiny"},
       Kind::DownloadModel,
       std::nullopt,
       "",
       {},
       "openai/whisper-tiny"},
      {{"--download-model"},
       Kind::Error,
       std::nullopt,
       "--download-model takes one model id, e.g. openai/whisper-base"},
      {{"--download-model", "--quit"},
       Kind::Error,
       std::nullopt,
       "--download-model takes one model id, e.g. openai/whisper-base"},
      {{"--quit", "--download-model", "x/y"},
       Kind::Error,
       std::nullopt,
       "give one command at a time"},
  };
  for (const ParseCase& c : cases) {
    // Rows have no names, so a failure is traced by its arguments joined with spaces.
    std::string shown;
    for (auto argument : c.arguments)
      shown += std::string(argument) + " ";
    SCOPED_TRACE(shown);
    const Invocation parsed = parse_arguments(c.arguments);
    // Every field is compared on every row, so an error row also proves that no command, file or
    // model came back with it. EXPECT lets one mismatch leave the others visible.
    EXPECT_EQ(parsed.kind, c.kind);
    EXPECT_EQ(parsed.command, c.command);
    EXPECT_EQ(parsed.error, c.error);
    EXPECT_EQ(parsed.files, c.files);
    EXPECT_EQ(parsed.model, c.model);
  }
}

TEST(CommandLine, HelpListsEveryCommandAndTheBusMethodsAreDistinct) {
  const std::string usage = usage_text();
  std::vector<std::string> methods;
  for (const CommandInfo& command : commands()) {
    // The spaces around the flag make it match as a whole word: "  --press " would not be
    // satisfied by a longer flag that merely begins the same way.
    EXPECT_THAT(usage, ::testing::HasSubstr(std::string("  ") + command.flag + " "));
    EXPECT_EQ(info(command.command).flag, command.flag);
    // The list holds only the methods of earlier rows, so this check has to come before the row's
    // own method is added; the other way round each command would clash with itself.
    EXPECT_THAT(methods, ::testing::Not(::testing::Contains(command.method)));
    methods.emplace_back(command.method);
  }
  // A new command makes this count fail, a reminder to give it a row among the eight Send cases
  // above as well.
  EXPECT_EQ(methods.size(), 8U);
  // The expected path is worked out in this same process, so the test holds whatever home
  // directory it runs under.
  EXPECT_THAT(usage, ::testing::HasSubstr(default_log_path().string()));
  // Where the settings file and its example are, not a bare "see .env.example".
  EXPECT_THAT(usage,
              ::testing::HasSubstr((default_settings_path().parent_path() / ".env").string()));
  EXPECT_THAT(usage, ::testing::HasSubstr(".env.example)"));
  EXPECT_THAT(usage, ::testing::HasSubstr("/.env.example"));
}

}  // namespace
}  // namespace tovira::instance
