/*
 * Exercises the dotenv code at three levels: text parsed into an ordered list of name and value
 * pairs, files or lists loaded into the process environment with or without overriding, and one
 * value rewritten inside a file. The parsing tests compare whole lists, so order and repeated
 * names count. The loading tests look at the real environment, which the whole process shares, so
 * their variables carry prefixes of their own. The writing test parses its result back, which ties
 * writer and parser to the same quoting rules.
 */
#include "config/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "test_support.h"

// Walked directly by the bulk test, because getenv returns one match and would hide a second entry
// of the same name.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace tovira {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(Dotenv, ParsesTheCommonForms) {
  struct Case {
    std::string text;
    Entries expected;
  };
  // Nothing is expanded: $(...), backticks and ${HOME} come back as written. A # starts a comment
  // only after white space, so value#not-a-comment stays whole. A=1 and A=2 are both returned,
  // leaving the choice to the load. In the OPEN case the next quote stands on the NEXT line with b
  // after it; OPEN is dropped and NEXT is still read as b.
  const std::vector<Case> cases = {
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"# comment\n\n   \nA=1\n  # indented comment\n", {{"A", "1"}}},
      {"export KEY=value\n", {{"KEY", "value"}}},
      {"  export   KEY = spaced  \n", {{"KEY", "spaced"}}},
      {"A=\"double quoted # not a comment\"\n", {{"A", "double quoted # not a comment"}}},
      {"A='single $HOME \\n'\n", {{"A", "single $HOME \\n"}}},
      {"A=\"esc \\\"q\\\" \\n end\"\n", {{"A", "esc \"q\" \n end"}}},
      {"A=value # trailing comment\n", {{"A", "value"}}},
      {"A=value#not-a-comment\n", {{"A", "value#not-a-comment"}}},
      {"A=\n", {{"A", ""}}},
      {"A=\"\"\n", {{"A", ""}}},
      {"A=$(rm -rf /) `id` ${HOME}\n", {{"A", "$(rm -rf /) `id` ${HOME}"}}},
      {"A=b=c\n", {{"A", "b=c"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"\xEF\xBB\xBF"
       "A=bom\n",
       {{"A", "bom"}}},
      {"A=\"multi\nline\"\nB=2\n", {{"A", "multi\nline"}, {"B", "2"}}},
      {"A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"LAST=no newline", {{"LAST", "no newline"}}},
      {"OPEN=\"a\nNEXT=\"b\"\n", {{"NEXT", "b"}}},
      {"caf\xC3\xA9=x\nOK=\xC3\xA9t\xC3\xA9\n", {{"OK", "\xC3\xA9t\xC3\xA9"}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_dotenv(c.text), c.expected) << c.text;
}

TEST(Dotenv, MalformedLinesAreSkippedWithoutStoppingTheLoad) {
  const std::string text =
      "FIRST=1\n"
      "just words\n"
      "=no name\n"
      "1BAD=digit first\n"
      "BAD NAME=x\n"
      "export\n"
      "QUOTE=\"unterminated\n"
      "TAIL=\"closed\" garbage\n"
      "LAST=2\n";
  // The unterminated quote swallows nothing: the lines after it still load.
  EXPECT_EQ(parse_dotenv(text), (Entries{{"FIRST", "1"}, {"LAST", "2"}}));
}

TEST(Dotenv, LoadRespectsTheOverrideRule) {
  testing::TempDir dir;
  testing::write_file(dir / ".env", "TOVIRA_DOTENV_A=file\nTOVIRA_DOTENV_B=file\n");
  // One name is set and the other absent, so a single load shows both sides of the rule.
  testing::ScopedEnv a("TOVIRA_DOTENV_A", "env");
  testing::ScopedEnv b("TOVIRA_DOTENV_B", std::nullopt);

  load_dotenv_file(dir / ".env", /*override_existing=*/false);
  EXPECT_STREQ(std::getenv("TOVIRA_DOTENV_A"), "env");
  EXPECT_STREQ(std::getenv("TOVIRA_DOTENV_B"), "file");

  load_dotenv_file(dir / ".env", /*override_existing=*/true);
  EXPECT_STREQ(std::getenv("TOVIRA_DOTENV_A"), "file");

  EXPECT_EQ(load_dotenv_file(dir / "missing.env", true), 0);
  EXPECT_EQ(current_environment().at("TOVIRA_DOTENV_B"), "file");
}

// A long file is put in place in one pass; the rules are setenv's, and the environment stays one
// that setenv, unsetenv and getenv keep working on.
TEST(Dotenv, ManyVariablesAtOnceFollowSetenvsRules) {
  testing::TempDir dir;
  testing::ScopedEnv present("TOVIRA_BULK_PRESENT", "env");
  testing::ScopedEnv later("TOVIRA_BULK_LATER", std::nullopt);
  std::string text =
      "TOVIRA_BULK_PRESENT=file\nTOVIRA_BULK_TWICE=first\nTOVIRA_BULK_TWICE=second\n";
  constexpr int MANY = 20000;
  for (int i = 0; i < MANY; ++i)
    text += "TOVIRA_BULK_" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  testing::write_file(dir / ".env", text);

  // Counts entries read, not variables changed: 20000 numbered ones, PRESENT, which keeps its old
  // value here, and both TWICE lines make 20003.
  EXPECT_EQ(load_dotenv_file(dir / ".env", /*override_existing=*/false), MANY + 3);
  EXPECT_STREQ(std::getenv("TOVIRA_BULK_PRESENT"), "env");
  // Without overriding, the first TWICE line creates the name and the second finds it present;
  // with overriding, the last line wins.
  EXPECT_STREQ(std::getenv("TOVIRA_BULK_TWICE"), "first");
  EXPECT_STREQ(std::getenv("TOVIRA_BULK_19999"), "19999");
  load_dotenv_file(dir / ".env", /*override_existing=*/true);
  EXPECT_STREQ(std::getenv("TOVIRA_BULK_PRESENT"), "file");
  EXPECT_STREQ(std::getenv("TOVIRA_BULK_TWICE"), "second");

  // The explicit length 3 keeps the NUL inside the string. Environment entries are NUL-terminated,
  // so such a value is refused and not counted, rather than stored as a.
  EXPECT_EQ(set_environment({{"TOVIRA_BULK_NUL", std::string("a\0b", 3)}}, true), 0);
  EXPECT_EQ(std::getenv("TOVIRA_BULK_NUL"), nullptr);
  const Environment env = current_environment();
  EXPECT_EQ(env.at("TOVIRA_BULK_0"), "0");
  int seen = 0;
  for (char** entry = environ; *entry != nullptr; ++entry)
    seen += std::string_view(*entry).starts_with("TOVIRA_BULK_PRESENT=") ? 1 : 0;
  EXPECT_EQ(seen, 1) << "a name appears once";

  ASSERT_EQ(::setenv("TOVIRA_BULK_LATER", "set", 1), 0);
  EXPECT_STREQ(std::getenv("TOVIRA_BULK_LATER"), "set");
  ASSERT_EQ(::unsetenv("TOVIRA_BULK_7"), 0);
  EXPECT_EQ(std::getenv("TOVIRA_BULK_7"), nullptr);
  EXPECT_STREQ(std::getenv("TOVIRA_BULK_8"), "8");
}

// Puts variables in place, and ends the process with status 0 only when a handler that runs
// after the static destructors still finds them.
[[noreturn]] void put_in_place_then_exit() {
  // Exit handlers and static destructors run in reverse order of registration, so registering
  // first makes this run after the destructors of statics built later. _Exit then ends the process
  // with its own status, replacing the 0 given to std::exit.
  std::atexit([] {
    const char* value = std::getenv("TOVIRA_AT_EXIT");
    std::_Exit(value != nullptr && std::string_view(value) == "still here" ? 0 : 3);
  });
  Entries many;
  for (int i = 0; i < 100; ++i)
    many.emplace_back("TOVIRA_AT_EXIT_" + std::to_string(i), "x");
  many.emplace_back("TOVIRA_AT_EXIT", "still here");
  set_environment(many, true);
  std::exit(0);
}

// Libraries read the environment while the process ends (after the static destructors): the one
// put in place must still be there then. In a process started afresh, so that the handler is
// registered before anything of the environment's exists.
TEST(Dotenv, TheEnvironmentPutInPlaceOutlivesTheProcessEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(put_in_place_then_exit(), ::testing::ExitedWithCode(0), "");
}

TEST(Dotenv, WritingAValueKeepsTheOtherLinesAndAPrivateFile) {
  testing::TempDir dir;
  const auto path = dir / "Tovira" / ".env";
  ASSERT_FALSE(write_dotenv_value(path, "HOTKEY_KEY", "f9"));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // HOTKEY_KEY appears twice, and the write must leave one: the new value stands in the first
  // one's place, before REFINE_MODEL. HOTKEY_MODE is new and lands at the end.
  testing::write_file(path, "# mine\nexport HOTKEY_KEY=space\nREFINE_MODEL=m\nHOTKEY_KEY=x\n");
  ASSERT_FALSE(write_dotenv_value(path, "HOTKEY_KEY", "say \"hi\" \\ bye"));
  ASSERT_FALSE(write_dotenv_value(path, "HOTKEY_MODE", "toggle"));
  const std::string text = testing::read_file(path);
  EXPECT_EQ(parse_dotenv(text), (Entries{{"HOTKEY_KEY", "say \"hi\" \\ bye"},
                                         {"REFINE_MODEL", "m"},
                                         {"HOTKEY_MODE", "toggle"}}));
  EXPECT_EQ(text.rfind("# mine\n", 0), 0U);

  // A true result is a refusal. The newline in the second value would otherwise put a separate B=c
  // line in the file; both refusals leave its bytes as they were.
  EXPECT_TRUE(write_dotenv_value(path, "TOVIRA_OPENAI_API_KEY", "sk-nope"));
  EXPECT_TRUE(write_dotenv_value(path, "HOTKEY_KEY", "a\nB=c"));
  EXPECT_EQ(testing::read_file(path), text);
}

}  // namespace
}  // namespace tovira
