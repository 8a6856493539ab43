// The history's SQLite file: what goes in comes out, a damaged file is set aside, and a file that
// cannot be written for now (locked, full, read-only) keeps the entries in memory until it can.
#include "history/sqlite_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "log_capture.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Gives each test a folder of its own, named after the process id and the test, so tests running
// side by side do not share a database. The history's own folder is left unmade: a test that
// plants a file there first has to create it.
class HistoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("tovira-history-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a run that ended without TearDown could have left entries
    // that would be read as this test's own.
    fs::remove_all(dir);
    file = dir / "Tovira" / "history.sqlite3";
  }
  void TearDown() override { fs::remove_all(dir); }

  SqliteHistory make(SqliteHistoryOptions options = {}) {
    // The returned object is built directly in the caller's variable, so the history needs no copy
    // or move. The callback holds the fixture's address: a history made here must not outlive the
    // fixture.
    return SqliteHistory(
        file, [this](const std::string& message) { notices.push_back(message); }, options);
  }
  // Files beside the database that were set aside.
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> found;
    // The iterator throws when the folder does not exist, so this is called once a history or the
    // test has created it.
    for (const auto& item : fs::directory_iterator(file.parent_path())) {
      const std::string name = item.path().filename().string();
      // SQLite's companion files carry the database's name plus -wal or -shm. Skipping them makes
      // one database set aside count as one file.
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
  // Both this number and the 2.5 below have exact binary forms, so a round trip through a REAL
  // column can be compared with EXPECT_EQ instead of a tolerance.
  e.started_at = 1'700'000'000.25;
  e.duration = 2.5;
  e.application = "Kate";
  e.language = "pl";
  // An empty text still gives "raw " here, which lets the round-trip test tell the raw text from
  // the final one in a failed entry.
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
    // The block closes this history before the next one opens, so what is read below must have
    // come from the file.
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
  // Added as pasted, failed, clipboard, nothing_heard, so the newest three come back as
  // nothing_heard, "third" and the failed one. All four share one start time, so that time alone
  // cannot give this order.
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
  // A limit above the number of entries returns all four, with the oldest at the back. Its text
  // has letters of more than one byte in UTF-8.
  EXPECT_EQ(history.recent(10).back().final_text, "first \u017C\u00F3\u0142w");

  ASSERT_TRUE(history.last_retryable());
  EXPECT_EQ(history.last_retryable()->id, failed_id);
  EXPECT_THAT(history.audio_to_keep().needed, ElementsAre("/rec/a.wav"));
  EXPECT_THAT(history.audio_to_keep().named, ElementsAre("/rec/a.wav"));

  // A retry that succeeded: nothing left to retry, its audio no longer kept.
  HistoryEntry retried = failed;
  // The audio path and the reason stay as they were. Having either is therefore not enough to make
  // an entry retryable or its audio needed.
  retried.outcome = DictationOutcome::pasted;
  retried.final_text = "now typed";
  EXPECT_TRUE(history.update(retried));
  EXPECT_FALSE(history.last_retryable());
  EXPECT_THAT(history.audio_to_keep().needed, ::testing::IsEmpty());

  EXPECT_TRUE(history.remove(failed_id));
  // The row is already gone, so the second removal reports false. That is an ordinary answer and
  // raises no notice.
  EXPECT_FALSE(history.remove(failed_id));
  EXPECT_THAT(history.recent(10), SizeIs(3));
  EXPECT_THAT(notices, ::testing::IsEmpty());
}

// The mode and the engine of a dictation are kept; a file written before either existed gains
// the columns it lacks, and its entries read back with none.
TEST_F(HistoryFile, ModeAndEngineAreKeptAndAnOlderFileGainsTheirColumns) {
  // Ten columns. An INSERT without column names must give one value for each, so the first
  // layout's row has ten values and the second, after its ALTER TABLE, has eleven.
  const char* const BEFORE_MODES =
      "CREATE TABLE dictations (id INTEGER PRIMARY KEY, started_at REAL NOT NULL, duration REAL "
      "NOT NULL, application TEXT NOT NULL, language TEXT NOT NULL, raw_text TEXT NOT NULL, "
      "final_text TEXT NOT NULL, audio_path TEXT NOT NULL, outcome TEXT NOT NULL, reason TEXT NOT "
      "NULL);";
  const struct {
    const char* layout;
    std::string schema_and_row;
  } olds[] = {
      {"before modes", std::string(BEFORE_MODES) +
                           "INSERT INTO dictations VALUES (1, 1.0, 1.0, 'Kate', 'en', 'a', 'A', "
                           "'', 'pasted', '')"},
      {"before engines", std::string(BEFORE_MODES) +
                             "ALTER TABLE dictations ADD COLUMN mode TEXT NOT NULL DEFAULT '';"
                             "INSERT INTO dictations VALUES (1, 1.0, 1.0, 'Kate', 'en', 'a', 'A', "
                             "'', 'pasted', '', '')"},
  };
  for (const auto& old_file : olds) {
    // SetUp runs once for the whole test, not once per layout. Without this the second CREATE
    // TABLE would fail on the table the first layout left.
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    {
      // The old file is written through SQLite itself, so nothing in the history's code can add
      // the newer columns early.
      sqlite3* old = nullptr;
      ASSERT_EQ(sqlite3_open(file.c_str(), &old), SQLITE_OK);
      // One call runs every statement in the string, split at the semicolons.
      ASSERT_EQ(sqlite3_exec(old, old_file.schema_and_row.c_str(), nullptr, nullptr, nullptr),
                SQLITE_OK)
          << old_file.layout;
      sqlite3_close(old);
    }
    // Lives for one pass of the loop, so it is closed before the next pass deletes its folder.
    auto history = make();
    HistoryEntry chat = entry(DictationOutcome::pasted, "hi");
    chat.mode = "Chat";
    chat.engine = "local openai/whisper-base";
    const auto id = history.add(chat);
    ASSERT_GT(id, 0) << old_file.layout;
    auto recent = history.recent(5);
    ASSERT_THAT(recent, SizeIs(2)) << old_file.layout;
    EXPECT_EQ(recent[0].mode, "Chat") << old_file.layout;
    EXPECT_EQ(recent[0].engine, "local openai/whisper-base") << old_file.layout;
    // The old row has no value for the added columns and reads back as empty strings, while its
    // text below is untouched.
    EXPECT_EQ(recent[1].mode, "") << old_file.layout;
    EXPECT_EQ(recent[1].engine, "") << old_file.layout;
    EXPECT_EQ(recent[1].final_text, "A") << old_file.layout;
    // Inserting and updating are separate paths to the file. This checks that an update writes the
    // two newer columns as well.
    recent[0].mode = "Mail";
    recent[0].engine = "service whisper-1";
    EXPECT_TRUE(history.update(recent[0])) << old_file.layout;
    EXPECT_EQ(history.recent(1).at(0).mode, "Mail") << old_file.layout;
    EXPECT_EQ(history.recent(1).at(0).engine, "service whisper-1") << old_file.layout;
    EXPECT_THAT(notices, ::testing::IsEmpty()) << old_file.layout;
  }
}

TEST_F(HistoryFile, IsPrivateToItsOwner) {
  auto history = make();
  ASSERT_GT(history.add(entry(DictationOutcome::pasted, "secret")), 0);
  // With write-ahead logging the text just added can sit in the -wal file, so that file must be as
  // private as the database. The history has to stay open here, because SQLite normally deletes
  // the -wal file when the last connection closes.
  for (const char* suffix : {"", "-wal"}) {
    fs::path path = file;
    // Appends to the file name itself; the / operator would look for a file inside a folder.
    path += suffix;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file-type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
}

TEST_F(HistoryFile, ADamagedFileIsSetAsideAndAFreshOneStarted) {
  fs::create_directories(file.parent_path());
  // No SQLite header at the front, so this is not recognised as a database at all. The later
  // corruption test keeps the header and damages what follows.
  const std::string garbage(8192, 'x');
  // The unnamed stream is closed at the end of this statement, so the bytes are in the file before
  // the history opens it.
  std::ofstream(file, std::ios::binary) << garbage;

  auto history = make();
  EXPECT_GT(history.add(entry(DictationOutcome::pasted, "still recorded")), 0);
  ASSERT_THAT(notices, SizeIs(1));
  EXPECT_THAT(notices[0], HasSubstr("set-aside"));
  const auto aside = set_aside();
  ASSERT_THAT(aside, SizeIs(1));
  std::ifstream kept(aside[0], std::ios::binary);
  // Setting aside must keep the content byte for byte, so that whatever can be saved from it still
  // can be.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), garbage);
  EXPECT_THAT(history.recent(5), SizeIs(1));
  // Reading from the fresh file adds no second notice.
  EXPECT_THAT(notices, SizeIs(1));
}

// Another connection holding the file in an exclusive transaction, as `sqlite3` with BEGIN
// EXCLUSIVE does.
class Lock {
 public:
  // Uses EXPECT because a fatal ASSERT returns from its function, which a constructor does not
  // allow. The folder must exist by now; the tests make sure of it by adding an entry first.
  explicit Lock(const fs::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    // With write-ahead logging an exclusive transaction stops other writers but not readers, which
    // is why the entries already in the file can still be listed during the lock.
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Also ends the lock when a failed ASSERT leaves the test early.
  ~Lock() { release(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    // Makes a second release do nothing, since the destructor calls it again after an explicit
    // one.
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::string> final_texts(const std::vector<HistoryEntry>& entries) {
  std::vector<std::string> texts;
  for (const auto& e : entries)
    texts.push_back(e.final_text);
  return texts;
}

TEST_F(HistoryFile, ALockByAnotherConnectionKeepsEntriesInMemoryUntilItEnds) {
  LogCapture log;
  SqliteHistoryOptions options;
  options.retry_period = std::chrono::hours(1);  // written by the next call here
  auto history = make(options);
  ASSERT_GT(history.add(entry(DictationOutcome::pasted, "before the lock")), 0);
  // Declared after the history and so destroyed before it: if the test ends early, the history
  // closes with the file already free.
  Lock lock(file);

  // A failed dictation during the lock, then its retry failing again.
  HistoryEntry failed = entry(DictationOutcome::failed, "", "/rec/during.wav");
  failed.id = history.add(failed);
  ASSERT_LT(failed.id, 0) << "waits in memory";
  failed.reason = "status 503: try again";
  // The negative id finds the entry in memory and changes it there. The count below stays at 1, so
  // the update did not queue a second entry.
  EXPECT_TRUE(history.update(failed));
  EXPECT_EQ(history.waiting(), 1U);
  EXPECT_THAT(set_aside(), IsEmpty());
  EXPECT_THAT(notices, IsEmpty()) << "a lock passes by itself";
  // Both the add and the update met the lock, yet the log has one line: the change of state is
  // logged, not each attempt.
  EXPECT_THAT(log.containing("cannot be written"), SizeIs(1));

  // Reads show it as if written; retention keeps its audio.
  EXPECT_THAT(final_texts(history.recent(5)), ElementsAre("", "before the lock"));
  ASSERT_TRUE(history.last_retryable());
  EXPECT_EQ(history.last_retryable()->reason, "status 503: try again");
  const AudioToKeep keep = history.audio_to_keep();
  EXPECT_TRUE(keep.complete);
  EXPECT_THAT(keep.needed, ElementsAre("/rec/during.wav"));

  lock.release();
  // This call writes what waited, as the background retry is an hour away. It therefore has to
  // come before the check that nothing waits.
  EXPECT_THAT(history.recent(5), SizeIs(2));
  EXPECT_EQ(history.waiting(), 0U);
  EXPECT_THAT(log.containing("can be written again"), SizeIs(1));
  // The id it was given while waiting still reaches it.
  failed.outcome = DictationOutcome::pasted;
  failed.final_text = "sent at last";
  EXPECT_TRUE(history.update(failed));

  // A second connection sees what is in the file and nothing of the first one's memory. Two
  // entries, not three, show that the late update changed the row instead of adding one.
  SqliteHistory reopened(file);
  EXPECT_THAT(final_texts(reopened.recent(5)), ElementsAre("sent at last", "before the lock"));
  EXPECT_FALSE(reopened.last_retryable());
  EXPECT_THAT(set_aside(), IsEmpty());
}

TEST_F(HistoryFile, WaitingEntriesAreWrittenOnceTheLockEndsWithoutAnotherCall) {
  SqliteHistoryOptions options;
  // Short enough for the periodic retry to do the writing within the test.
  options.retry_period = std::chrono::milliseconds(20);
  auto history = make(options);
  ASSERT_GT(history.add(entry(DictationOutcome::pasted, "first")), 0);
  {
    Lock lock(file);
    EXPECT_LT(history.add(entry(DictationOutcome::failed, "", "/rec/b.wav")), 0);
  }
  // Up to 500 waits of 10 ms, about five seconds against a retry every 20 ms. The loop ends as
  // soon as nothing waits, and a retry that does not work fails the check below instead of
  // hanging.
  for (int i = 0; i < 500 && history.waiting() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(history.waiting(), 0U);
  SqliteHistory other(file);
  EXPECT_THAT(other.recent(5), SizeIs(2));
}

TEST_F(HistoryFile, FinishingWritesWhatWaitsOnceTheFileAnswers) {
  SqliteHistoryOptions options;
  // Rules out the periodic retry, so what reaches the file below was written by finish_writing.
  options.retry_period = std::chrono::hours(1);
  auto history = make(options);
  ASSERT_GT(history.add(entry(DictationOutcome::pasted, "first")), 0);
  {
    Lock lock(file);
    EXPECT_LT(history.add(entry(DictationOutcome::failed, "", "/rec/c.wav")), 0);
  }
  history.finish_writing();  // a process that ends without destructors calls it
  // The first history is still alive here, so its destructor cannot be what wrote the entry.
  SqliteHistory other(file);
  EXPECT_THAT(other.recent(5), SizeIs(2));
}

TEST_F(HistoryFile, AtMostMaxWaitingChangesWaitAndWhatIsLeftAtExitIsLogged) {
  LogCapture log;
  SqliteHistoryOptions options;
  options.max_waiting = 3;
  options.retry_period = std::chrono::hours(1);
  {
    // Members of a block are destroyed in reverse order, so the lock is still held while the
    // history shuts down. It starts empty because the file must exist before it can be locked.
    std::optional<Lock> lock;  // outlives the history
    auto history = make(options);
    ASSERT_GT(history.add(entry(DictationOutcome::pasted, "before")), 0);
    lock.emplace(file);
    for (int i = 1; i <= 5; ++i)
      history.add(entry(DictationOutcome::pasted, std::to_string(i)));
    // Five additions against a limit of three: the fourth pushes out "1" and the fifth "2",
    // leaving "3", "4" and "5". That gives the two log lines checked below.
    EXPECT_EQ(history.waiting(), 3U);
    ASSERT_THAT(log.containing("dropped the oldest"), SizeIs(2));
    EXPECT_THAT(log.containing("dropped the oldest")[0], HasSubstr("text: 1"));
    // The list joins the three waiting entries, newest first, with the one already in the file.
    EXPECT_THAT(final_texts(history.recent(10)), ElementsAre("5", "4", "3", "before"));
    // Still locked at exit: each waiting entry is in the log rather than nowhere.
  }
  // Checked after the block, because the lines are written while the history is destroyed. They go
  // from oldest to newest, so index 2 is "5".
  ASSERT_THAT(log.containing("Lost at exit"), SizeIs(3));
  EXPECT_THAT(log.containing("Lost at exit")[2], HasSubstr("text: 5"));
  EXPECT_THAT(notices, IsEmpty());
}

TEST_F(HistoryFile, ACorruptFileIsSetAsideOnceAndAFreshOneStarted) {
  {
    auto history = make();
    // Each entry holds 200 characters of final text and 204 of raw text. Fifty of them take over
    // 20,000 bytes, so the table reaches well past the range damaged below.
    for (int i = 0; i < 50; ++i)
      ASSERT_GT(history.add(entry(DictationOutcome::pasted, std::string(200, 'a'))), 0);
  }
  // Pages left in a -wal file would be read in place of the damaged ones, and the test would then
  // prove nothing.
  ASSERT_FALSE(fs::exists(fs::path(file.string() + "-wal")) &&
               fs::file_size(fs::path(file.string() + "-wal")) > 0)
      << "everything is in the main file";
  {
    // The table's pages, not the header: SQLite reads the file and finds it malformed.
    std::fstream damage(file, std::ios::in | std::ios::out | std::ios::binary);
    // Leaves the first 4096 bytes alone and overwrites the next 8192, up to offset 12288. Opening
    // for both reading and writing keeps the rest of the file from being truncated.
    damage.seekp(4096);
    const std::string garbage(8192, '\xA5');
    damage.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  auto history = make();
  EXPECT_GT(history.add(entry(DictationOutcome::pasted, "after")), 0);
  ASSERT_THAT(notices, SizeIs(1));
  EXPECT_THAT(notices[0], HasSubstr("malformed"));
  EXPECT_THAT(set_aside(), SizeIs(1));
  // The fifty old entries are not carried over; the fresh file starts with this one.
  EXPECT_THAT(final_texts(history.recent(5)), ElementsAre("after"));
  EXPECT_THAT(notices, SizeIs(1));
}

TEST_F(HistoryFile, AudioAFileSetAsideStillNeedsIsKept) {
  {
    // As an earlier version left it: a whole history moved aside.
    SqliteHistory earlier(fs::path(file.string() + ".set-aside-20261201-101010"));
    // Written by the history itself, so the file set aside is a real database with one failure and
    // one success in it.
    earlier.add(entry(DictationOutcome::failed, "", "/rec/old-failure.wav"));
    earlier.add(entry(DictationOutcome::pasted, "typed", "/rec/old-success.wav"));
  }
  fs::create_directories(file.parent_path());
  // A second file set aside that is no database. It must not make the answer incomplete, nor raise
  // a notice.
  std::ofstream(file.string() + ".set-aside-20261202-101010") << std::string(4096, '#');
  auto history = make();
  history.add(entry(DictationOutcome::recovered, "", "/rec/now.wav"));
  const AudioToKeep keep = history.audio_to_keep();
  EXPECT_TRUE(keep.complete);
  // The old failure and the recovered entry can still be retried, so their audio is needed; the
  // old success is merely named. The order across files is left open.
  EXPECT_THAT(keep.needed, ::testing::UnorderedElementsAre("/rec/old-failure.wav", "/rec/now.wav"));
  EXPECT_THAT(keep.named, Contains("/rec/old-success.wav"));
  EXPECT_THAT(notices, IsEmpty());
}

// A small file system of its own, which the test can fill or make read-only (needs the right to
// mount, as root has).
class HistoryOnASmallDisk : public HistoryFile {
 protected:
  void SetUp() override {
    HistoryFile::SetUp();
    disk = dir / "disk";
    fs::create_directories(disk);
    // Skipping returns from SetUp but TearDown still runs, so `mounted` records whether there is
    // something to unmount.
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted = true;
    // From here on make() and set_aside() work on the small disk, as both go by this path.
    file = disk / "Tovira" / "history.sqlite3";
  }
  void TearDown() override {
    // Has to come before the folder is removed, since a mount point cannot be deleted. The lazy
    // unmount succeeds even while a file on it is still open.
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
    HistoryFile::TearDown();
  }
  void fill() {
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    // The stream turns false at the first write that finds no room, which ends the loop with the
    // disk full.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  void free_space() { fs::remove(disk / "filler"); }
  // The history's folder seen through a read-only bind mount, as a file root may not write.
  void read_only(bool on) {
    const fs::path folder = file.parent_path();
    if (on) {
      // Two calls are needed: Linux ignores the read-only flag when a bind mount is first made and
      // honours it on the remount. Permission bits would not do, because root passes them by.
      ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
      ASSERT_EQ(
          ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    } else {
      // Takes off the top mount, and the writable folder beneath shows again. The history may
      // still have files open there, hence the lazy form.
      ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0);
    }
  }
  [[nodiscard]] std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(disk))
      if (item.is_regular_file() && item.path().filename() != "filler")
        names.push_back(item.path().filename().string() + " " + std::to_string(item.file_size()));
    return names;
  }

  fs::path disk;
  bool mounted = false;
};

TEST_F(HistoryOnASmallDisk, AFullOrReadOnlyDiskKeepsEntriesInMemoryWithOneNotice) {
  enum class Fault { Full, FullBeforeTheFirstEntry, ReadOnly };
  for (const Fault fault : {Fault::Full, Fault::FullBeforeTheFirstEntry, Fault::ReadOnly}) {
    SCOPED_TRACE(static_cast<int>(fault));
    // Each fault starts from an empty folder. The pass before has lifted its fault and closed its
    // histories by now, so the folder can be removed.
    fs::remove_all(disk / "Tovira");
    notices.clear();
    // The fault comes after this entry, so two of the cases meet an existing database and the
    // other has to create one on a full disk.
    if (fault != Fault::FullBeforeTheFirstEntry)
      ASSERT_GT(make().add(entry(DictationOutcome::pasted, "before")), 0);
    else
      fs::create_directories(file.parent_path());
    if (fault == Fault::ReadOnly)
      read_only(true);
    else
      fill();
    SqliteHistoryOptions options;
    options.retry_period = std::chrono::hours(1);
    auto history = make(options);

    for (int i = 0; i < 3; ++i)
      EXPECT_LT(history.add(entry(DictationOutcome::failed, std::to_string(i), "/rec/x.wav")), 0);
    EXPECT_EQ(history.waiting(), 3U);
    // Three failed writes, one notice. Unlike a lock, this state may need the user to act, so it
    // is told at once but not repeated.
    EXPECT_THAT(notices, SizeIs(1));
    if (!notices.empty()) {
      EXPECT_THAT(notices[0], HasSubstr("kept in memory"));
    }
    EXPECT_THAT(set_aside(), IsEmpty());
    // The three entries name the same recording, and each counts: the list is not reduced to
    // distinct paths.
    EXPECT_THAT(history.audio_to_keep().needed, SizeIs(3));
    if (fault == Fault::FullBeforeTheFirstEntry) {
      EXPECT_THAT(files(), IsEmpty()) << "no empty file left";
    }

    if (fault == Fault::ReadOnly)
      read_only(false);
    else
      free_space();
    // The three that waited, plus "before" where the file had it. This call also writes them, as
    // the retry is an hour away.
    EXPECT_THAT(history.recent(10), SizeIs(fault == Fault::FullBeforeTheFirstEntry ? 3 : 4));
    EXPECT_EQ(history.waiting(), 0U);
    EXPECT_THAT(notices, SizeIs(1));
    SqliteHistory reopened(file);
    EXPECT_THAT(final_texts(reopened.recent(2)), ElementsAre("2", "1"));
  }
}

}  // namespace
}  // namespace tovira
