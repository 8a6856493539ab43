// The history under the built program: nothing a dictation said is lost, whatever becomes of the
// service, the history file or the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "rig_support.h"
#include "scene.h"
#include "wav_reader.h"

namespace tovira::faults {
namespace {

using ::testing::StartsWith;

struct Kept {
  std::string outcome;
  std::string reason;
  std::string final_text;
  std::string audio_path;
};

// The history's entries, newest first, read through a connection of the test's own.
std::vector<Kept> history_of(const fs::path& file) {
  std::vector<Kept> entries;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT outcome, reason, final_text, audio_path FROM dictations"
                           " ORDER BY id DESC",
                           -1, &select, nullptr) == SQLITE_OK) {
      auto column = [select](int i) {
        const auto* text = sqlite3_column_text(select, i);
        return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
      };
      while (sqlite3_step(select) == SQLITE_ROW)
        entries.push_back({column(0), column(1), column(2), column(3)});
    }
    sqlite3_finalize(select);
  }
  sqlite3_close(db);
  return entries;
}

// Seconds of a recording file louder than the silence gate (the rig's microphone is otherwise
// digital silence).
double loud_seconds(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const WavBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto wav = testing::parse_wav(bytes);
  if (wav.sample_rate == 0) return 0.0;
  // In 10 ms blocks: a sine crosses zero, a block of it never stays quiet.
  const std::size_t block = wav.sample_rate / 100;
  std::size_t loud = 0;
  for (std::size_t at = 0; at + block <= wav.samples.size(); at += block) {
    int peak = 0;
    for (std::size_t i = at; i < at + block; ++i)
      peak = std::max(peak, std::abs(int(wav.samples[i])));
    loud += peak > 1000 ? 1 : 0;
  }
  return double(loud) / 100.0;
}

// Chooses the entry `from_bottom` places above the end of the status item's menu ("Quit" is 1)
// with the keyboard; disabled lines and separators are skipped by the menu itself.
bool choose_from_menu(const Tovira& tovira, int from_bottom) {
  const std::string tray = tovira.tray_window(5.0);
  if (tray.empty()) return false;
  run({"xdotool", "mousemove", "--window", tray, "5", "5", "click", "3"});
  const bool shown = wait_until(
      [&] {
        const auto found = run({"xdotool", "search", "--onlyvisible", "--classname", "^tovira$"});
        return lines_of(found.standard_output).size() > 1;
      },
      5.0);
  if (!shown) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> keys = {"xdotool", "key", "--delay", "60"};
  for (int i = 0; i < from_bottom; ++i)
    keys.emplace_back("Up");
  keys.emplace_back("Return");
  return run(keys).succeeded();
}

// From the bottom: Quit, About, Test Recording, Show Stats, then this.
constexpr int RETRY_LAST_FAILED_FROM_BOTTOM = 5;

TEST(HistoryFaults, AFailureWhileTheServiceIsDownIsKeptAndRetriedOnceItIsBack) {
  require_rig({{"xdotool", "version"}, {"sox", "--version"}});
  Scene setup("retry", /*refine=*/false);
  Tovira& tovira = *setup.tovira;
  const std::string text_before = setup.window->text();
  setup.service.take_down();

  std::size_t states_before = tovira.states().size();
  ASSERT_TRUE(hold_hotkey(tovira)) << tovira.log();
  ASSERT_TRUE(tovira.wait_for_states(states_before, {RECORDING, PROCESSING, ERROR, IDLE}));
  std::vector<Kept> kept;
  ASSERT_TRUE(wait_until([&] {
    kept = history_of(setup.history_file());
    return !kept.empty();
  })) << tovira.log();
  EXPECT_EQ(kept[0].outcome, "failed");
  EXPECT_THAT(kept[0].reason, StartsWith("Can't reach http://127.0.0.1:"));
  ASSERT_FALSE(kept[0].audio_path.empty());
  EXPECT_TRUE(fs::exists(kept[0].audio_path));
  EXPECT_EQ(fs::path(kept[0].audio_path).parent_path(), setup.recordings_dir());
  EXPECT_TRUE(wait_until([&] { return loud_seconds(kept[0].audio_path) > 0.2; }))
      << "the kept recording holds no tone";
  EXPECT_EQ(setup.window->settled_text(), text_before);

  setup.service.bring_up();
  setup.service.set_transcript("Sent again.");
  setup.window->activate();
  states_before = tovira.states().size();
  ASSERT_TRUE(choose_from_menu(tovira, RETRY_LAST_FAILED_FROM_BOTTOM));
  EXPECT_TRUE(tovira.wait_for_states(states_before, {PROCESSING, IDLE}));
  EXPECT_TRUE(setup.window->shows(text_before + "Sent again."))
      << "window shows: " << setup.window->text() << "\nlog:\n"
      << tovira.log();
  kept = history_of(setup.history_file());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].outcome, "pasted");
  EXPECT_EQ(kept[0].final_text, "Sent again.");
  EXPECT_EQ(setup.service.transcriptions(), 1);
  setup.quit_cleanly();
}

// Another sqlite3 holding the history in BEGIN EXCLUSIVE while a dictation fails and the next
// one succeeds (whose retention keeps no recordings): nothing is set aside, the failed recording
// stays, both entries reach the file once the lock ends, and the failure can still be retried.
TEST(HistoryFaults, AHistoryLockedByAnotherConnectionLosesNeitherEntriesNorTheFailedRecording) {
  require_rig({{"xdotool", "version"}, {"sox", "--version"}});
  Scene setup("locked-history", /*refine=*/false, {}, {"KEEP_RECORDINGS=0"});
  Tovira& tovira = *setup.tovira;
  setup.service.set_transcript("Before the lock.");
  ASSERT_TRUE(dictate_successfully(tovira, *setup.window, "Before the lock."));
  ASSERT_TRUE(wait_until([&] { return history_of(setup.history_file()).size() == 1; }));

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(setup.history_file().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  setup.service.take_down();
  std::size_t states_before = tovira.states().size();
  ASSERT_TRUE(hold_hotkey(tovira)) << tovira.log();
  ASSERT_TRUE(tovira.wait_for_states(states_before, {RECORDING, PROCESSING, ERROR, IDLE}));
  setup.service.bring_up();
  setup.service.set_transcript("During the lock.");
  ASSERT_TRUE(dictate_successfully(tovira, *setup.window, "During the lock."));
  // As it stands after that dictation (a space may have parted it from the one before).
  const std::string text_before = setup.window->text();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the retention pass
  EXPECT_EQ(history_of(setup.history_file()).size(), 1u) << "written while locked?";
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  std::vector<Kept> kept;
  EXPECT_TRUE(wait_until([&] {
    kept = history_of(setup.history_file());
    return kept.size() == 3;
  })) << tovira.log();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[1].outcome, "failed");
  EXPECT_TRUE(fs::exists(kept[1].audio_path)) << "the failed dictation's recording went";
  for (const auto& item : fs::directory_iterator(setup.history_file().parent_path()))
    EXPECT_EQ(item.path().filename().string().find(".set-aside-"), std::string::npos)
        << item.path();
  for (const auto& [title, message] : setup.notifications->received())
    EXPECT_EQ(message.find("History file"), std::string::npos) << message;

  setup.service.set_transcript("Sent again.");
  setup.window->activate();
  states_before = tovira.states().size();
  ASSERT_TRUE(choose_from_menu(tovira, RETRY_LAST_FAILED_FROM_BOTTOM));
  EXPECT_TRUE(tovira.wait_for_states(states_before, {PROCESSING, IDLE}));
  // Typed where it was dictated, right after a finished sentence: a space parts them.
  EXPECT_TRUE(setup.window->shows(text_before + " Sent again."))
      << "window shows: " << setup.window->text() << "\nlog:\n"
      << tovira.log();
  EXPECT_TRUE(wait_until([&] { return history_of(setup.history_file())[1].outcome == "pasted"; }));

  // Still locked when it quits: the process ends without destructors, yet what waits is logged.
  ASSERT_EQ(sqlite3_open(setup.history_file().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  setup.service.take_down();
  states_before = tovira.states().size();
  ASSERT_TRUE(hold_hotkey(tovira)) << tovira.log();
  ASSERT_TRUE(tovira.wait_for_states(states_before, {RECORDING, PROCESSING, ERROR, IDLE}));
  setup.quit_cleanly();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_NE(tovira.log().find("[History] Lost at exit"), std::string::npos) << tovira.log();
}

TEST(HistoryFaults, ASilentHoldSendsNothingAndSaysSo) {
  require_rig();
  // The program's own sounds would reach the virtual microphone: they go nowhere here.
  Scene setup("silent", /*refine=*/false, {}, {"PULSE_SINK=tovira-no-such-sink"});
  Tovira& tovira = *setup.tovira;
  const std::size_t states_before = tovira.states().size();
  ASSERT_TRUE(hold_hotkey(tovira, 0.8, 6.0, /*silent=*/true)) << tovira.log();
  ASSERT_TRUE(tovira.wait_for_states(states_before, {RECORDING, PROCESSING, ERROR, IDLE}));
  EXPECT_EQ(setup.service.transcriptions(), 0);
  const auto notes = setup.notifications->received();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().second, "Nothing heard \u2014 check the microphone");
  const auto kept = history_of(setup.history_file());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].outcome, "nothing_heard");
  EXPECT_EQ(kept[0].audio_path, "");
  setup.quit_cleanly();
}

TEST(HistoryFaults, ADamagedHistoryIsSetAsideAndDictationGoesOn) {
  require_rig({{"xdotool", "version"}, {"sox", "--version"}});
  const std::string garbage(4096, '#');
  Scene setup("damaged-history", /*refine=*/false, [&](const fs::path& dir) {
    fs::create_directories(dir / "data" / "Tovira");
    std::ofstream(dir / "data" / "Tovira" / "history.sqlite3") << garbage;
  });
  setup.service.set_transcript("Still typed.");
  EXPECT_TRUE(dictate_successfully(*setup.tovira, *setup.window, "Still typed."));
  std::vector<Kept> kept;
  EXPECT_TRUE(wait_until([&] {
    kept = history_of(setup.history_file());
    return !kept.empty();
  }));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].outcome, "pasted");
  int aside = 0;
  for (const auto& item : fs::directory_iterator(setup.history_file().parent_path())) {
    const std::string name = item.path().filename().string();
    const bool companion = name.ends_with("-wal") || name.ends_with("-shm");
    if (name.starts_with("history.sqlite3.set-aside-") && !companion) {
      ++aside;
      EXPECT_EQ(read_file(item.path()), garbage);
    }
  }
  EXPECT_EQ(aside, 1);
  bool said = false;
  for (const auto& [title, message] : setup.notifications->received())
    said = said || message.find("set-aside") != std::string::npos;
  EXPECT_TRUE(said) << "no notification named the set-aside file";
  setup.quit_cleanly();
}

TEST(HistoryFaults, ARecordingCutByAKillIsRecoveredAtTheNextStart) {
  require_rig({{"xdotool", "version"}, {"sox", "--version"}, {"paplay", "--version"}});
  Scene setup("killed", /*refine=*/false);
  Tovira& first = *setup.tovira;
  const std::size_t states_before = first.states().size();
  ASSERT_TRUE(press_hotkey());
  ASSERT_TRUE(wait_until([&] {
    const auto states = first.states();
    return states.size() > states_before && states[states_before] == RECORDING;
  }));
  wait_for_capture(first, states_before, 20.0);
  // The tone is played out before the kill: all but the writer's last moments must be on disk.
  constexpr double SPOKEN = 1.5;
  const bool played = play_tone(SPOKEN);
  first.kill_now();
  release_hotkey();
  ASSERT_TRUE(played);
  ASSERT_TRUE(first.finished(10.0));

  setup.start(/*refine=*/false);
  std::vector<Kept> kept;
  ASSERT_TRUE(wait_until([&] {
    kept = history_of(setup.history_file());
    return !kept.empty();
  })) << setup.tovira->log();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].outcome, "recovered");
  ASSERT_TRUE(fs::exists(kept[0].audio_path));
  EXPECT_GE(loud_seconds(kept[0].audio_path), SPOKEN - 0.2);
  EXPECT_TRUE(wait_until([&] {
    int said = 0;
    for (const auto& [title, message] : setup.notifications->received())
      said += message.find("Recovered a recording") == 0 ? 1 : 0;
    return said == 1;
  }));
  setup.quit_cleanly();
}

}  // namespace
}  // namespace tovira::faults
