// What the settings window writes back into the wording files: the rows edited in place, and
// everything else the user put there (comments, skipped lines, a mode's unknown members) kept.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "wording/modes.h"
#include "wording/replacements.h"
#include "wording/wording_edit.h"

namespace tovira::wording {
namespace {

using Json = nlohmann::json;

TEST(EditedLines, VocabularyRowsTakeTheEntriesPlacesAndTheRestStays) {
  const std::string original =
      "# names\n"
      "Tovira\n"
      "\n"
      "bad, line\n"
      "Ødegård\n"
      "Kubernetes\n";
  EXPECT_EQ(vocabulary_lines(original),
            (std::vector<std::string>{"Tovira", "Ødegård", "Kubernetes"}));
  const EditedFile edited = edited_vocabulary(original, {"Tovira", "Odegaard", " ", "NixOS"});
  ASSERT_TRUE(edited.text) << edited.refusal;
  // The second term edited in place, the third (now empty) gone, a new one at the end; the
  // comment, the blank line and the skipped line where they were.
  EXPECT_EQ(*edited.text, "# names\nTovira\n\nbad, line\nOdegaard\nNixOS\n");
  EXPECT_EQ(edited_vocabulary(original, {}).text, "# names\n\nbad, line\n");
}

TEST(EditedLines, ReplacementRowsKeepTheWrittenSideAsTheFileWritesIt) {
  const std::string original =
      "sig => Best,\\nAnna\n"
      "# spacing\n"
      "no arrow here\n"
      "c plus plus => C++\n";
  const std::vector<ReplacementLine> rows = replacement_lines(original);
  EXPECT_EQ(rows, (std::vector<ReplacementLine>{{"sig", "Best,\\nAnna"}, {"c plus plus", "C++"}}));
  const EditedFile edited =
      edited_replacements(original, {rows[0], {"c plus plus", "C plus plus"}, {"gh", "GitHub"}});
  ASSERT_TRUE(edited.text) << edited.refusal;
  EXPECT_EQ(*edited.text,
            "sig => Best,\\nAnna\n# spacing\nno arrow here\nc plus plus => C plus plus\n"
            "gh => GitHub\n");
  // What was written reads back as the rules the rows meant.
  const Replacements parsed = parse_replacements(*edited.text);
  ASSERT_EQ(parsed.rules.size(), 3u);
  EXPECT_EQ(parsed.problems.size(), 1u);  // the line without an arrow, still named
}

TEST(EditedLines, ARowThatCannotBeWrittenIsNamedAndNothingIsWritten) {
  struct RefusedCase {
    std::vector<std::string> terms;
    std::vector<ReplacementLine> rows;
    const char* refusal;
  };
  const std::vector<RefusedCase> cases = {
      {{"ok", "a, b"}, {}, "row 2: a comma separates terms"},
      {{"#tag"}, {}, "row 1: a term cannot start with \"#\""},
      {{}, {{"", "written"}}, "row 1: nothing to match"},
      {{}, {{"ok", "fine"}, {"a => b", "c"}}, "row 2: the spoken side cannot hold \"=>\""},
      {{}, {{"#x", "y"}}, "row 1: the spoken side cannot start with \"#\""},
      {{}, {{"tab", "a\tb"}}, "row 1: a line break or a tab is written"},
  };
  for (const RefusedCase& c : cases) {
    const EditedFile edited =
        c.rows.empty() ? edited_vocabulary("", c.terms) : edited_replacements("", c.rows);
    EXPECT_FALSE(edited.text) << c.refusal;
    EXPECT_TRUE(edited.refusal.starts_with(c.refusal)) << edited.refusal;
  }
}

constexpr const char* MODES = R"({
  "spacing": false,
  "comment": "mine",
  "modes": [
    {"name": "Chat", "apps": ["Slack"], "style": "short", "emoji": true, "refine": false},
    {"name": "Mail", "apps": ["thunderbird"], "after": "\n", "future": {"x": 1}},
    {"name": "Broken"}
  ]
})";

TEST(EditedModes, AChangedFieldIsWrittenAndEveryOtherMemberStays) {
  std::string error;
  std::optional<ModesDraft> draft = open_modes(MODES, error);
  ASSERT_TRUE(draft) << error;
  ASSERT_EQ(draft->modes.size(), 3u);
  EXPECT_FALSE(draft->spacing);
  EXPECT_EQ(draft->modes[1].form.after, "\n");
  ModeForm& chat = draft->modes[0].form;
  chat.apps = {"Slack", " discord "};
  chat.style.clear();  // an emptied field takes its member away
  chat.refine = std::nullopt;
  chat.language = "de";
  ModeForm added;
  added.name = "Code";
  added.apps = {"code"};
  added.spacing = false;
  draft->modes.push_back({"{}", {}, added});
  const EditedFile edited = edited_modes(*draft);
  ASSERT_TRUE(edited.text) << edited.refusal;
  const Json written = Json::parse(*edited.text);
  EXPECT_EQ(written["comment"], "mine");
  EXPECT_EQ(written["spacing"], false);
  EXPECT_EQ(written["modes"][0],
            Json::parse(R"({"name": "Chat", "apps": ["Slack", "discord"], "emoji": true,
                            "language": "de"})"));
  // Untouched modes stay as they were, one the dictation skips too: it is the user's to mend.
  EXPECT_EQ(written["modes"][1], Json::parse(MODES)["modes"][1]);
  EXPECT_EQ(written["modes"][2], Json::parse(MODES)["modes"][2]);
  EXPECT_EQ(written["modes"][3], Json::parse(R"({"name": "Code", "apps": ["code"],
                                                 "spacing": false})"));
  // What the editor wrote is what the dictation reads.
  const ModesParse parsed = parse_modes(*edited.text);
  ASSERT_TRUE(parsed.file);
  EXPECT_EQ(parsed.problems.size(), 1u);  // "Broken", as before
  EXPECT_EQ(parsed.file->modes.at(0).language, "de");
}

TEST(EditedModes, ABrokenFileIsNotOpenedAndABadFormIsNamed) {
  std::string error;
  EXPECT_FALSE(open_modes(R"({"modes": [)", error));
  EXPECT_NE(error.find("parse error"), std::string::npos) << error;
  std::optional<ModesDraft> empty = open_modes("", error);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->modes.empty());

  struct FormCase {
    const char* name;
    std::vector<std::string> apps;
    const char* engine;
    const char* refusal;
  };
  const std::vector<FormCase> cases = {
      {" ", {"x"}, "", "mode 1: give it a name"},
      {"Chat", {" "}, "", "mode 1 (\"Chat\"): name at least one application"},
      {"Chat", {"x"}, "cloud", "mode 1 (\"Chat\"): the engine"},
  };
  for (const FormCase& c : cases) {
    ModesDraft draft = *empty;
    ModeForm form;
    form.name = c.name;
    form.apps = c.apps;
    form.engine = c.engine;
    draft.modes.push_back({"{}", {}, form});
    const EditedFile edited = edited_modes(draft);
    EXPECT_FALSE(edited.text);
    EXPECT_TRUE(edited.refusal.starts_with(c.refusal)) << edited.refusal;
  }
}

TEST(EditedModes, OneLineFieldsShowLineBreaksAndTabsEscaped) {
  for (const std::string text : {"", "plain", "a\nb", "tab\there", "back\\slash\\n"}) {
    EXPECT_EQ(escaped_field(text).find('\n'), std::string::npos);
    EXPECT_EQ(unescaped_field(escaped_field(text)), text);
  }
  EXPECT_EQ(escaped_field("> \n"), "> \\n");
  EXPECT_EQ(unescaped_field("C:\\dir"), "C:\\dir");  // a lone backslash stays
}

}  // namespace
}  // namespace tovira::wording
