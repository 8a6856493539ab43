// The wording files as the store reads them: bad lines named once, refused files, a modes.json that
// does not parse, and hand edits picked up at the next dictation.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "wording/wording_store.h"

namespace tovira::wording {
namespace {

namespace fs = std::filesystem;

// Gives a test its own folder and a record of the log. A test writes wording files into folder_,
// builds a WordingStore on it and calls for_application once per dictation; log lines sent
// meanwhile collect in log_.
class WordingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        fs::temp_directory_path() /
        ("tovira-wording-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The same test run again under the same seed gets the same folder name, so what an
    // interrupted run left there is cleared first.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // The view is turned into a string of its own in log_, so the lines can still be read after
    // the call has returned.
    set_log_sink([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink holds this, so it is taken out before the fixture is destroyed; a later log call
    // would otherwise write into a dead log_.
    set_log_sink({});
    fs::remove_all(folder_);
  }
  // Writes the file and moves its time stamp on, as a later save would.
  void write(const char* name, const std::string& content) {
    const fs::path file = folder_ / name;
    const bool existed = fs::exists(file);
    // Read before the file is written, since writing changes the stamp. For a new file the value
    // goes unused.
    const auto before = existed ? fs::last_write_time(file) : fs::file_time_type::clock::now();
    // The temporary stream closes at the end of this statement, so no late flush can undo the
    // stamp set below. Binary mode keeps a line break at one byte, which the size limit test
    // counts on.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    if (existed) {
      // Two quick writes can get the same stamp from the file system; one second past the old
      // stamp makes sure the two differ.
      fs::last_write_time(file, before + std::chrono::seconds(1));
    }
  }
  [[nodiscard]] std::vector<std::string> wording_lines() const {
    std::vector<std::string> lines;
    for (const std::string& line : log_) {
      if (line.starts_with("[Wording] ")) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  fs::path folder_;
  std::vector<std::string> log_;
};

TEST_F(WordingFiles, NoFilesMeansNoWording) {
  WordingStore store(folder_);
  const DictationWording wording = store.for_application("kate");
  EXPECT_EQ(wording.mode, "");
  EXPECT_EQ(wording.prompt, "");
  EXPECT_EQ(wording.refine_note, "");
  EXPECT_FALSE(wording.refine.has_value());
  EXPECT_FALSE(wording.spoken_punctuation);
  EXPECT_TRUE(wording.spacing);
  // Spoken punctuation is off by default, so "comma" stays a word.
  EXPECT_EQ(wording.rewrite("hello comma world", "en"), "hello comma world");
  EXPECT_TRUE(store.problems().empty());
  EXPECT_TRUE(wording_lines().empty());
}

TEST_F(WordingFiles, AMalformedLineIsNamedOnceWithFileAndLineAndTheRestApplies) {
  write(REPLACEMENTS_FILE, "teh => the\nbroken line\nrecieve => receive\n");
  write(VOCABULARY_FILE, "Tovira\nbad, term\nØdegård\n");
  WordingStore store(folder_);
  const DictationWording wording = store.for_application("kate");
  EXPECT_EQ(wording.rewrite("teh recieve", "en"), "the receive");
  EXPECT_EQ(wording.prompt, "Tovira, Ødegård");
  // Two more dictations over unchanged files: the log must still hold two lines, one per bad line
  // and not one per read.
  store.for_application("kate");
  store.for_application("kate");
  const std::vector<std::string> lines = wording_lines();
  ASSERT_EQ(lines.size(), 2u);
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // "starts with". The vocabulary's problem comes before that of the replacements.
  EXPECT_EQ(lines[0].rfind("[Wording] " + (folder_ / VOCABULARY_FILE).string() + ": line 2: ", 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("[Wording] " + (folder_ / REPLACEMENTS_FILE).string() + ": line 2: ", 0),
            0u)
      << lines[1];
  EXPECT_EQ(store.problems().size(), 2u);
}

TEST_F(WordingFiles, AFileThatIsNotUtf8OrOverOneMegabyteIsRefusedWhole) {
  write(VOCABULARY_FILE, "Tovira\n\xff\xfe broken\n");
  // The rule is good and the filler is one long comment, so size is the sole reason to refuse: 11
  // bytes of rule put the file 11 over the limit.
  write(REPLACEMENTS_FILE, "teh => the\n" + std::string(MAX_FILE_BYTES, '#'));
  WordingStore store(folder_);
  const DictationWording wording = store.for_application("kate");
  EXPECT_EQ(wording.prompt, "");
  EXPECT_EQ(wording.rewrite("teh", "en"), "teh");
  const std::vector<std::string> problems = store.problems();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].find("not UTF-8"), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find("larger than 1 MB"), std::string::npos) << problems[1];
  // Exactly at the limit is still read.
  const std::string rule = "teh => the\n";
  // The filler is 11 bytes shorter here, which makes the file exactly MAX_FILE_BYTES long. The
  // same store takes it, so a refusal does not outlast the next edit.
  write(REPLACEMENTS_FILE, rule + std::string(MAX_FILE_BYTES - rule.size(), '#'));
  EXPECT_EQ(store.for_application("kate").rewrite("teh", "en"), "the");
}

TEST_F(WordingFiles, ModesThatDoNotParseLeaveThePreviousModesInForce) {
  write(MODES_FILE, R"({"modes": [{"name": "Chat", "apps": ["Slack"], "style": "Be brief."}]})");
  WordingStore store(folder_);
  EXPECT_EQ(store.for_application("slack").mode, "Chat");
  // The mode itself is complete, but the list and the outer object are never closed, so "Mail"
  // must not come through.
  write(MODES_FILE, R"({"modes": [{"name": "Mail", "apps": ["Slack"]})");
  const DictationWording kept = store.for_application("Slack");
  EXPECT_EQ(kept.mode, "Chat");
  EXPECT_EQ(kept.refine_note, "Style: Be brief.");
  ASSERT_EQ(wording_lines().size(), 1u);
  EXPECT_NE(wording_lines()[0].find("the modes before it stay in force"), std::string::npos);
  write(MODES_FILE, R"({"modes": [{"name": "Mail", "apps": ["Slack"]}]})");
  EXPECT_EQ(store.for_application("Slack").mode, "Mail");
}

TEST_F(WordingFiles, HandEditsApplyAtTheNextDictation) {
  write(VOCABULARY_FILE, "Alpha\n");
  write(REPLACEMENTS_FILE, "one => 1\n");
  WordingStore store(folder_);
  EXPECT_EQ(store.for_application("kate").prompt, "Alpha");
  write(VOCABULARY_FILE, "Alpha\nBravo\n");
  write(REPLACEMENTS_FILE, "one => uno\n");
  const DictationWording edited = store.for_application("kate");
  EXPECT_EQ(edited.prompt, "Alpha, Bravo");
  EXPECT_EQ(edited.rewrite("one", "en"), "uno");
  // A deleted file takes its terms with it, unlike a modes.json that is there but does not parse,
  // where the earlier content is kept.
  fs::remove(folder_ / VOCABULARY_FILE);
  EXPECT_EQ(store.for_application("kate").prompt, "");
}

TEST_F(WordingFiles, AModeSetsWhatItNamesAndLeavesTheRest) {
  write(VOCABULARY_FILE, "Tovira\n");
  // Chat does not name spoken_punctuation and takes the file's true; Quiet sets its own false; an
  // application without a mode also gets the file's value.
  write(MODES_FILE, R"({"spoken_punctuation": true, "modes": [
      {"name": "Chat", "apps": ["Slack"], "refine": false, "style": "Be brief.",
       "language": "de", "engine": "local", "after": " ", "spacing": false},
      {"name": "Quiet", "apps": ["kate"], "spoken_punctuation": false}]})");
  WordingStore store(folder_);
  const DictationWording chat = store.for_application("Slack");
  EXPECT_EQ(chat.mode, "Chat");
  // refine is an optional, and an empty one does not equal false, so this also checks that the
  // mode set it.
  EXPECT_EQ(chat.refine, false);
  EXPECT_EQ(chat.language, "de");
  EXPECT_EQ(chat.engine, "local");
  EXPECT_EQ(chat.after, " ");
  EXPECT_FALSE(chat.spacing);
  EXPECT_TRUE(chat.spoken_punctuation);  // the file's default
  EXPECT_EQ(chat.refine_note, "Preferred spellings: Tovira\nStyle: Be brief.");
  EXPECT_FALSE(store.for_application("kate").spoken_punctuation);
  const DictationWording none = store.for_application("firefox");
  EXPECT_EQ(none.mode, "");
  EXPECT_TRUE(none.spoken_punctuation);
  EXPECT_EQ(none.refine_note, "Preferred spellings: Tovira");
  EXPECT_EQ(none.rewrite("hi comma there", "en"), "hi, there");
}

}  // namespace
}  // namespace tovira::wording
