/*
 * Checks how dictations are counted into a JSON file and how the summary is rendered from it. A
 * call to record_dictation reads the file, adds to the totals and to one application's entry, and
 * writes it back, so the tests prepare a file, record, then compare the text, the reloaded record
 * or the summary. The fixture points the process-wide file path, clock and log sink at its own and
 * fixes the time zone to UTC.
 */
#include "stats/stats.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/clock.h"
#include "common/log.h"
#include "config/test_support.h"
#include "stats/active_app/active_app.h"

namespace tovira {
namespace {

using Json = nlohmann::ordered_json;
using testing::read_file;
using testing::write_file;

// Moves only when a test calls set(). The fixture keeps its own pointer, so a test can shift the
// time between two dictations while the clock is installed.
class FixedClock : public Clock {
 public:
  explicit FixedClock(double now) : now_(now) {}
  [[nodiscard]] double now() const override { return now_; }
  void sleep(double) override {}
  void set(double now) { now_ = now; }

 private:
  double now_;
};

// 2024-03-05T14:07:09 UTC.
constexpr double START_TIME = 1709647629.0;

class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    set_stats_file(file);
    set_clock(clock);
    set_log_sink([this](std::string_view line) {
      const std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    });
  }
  // The sink captures the fixture, so it has to be taken out before the fixture is destroyed.
  void TearDown() override {
    set_stats_file({});
    set_clock(nullptr);
    set_log_sink(nullptr);
  }

  testing::TempDir dir;
  std::filesystem::path file = dir / "stats.json";
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(START_TIME);
  // Local time is fixed to UTC so the time stamps can be compared as text.
  testing::ScopedEnv tz{"TZ", "UTC"};
  // Members are initialised in order of declaration, so this runs right after tz has set TZ and
  // makes the C library take up the new zone. The value itself carries no meaning.
  bool tz_set = [] {
    ::tzset();
    return true;
  }();
  int active_app_calls = 0;
  // Counts its calls, so tests can tell whether the front application was really asked for.
  ActiveAppQuery front_app = [this] {
    ++active_app_calls;
    return std::string("Front App");
  };
  std::mutex log_mutex;
  std::vector<std::string> log;
};

// Thirty U+2500.
std::string rule() {
  std::string line;
  for (int i = 0; i < 30; ++i)
    line += "\xE2\x94\x80";
  return line;
}

// Both numbers are passed as finished text because they are formatted differently: words with
// thousands separators, dictations without. It ends where the list of applications begins.
std::string header(const std::string& words, const std::string& dictations) {
  return "\xF0\x9F\x93\x8A Dictation Statistics\n" + rule() + "\nTotal words: " + words +
         "\nTotal dictations: " + dictations + "\n\nApps used:\n";
}

// Asking for the summary must not create the file.
TEST_F(Stats, SummaryWithoutAFile) {
  EXPECT_EQ(get_stats_summary(), header("0", "0") + "  (no data yet)");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Stats, FileHasExactlyTheSpecifiedForm) {
  // Any run of white space separates words, so this is 4 words. With "one" below the application
  // has 5, and the 2 for kitty make 7 in all.
  record_dictation("Hello   there\tgeneral\nKenobi",
                   std::string("Caf\xC3\xA9 Edit\xF0\x9F\x98\x80"));
  clock->set(START_TIME + 61.25);
  record_dictation("  two words  ", std::string("kitty"));
  clock->set(START_TIME + 3600);
  record_dictation("one", std::string("Caf\xC3\xA9 Edit\xF0\x9F\x98\x80"));
  const std::string expected = R"({
  "total_words": 7,
  "total_dictations": 3,
  "apps": {
    "Caf\u00e9 Edit\ud83d\ude00": {
      "words": 5,
      "dictations": 2
    },
    "kitty": {
      "words": 2,
      "dictations": 1
    }
  },
  "started": "2024-03-05T14:07:09",
  "last_used": "2024-03-05T15:07:09"
})";
  // Compared as text, so indentation, member order and the missing final newline count too. Names
  // are escaped to ASCII in the file, the emoji as a surrogate pair, while the summary shows them
  // as UTF-8.
  EXPECT_EQ(read_file(file), expected);
  EXPECT_EQ(get_stats_summary(), header("7", "3") +
                                     "  \xE2\x80\xA2 Caf\xC3\xA9 Edit\xF0\x9F\x98\x80: 5 words (2 "
                                     "times)\n  \xE2\x80\xA2 kitty: 2 words (1 times)");
  EXPECT_EQ(active_app_calls, 0);  // names were given
}

TEST_F(Stats, EmptyTextChangesNothing) {
  record_dictation("", std::nullopt, front_app);
  EXPECT_FALSE(std::filesystem::exists(file));
  // A save would add the missing members, so unchanged text shows that the file was not written
  // again.
  write_file(file, "{\"total_words\": 1}");
  const auto before = std::filesystem::last_write_time(file);
  record_dictation("", std::nullopt, front_app);
  EXPECT_EQ(read_file(file), "{\"total_words\": 1}");
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
  EXPECT_EQ(active_app_calls, 0);
}

TEST_F(Stats, WhiteSpaceOnlyIsADictationOfNoWords) {
  // The two bytes C2 A0 are a no-break space, which has to count as white space rather than as a
  // word.
  record_dictation(" \t\n\xC2\xA0 ", std::nullopt, front_app);
  const Json record = load_stats();
  EXPECT_EQ(record["total_words"], 0);
  EXPECT_EQ(record["total_dictations"], 1);
  EXPECT_EQ(record["apps"]["Front App"], (Json{{"words", 0}, {"dictations", 1}}));
  EXPECT_EQ(active_app_calls, 1);  // no name given: the front application is asked
}

TEST_F(Stats, TopTenByWordsWithTiesInOrderOfFirstUse) {
  // Twelve applications; "b" and "e" tie with "tie-first" recorded before "tie-second".
  const std::vector<std::pair<std::string, int>> apps = {
      {"a1", 1}, {"tie-first", 5}, {"a3", 3}, {"a4", 9},   {"tie-second", 5}, {"a6", 2},
      {"a7", 7}, {"a8", 8},        {"a9", 4}, {"a10", 10}, {"a11", 6},        {"a12", 1},
  };
  // One dictation for each application, with as many words as its number; the trailing space adds
  // none.
  for (const auto& [name, words] : apps) {
    std::string text;
    for (int i = 0; i < words; ++i)
      text += "w ";
    record_dictation(text, name);
  }
  const std::string summary = get_stats_summary();
  // 11 is the length of "Apps used:\n", so the listing starts at the first bullet.
  const std::string listing = summary.substr(summary.find("Apps used:\n") + 11);
  const std::string b = "  \xE2\x80\xA2 ";
  // Ten of the twelve remain: a1 and a12, with one word each, fall off the end. The tie at 5 words
  // keeps the order in which the file holds them.
  EXPECT_EQ(listing, b + "a10: 10 words (1 times)\n" + b + "a4: 9 words (1 times)\n" + b +
                         "a8: 8 words (1 times)\n" + b + "a7: 7 words (1 times)\n" + b +
                         "a11: 6 words (1 times)\n" + b + "tie-first: 5 words (1 times)\n" + b +
                         "tie-second: 5 words (1 times)\n" + b + "a9: 4 words (1 times)\n" + b +
                         "a3: 3 words (1 times)\n" + b + "a6: 2 words (1 times)");
}

TEST_F(Stats, WordTotalsAreGroupedAndDictationCountsAreNot) {
  write_file(file, R"({"total_words": 1234566, "total_dictations": 12345,
    "apps": {"Big": {"words": 999999, "dictations": 1000}}, "started": "x"})");
  // One word carries each number over: 1234566 to 1,234,567, 999999 to 1,000,000, and 12345 to a
  // plain 12346.
  record_dictation("one", std::string("Big"));
  EXPECT_EQ(get_stats_summary(),
            header("1,234,567", "12346") + "  \xE2\x80\xA2 Big: 1,000,000 words (1001 times)");
}

TEST_F(Stats, UnknownMembersAreKeptInOrderAndNewOnesGoLast) {
  write_file(file, R"({"version": 2, "total_words": 1, "apps": {"x": {"words": 1,
    "dictations": 1, "colour": "red"}}, "total_dictations": 1, "started": "s",
    "last_used": "old", "notes": {"k": [1, 2]}})");
  // Known members are updated where they stand, last_used ahead of notes, and y is added after x.
  // Members the program doesn't know, such as colour, survive the rewrite.
  record_dictation("a b", std::string("y"));
  EXPECT_EQ(read_file(file), R"({
  "version": 2,
  "total_words": 3,
  "apps": {
    "x": {
      "words": 1,
      "dictations": 1,
      "colour": "red"
    },
    "y": {
      "words": 2,
      "dictations": 1
    }
  },
  "total_dictations": 2,
  "started": "s",
  "last_used": "2024-03-05T14:07:09",
  "notes": {
    "k": [
      1,
      2
    ]
  }
})");
}

// Covers broken syntax, an empty file, valid JSON that is no object, and a name that isn't valid
// UTF-8. Each reads as no data, and the next dictation starts a new record.
TEST_F(Stats, DamagedOrForeignFilesStartAfresh) {
  for (const std::string content :
       {"{broken", "", "[1, 2]", "42", "null", "\"text\"", "{\"apps\": {\"caf\xE9\": {}}}"}) {
    write_file(file, content);
    EXPECT_EQ(get_stats_summary(), header("0", "0") + "  (no data yet)") << content;
    // The half second shows up in "started", which proves that the stamp was made by this
    // dictation.
    clock->set(START_TIME + 0.5);
    record_dictation("fresh start", std::string("App"));
    const Json record = load_stats();
    EXPECT_EQ(record["total_words"], 2) << content;
    EXPECT_EQ(record["total_dictations"], 1) << content;
    EXPECT_EQ(record["started"], "2024-03-05T14:07:09.500000") << content;
    clock->set(START_TIME);
  }
}

// Missing or mistyped counters count as zero; everything else is kept where it stands.
TEST_F(Stats, MissingOrMistypedMembersCountAsZero) {
  struct Case {
    std::string file;
    std::string app;
    Json expected;
  };
  // An object without "started" doesn't get one, unlike a file begun afresh. 1.5, true and "9" all
  // count as zero, so one dictation gives 1. An entry that is no object is replaced only when its
  // own application is recorded: A stays 7 while B is counted. Objects of ordered_json compare in
  // member order, so the place of added members is checked too.
  const std::vector<Case> cases = {
      {R"({})", "A", Json::parse(R"({"total_words": 2, "total_dictations": 1,
         "apps": {"A": {"words": 2, "dictations": 1}}, "last_used": "2024-03-05T14:07:09"})")},
      {R"({"total_words": "9", "total_dictations": 1.5, "apps": [], "started": 3})", "A",
       Json::parse(R"({"total_words": 2, "total_dictations": 1,
         "apps": {"A": {"words": 2, "dictations": 1}}, "started": 3,
         "last_used": "2024-03-05T14:07:09"})")},
      {R"({"total_words": true, "apps": {"A": 7, "B": {"words": null}}})", "B",
       Json::parse(R"({"total_words": 2, "apps": {"A": 7, "B": {"words": 2, "dictations": 1}},
         "total_dictations": 1, "last_used": "2024-03-05T14:07:09"})")},
      {R"({"apps": {"A": [1]}})", "A",
       Json::parse(R"({"apps": {"A": {"words": 2, "dictations": 1}}, "total_words": 2,
         "total_dictations": 1, "last_used": "2024-03-05T14:07:09"})")},
  };
  for (const Case& c : cases) {
    write_file(file, c.file);
    record_dictation("two words", c.app);
    EXPECT_EQ(load_stats(), c.expected) << c.file;
    EXPECT_NO_THROW(get_stats_summary());
  }
}

TEST_F(Stats, SummaryToleratesMistypedEntries) {
  write_file(file, R"({"total_words": "many", "apps": {"A": 7, "B": {"words": 3}}})");
  // B comes first although A stands before it in the file, since an entry that is no object ranks
  // as zero words.
  EXPECT_EQ(get_stats_summary(), header("0", "0") + "  \xE2\x80\xA2 B: 3 words (0 times)\n" +
                                     "  \xE2\x80\xA2 A: 0 words (0 times)");
}

TEST_F(Stats, FailedSaveIsLoggedAndTheCallerCarriesOn) {
  // A regular file stands where the folder would have to be, so the save can't succeed.
  write_file(dir / "blocker", "x");
  set_stats_file(dir / "blocker" / "stats.json");
  EXPECT_NO_THROW(record_dictation("lost words", std::string("A")));
  EXPECT_FALSE(save_stats(load_stats()));
  const std::lock_guard lock(log_mutex);
  // One line for each failed save, from record_dictation and from save_stats. Loading the
  // unreachable file logs nothing.
  ASSERT_EQ(log.size(), 2U);
  EXPECT_EQ(log[0].rfind("[Stats] Error saving: ", 0), 0U) << log[0];
  // Something must follow the prefix, so the reason for the failure is in the log.
  EXPECT_GT(log[0].size(), std::string("[Stats] Error saving: ").size());
}

TEST_F(Stats, MissingDataFolderIsCreated) {
  // Two levels are missing, so creating just the last folder wouldn't be enough.
  set_stats_file(dir / "data" / "Tovira" / "stats.json");
  record_dictation("hi", std::string("A"));
  EXPECT_EQ(load_stats()["total_words"], 1);
}

TEST(StatsFormat, LocalTimeAndGroups) {
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  // Near 1.7e9 a double moves in steps of about 0.24 microseconds, so START_TIME + 0.000001 is
  // stored as roughly 0.95 microseconds past the second. Cutting off the fraction would print
  // none; it has to be rounded, and a fraction that rounds up to a full million must carry into
  // the seconds.
  const std::vector<std::pair<double, std::string>> times = {
      {START_TIME, "2024-03-05T14:07:09"},
      {START_TIME + 0.000001, "2024-03-05T14:07:09.000001"},
      {START_TIME + 0.25, "2024-03-05T14:07:09.250000"},
      {START_TIME + 0.9999996, "2024-03-05T14:07:10"},  // rounds to the next whole second
  };
  for (const auto& [seconds, text] : times)
    EXPECT_EQ(format_local_time(seconds), text);

  // The sign takes no part in the grouping. INT64_MIN has no positive counterpart in 64 bits, so
  // it can't be handled by negating it first.
  const std::vector<std::pair<std::int64_t, std::string>> groups = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {123456, "123,456"},
      {1234567, "1,234,567"},
      {-1234, "-1,234"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& [value, text] : groups)
    EXPECT_EQ(group_thousands(value), text);
}

TEST(StatsFormat, LocalTimeFollowsTheZone) {
  {
    // Warsaw is one hour ahead of UTC in early March. The inner block ends this setting before the
    // last tzset(), so the C library goes back to the previous zone for the tests that follow.
    testing::ScopedEnv tz("TZ", "Europe/Warsaw");
    ::tzset();
    EXPECT_EQ(format_local_time(START_TIME), "2024-03-05T15:07:09");
  }
  ::tzset();
}

}  // namespace
}  // namespace tovira
