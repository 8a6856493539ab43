// The history's SQLite file: what goes in comes out, and a damaged or locked file never stops a
// dictation from being recorded.
#include "history/sqlite_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tovira {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

class HistoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("tovira-history-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    file = dir / "Tovira" / "history.sqlite3";
  }
  void TearDown() override { fs::remove_all(dir); }

  SqliteHistory make() {
    return SqliteHistory(file, [this](const std::string& message) { notices.push_back(message); });
  }
  // Files beside the database that were set aside.
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> found;
    for (const auto& item : fs::directory_iterator(file.parent_path())) {
      const std::string name = item.path().filename().string();
      if (name.find(".set-aside-") != std::string::npos && name.find("-wal") == std::string::npos &&
          name.find("-shm") == std::string::npos) {
        found.push_back(item.path());
      }
    }
    return found;
  }

  fs::path dir;
  fs::path file;
  std::vector<std::string> notices;
};

HistoryEntry entry(DictationOutcome outcome, const std::string& text,
                   const std::string& audio = "") {
  HistoryEntry e;
  e.started_at = 1'700'000'000.25;
  e.duration = 2.5;
  e.application = "Kate";
  e.language = "pl";
  e.raw_text = "raw " + text;
  e.final_text = text;
  e.audio_path = audio;
  e.outcome = outcome;
  e.reason = outcome == DictationOutcome::failed ? "status 500: The server had an error" : "";
  return e;
}

TEST_F(HistoryFile, EntriesRoundTripNewestFirstAndSurviveReopening) {
  std::int64_t failed_id = 0;
  {
    auto history = make();
    const std::vector<HistoryEntry> entries = {
        entry(DictationOutcome::pasted, "first \u017C\u00F3\u0142w"),
        entry(DictationOutcome::failed, "", "/rec/a.wav"),
        entry(DictationOutcome::clipboard, "third"),
        entry(DictationOutcome::nothing_heard, ""),
    };
    for (const auto& e : entries) {
      const auto id = history.add(e);
      EXPECT_GT(id, 0);
      if (e.outcome == DictationOutcome::failed) failed_id = id;
    }
  }
  auto history = make();
  const auto recent = history.recent(3);
  ASSERT_THAT(recent, SizeIs(3));
  EXPECT_EQ(recent[0].outcome, DictationOutcome::nothing_heard);
  EXPECT_EQ(recent[1].final_text, "third");
  const HistoryEntry& failed = recent[2];
  EXPECT_EQ(failed.id, failed_id);
  EXPECT_EQ(failed.started_at, 1'700'000'000.25);
  EXPECT_EQ(failed.duration, 2.5);
  EXPECT_EQ(failed.application, "Kate");
  EXPECT_EQ(failed.language, "pl");
  EXPECT_EQ(failed.raw_text, "raw ");
  EXPECT_EQ(failed.audio_path, "/rec/a.wav");
  EXPECT_EQ(failed.reason, "status 500: The server had an error");
  EXPECT_EQ(history.recent(10).back().final_text, "first \u017C\u00F3\u0142w");

  ASSERT_TRUE(history.last_retryable());
  EXPECT_EQ(history.last_retryable()->id, failed_id);
  EXPECT_THAT(history.audio_to_keep(), ElementsAre("/rec/a.wav"));

  // A retry that succeeded: nothing left to retry, its audio no longer kept.
  HistoryEntry retried = failed;
  retried.outcome = DictationOutcome::pasted;
  retried.final_text = "now typed";
  EXPECT_TRUE(history.update(retried));
  EXPECT_FALSE(history.last_retryable());
  EXPECT_THAT(history.audio_to_keep(), ::testing::IsEmpty());

  EXPECT_TRUE(history.remove(failed_id));
  EXPECT_FALSE(history.remove(failed_id));
  EXPECT_THAT(history.recent(10), SizeIs(3));
  EXPECT_THAT(notices, ::testing::IsEmpty());
}

// The mode of a dictation is kept; a file written before modes existed gains the column, and its
// entries read back with none.
TEST_F(HistoryFile, TheModeIsKeptAndAnOlderFileGainsItsColumn) {
  fs::create_directories(file.parent_path());
  {
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &old), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(old,
                           "CREATE TABLE dictations (id INTEGER PRIMARY KEY, started_at REAL NOT "
                           "NULL, duration REAL NOT NULL, application TEXT NOT NULL, language "
                           "TEXT NOT NULL, raw_text TEXT NOT NULL, final_text TEXT NOT NULL, "
                           "audio_path TEXT NOT NULL, outcome TEXT NOT NULL, reason TEXT NOT NULL);"
                           "INSERT INTO dictations VALUES (1, 1.0, 1.0, 'Kate', 'en', 'a', 'A', '',"
                           " 'pasted', '')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(old);
  }
  auto history = make();
  HistoryEntry chat = entry(DictationOutcome::pasted, "hi");
  chat.mode = "Chat";
  const auto id = history.add(chat);
  ASSERT_GT(id, 0);
  auto recent = history.recent(5);
  ASSERT_THAT(recent, SizeIs(2));
  EXPECT_EQ(recent[0].mode, "Chat");
  EXPECT_EQ(recent[1].mode, "");
  EXPECT_EQ(recent[1].final_text, "A");
  recent[0].mode = "Mail";
  EXPECT_TRUE(history.update(recent[0]));
  EXPECT_EQ(history.recent(1).at(0).mode, "Mail");
  EXPECT_THAT(notices, ::testing::IsEmpty());
}

TEST_F(HistoryFile, IsPrivateToItsOwner) {
  auto history = make();
  ASSERT_GT(history.add(entry(DictationOutcome::pasted, "secret")), 0);
  for (const char* suffix : {"", "-wal"}) {
    fs::path path = file;
    path += suffix;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
}

TEST_F(HistoryFile, ADamagedFileIsSetAsideAndAFreshOneStarted) {
  fs::create_directories(file.parent_path());
  const std::string garbage(8192, 'x');
  std::ofstream(file, std::ios::binary) << garbage;

  auto history = make();
  EXPECT_GT(history.add(entry(DictationOutcome::pasted, "still recorded")), 0);
  ASSERT_THAT(notices, SizeIs(1));
  EXPECT_THAT(notices[0], HasSubstr("set-aside"));
  const auto aside = set_aside();
  ASSERT_THAT(aside, SizeIs(1));
  std::ifstream kept(aside[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), garbage);
  EXPECT_THAT(history.recent(5), SizeIs(1));
  EXPECT_THAT(notices, SizeIs(1));
}

TEST_F(HistoryFile, AFileLockedByAnotherConnectionIsSetAsideRatherThanWaitedFor) {
  {
    auto history = make();
    ASSERT_GT(history.add(entry(DictationOutcome::pasted, "before the lock")), 0);
  }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto history = make();
  EXPECT_GT(history.add(entry(DictationOutcome::pasted, "during the lock")), 0);
  EXPECT_THAT(notices, SizeIs(1));
  EXPECT_THAT(set_aside(), SizeIs(1));
  const auto recent = history.recent(5);
  ASSERT_THAT(recent, SizeIs(1));
  EXPECT_EQ(recent[0].final_text, "during the lock");

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

}  // namespace
}  // namespace tovira
