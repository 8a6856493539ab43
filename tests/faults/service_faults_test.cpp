// The speech services failing under the built program: what the user is shown, and that the
// hotkey gives a working dictation again afterwards. One program serves every row of a table;
// the fake service is reprogrammed between rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "fake_openai.h"
#include "rig_support.h"
#include "wav_reader.h"

namespace tovira::faults {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tovira::testing::FakeOpenAIServer;
using tovira::testing::FakeResponse;
using tovira::testing::RecordedRequest;

const std::string TITLE = "Voice to Text";

bool is_transcription(const RecordedRequest& request) {
  return request.path.find("/audio/transcriptions") != std::string::npos;
}

// A fake service whose next answers can be replaced between rows, and which can be taken down and
// brought back on the same port.
class Service {
 public:
  Service() { bring_up(); }

  [[nodiscard]] std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
  }
  void take_down() { server_.reset(); }
  void bring_up() {
    server_ = std::make_unique<FakeOpenAIServer>(port_);
    port_ = server_->port();
    server_->set_responder([this](const RecordedRequest& request) { return answer(request); });
  }

  void set_transcript(const std::string& transcript) {
    const std::lock_guard lock(mutex_);
    transcript_ = transcript;
  }
  // The answer to the next transcription (or chat) request only.
  void fail_next_transcription(FakeResponse response) {
    const std::lock_guard lock(mutex_);
    transcription_fault_ = std::move(response);
  }
  void fail_next_chat(FakeResponse response) {
    const std::lock_guard lock(mutex_);
    chat_fault_ = std::move(response);
  }
  void delay_transcriptions(double seconds) {
    const std::lock_guard lock(mutex_);
    delay_ = seconds;
  }
  [[nodiscard]] int transcriptions() const {
    int count = 0;
    for (const auto& request : server_->requests())
      count += is_transcription(request) ? 1 : 0;
    return count;
  }

 private:
  FakeResponse answer(const RecordedRequest& request) {
    const std::lock_guard lock(mutex_);
    if (is_transcription(request)) {
      if (transcription_fault_) return std::exchange(transcription_fault_, std::nullopt).value();
      auto response = FakeResponse::transcription(transcript_);
      response.delay_before_answer = delay_;
      return response;
    }
    if (chat_fault_) return std::exchange(chat_fault_, std::nullopt).value();
    return FakeResponse::completion(testing::transcript_in_refine_request(request).value_or(""));
  }

  int port_ = 0;
  std::unique_ptr<FakeOpenAIServer> server_;
  std::mutex mutex_;
  std::string transcript_ = "hello";
  std::optional<FakeResponse> transcription_fault_;
  std::optional<FakeResponse> chat_fault_;
  double delay_ = 0.0;
};

FakeResponse closed_mid_body() {
  auto response = FakeResponse::json(200, R"({"text":"this answer never completes"})");
  response.close_after_bytes = 10;
  return response;
}

struct Scene {
  fs::path dir;
  std::vector<std::string> extra_environment;
  Service service;
  std::unique_ptr<NotificationServer> notifications;
  std::unique_ptr<TextWindow> window;
  std::unique_ptr<Tovira> tovira;

  explicit Scene(const std::string& name, bool refine,
                 const std::function<void(const fs::path&)>& before_start = {},
                 std::vector<std::string> environment = {})
      : dir(scratch_dir(name)), extra_environment(std::move(environment)) {
    notifications = std::make_unique<NotificationServer>();
    if (const auto failure = notifications->start()) ADD_FAILURE() << *failure;
    window = std::make_unique<TextWindow>(dir);
    if (window->failure()) ADD_FAILURE() << *window->failure();
    if (before_start) before_start(dir);
    start(refine);
  }

  // The history and the recordings live in the scene's folder.
  [[nodiscard]] fs::path history_file() const {
    return dir / "data" / "Tovira" / "history.sqlite3";
  }
  [[nodiscard]] fs::path recordings_dir() const { return dir / "state" / "Tovira" / "recordings"; }

  void start(bool refine) {
    ToviraOptions options;
    options.base_url = service.base_url();
    options.refine = refine;
    options.environment = {"XDG_DATA_HOME=" + (dir / "data").string(),
                           "XDG_STATE_HOME=" + (dir / "state").string()};
    options.environment.insert(options.environment.end(), extra_environment.begin(),
                               extra_environment.end());
    tovira = std::make_unique<Tovira>(dir, options);
    if (tovira->tray_window().empty()) ADD_FAILURE() << "no status item; log:\n" << tovira->log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the key listener starts
  }

  void quit_cleanly() {
    const auto outcome = tovira->quit();
    EXPECT_FALSE(outcome.failure) << outcome.failure.value_or("");
    EXPECT_EQ(outcome.exit_status, 0) << tovira->log();
  }
};

int dictations_counted(const fs::path& stats_file) {
  const auto stats = nlohmann::json::parse(read_file(stats_file), nullptr, false);
  return stats.is_object() ? stats.value("total_dictations", 0) : 0;
}

// --- transcription failures -----------------------------------------------------------------

struct TranscriptionFault {
  const char* name;
  std::optional<FakeResponse> response;  // absent: the service is down (connection refused)
  // The whole error text when it is known; otherwise only its start is checked.
  std::string error;
  bool error_is_complete = true;
  bool notification_server = true;
  // Shown in place of the error text: the message of the server's JSON answer.
  std::string server_message = "";
};

TEST(ServiceFaults, FailedTranscriptionNotifiesShowsTheErrorGlyphAndGivesTheHotkeyBack) {
  require_rig();
  Scene setup("transcription", /*refine=*/false);
  const std::string html =
      "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>";
  const std::string polish = "Usługa chwilowo niedostępna — spróbuj ponownie później, proszę.";
  const std::vector<TranscriptionFault> rows = {
      {"down", std::nullopt, "Can't reach http://127.0.0.1:", false},
      {"401 json",
       FakeResponse::json(
           401, R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})"),
       R"(Transcription failed with status 401: {"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})",
       true, true, "Incorrect API key provided"},
      {"401 html", FakeResponse::text(401, "<html><body>Unauthorized</body></html>"),
       "Transcription failed with status 401: <html><body>Unauthorized</body></html>"},
      {"500 json", FakeResponse::json(500, R"({"error":{"message":"The server had an error"}})"),
       R"(Transcription failed with status 500: {"error":{"message":"The server had an error"}})",
       true, true, "The server had an error"},
      {"500 html, cut inside non-ASCII text", FakeResponse::text(500, polish),
       "Transcription failed with status 500: " + polish},
      {"502 html", FakeResponse::text(502, html), "Transcription failed with status 502: " + html},
      {"502 json", FakeResponse::json(502, R"({"error":"upstream"})"),
       R"(Transcription failed with status 502: {"error":"upstream"})"},
      {"closed mid-body", closed_mid_body(), "Network error during transcription: ", false},
      {"malformed json", FakeResponse::json(200, R"({"text": "unterminated)"),
       "Network error during transcription: ", false},
      {"non-UTF-8 json", FakeResponse::json(200, "{\"text\":\"caf\xe9\"}"),
       "Network error during transcription: ", false},
      {"no notification server", FakeResponse::json(500, R"({"error":"x"})"), "", true, false},
  };

  int row_number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++row_number;
    Tovira& tovira = *setup.tovira;
    const std::size_t states_before = tovira.states().size();
    const std::size_t notes_before = setup.notifications->received().size();
    const std::string text_before = setup.window->text();
    if (!row.notification_server) setup.notifications->stop();
    if (row.response) {
      setup.service.fail_next_transcription(*row.response);
    } else {
      setup.service.take_down();
    }

    ASSERT_TRUE(hold_hotkey(tovira)) << tovira.log();
    ASSERT_TRUE(wait_until([&] {
      const auto states = tovira.states();
      return states.size() >= states_before + 3 && states[states_before + 2] == ERROR;
    })) << tovira.log();
    const auto error_seen = std::chrono::steady_clock::now();
    ASSERT_TRUE(tovira.wait_for_states(states_before, {RECORDING, PROCESSING, ERROR, IDLE}));
    // The error glyph stays for its two seconds (polling may only see it late, never early).
    EXPECT_GE(std::chrono::steady_clock::now() - error_seen, std::chrono::milliseconds(1500));
    EXPECT_EQ(setup.window->settled_text(), text_before) << "nothing may be pasted";

    const auto notes = setup.notifications->received();
    if (row.notification_server) {
      ASSERT_EQ(notes.size(), notes_before + 1);
      const auto& [title, message] = notes.back();
      EXPECT_EQ(title, TITLE);
      ASSERT_THAT(message, StartsWith("Transcription failed: "));
      const auto lines = lines_of(message);
      // A refused key says where to change it, on a line of its own.
      const bool key_refused = std::string(row.name).starts_with("401");
      ASSERT_EQ(lines.size(), key_refused ? 3u : 2u) << message;
      const std::string shown = lines[0].substr(std::string("Transcription failed: ").size());
      if (key_refused) {
        EXPECT_EQ(lines[1], "To change the key, choose \"Settings\u2026\" in Tovira's menu.");
      }
      EXPECT_THAT(lines.back(), HasSubstr("\"Retry Last Failed\""));
      EXPECT_TRUE(text::is_valid_utf8(message));
      if (!row.server_message.empty()) {
        EXPECT_EQ(shown, row.server_message);
      } else if (row.error_is_complete) {
        EXPECT_EQ(shown, text::whole_words(row.error, 50));
      } else if (!row.response) {
        // A service that is down is named, with why, whole.
        EXPECT_THAT(shown, StartsWith(row.error));
        EXPECT_THAT(shown, ::testing::EndsWith("/v1 (connection refused)"));
      } else {
        EXPECT_THAT(shown, StartsWith(row.error.substr(0, 30)));
        EXPECT_LE(text::length(shown), 50u);
      }
      EXPECT_THAT(shown, ::testing::Not(HasSubstr(rig::DUMMY_KEY)));
    } else {
      EXPECT_EQ(notes.size(), notes_before);
      // The tray's balloon stands in for the notification.
      EXPECT_THAT(tovira.log(), HasSubstr("[Notify] No notification service answered: notices "
                                          "show in the tray's balloon"));
      ASSERT_FALSE(setup.notifications->start());
    }
    if (!row.response) setup.service.bring_up();

    const std::string transcript = "Row " + std::to_string(row_number) + " works again.";
    setup.service.set_transcript(transcript);
    EXPECT_TRUE(dictate_successfully(tovira, *setup.window, transcript));
  }
  setup.quit_cleanly();
}

// --- refinement failures --------------------------------------------------------------------

TEST(ServiceFaults, FailedRefinementPastesAndCountsTheRawTranscript) {
  require_rig();
  Scene setup("refine", /*refine=*/true);
  const struct {
    const char* name;
    FakeResponse response;
  } rows[] = {
      {"500 json", FakeResponse::json(500, R"({"error":{"message":"overloaded"}})")},
      {"401 html", FakeResponse::text(401, "<html><body>Unauthorized</body></html>")},
      {"502 html", FakeResponse::text(502, "<html><body>Bad Gateway</body></html>")},
      {"closed mid-body", closed_mid_body()},
      {"malformed json", FakeResponse::json(200, R"({"choices":[)")},
      {"non-UTF-8 json",
       FakeResponse::json(200, "{\"choices\":[{\"message\":{\"content\":\"caf\xe9\"}}]}")},
  };
  int counted = 0;
  int row_number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++row_number;
    Tovira& tovira = *setup.tovira;
    const std::size_t notes_before = setup.notifications->received().size();
    const std::string raw = "raw transcript number " + std::to_string(row_number);
    setup.service.set_transcript(raw);
    setup.service.fail_next_chat(row.response);

    EXPECT_TRUE(dictate_successfully(tovira, *setup.window, raw));
    EXPECT_TRUE(wait_until([&] { return dictations_counted(tovira.stats_file) == counted + 1; }))
        << read_file(tovira.stats_file);
    counted = dictations_counted(tovira.stats_file);
    EXPECT_THAT(tovira.log(), HasSubstr("[Error] Refine failed: "));
    // Said once per run (the first failure), not per dictation.
    const auto notes = setup.notifications->received();
    EXPECT_EQ(notes.size(), notes_before + (row_number == 1 ? 1 : 0)) << "told once per run";
    if (row_number == 1 && notes.size() == notes_before + 1) {
      EXPECT_THAT(notes.back().second, StartsWith("Refinement is unavailable ("));
      EXPECT_THAT(notes.back().second, HasSubstr("the text is pasted as transcribed"));
    }

    // Refinement answers again.
    const std::string next = "refined again number " + std::to_string(row_number);
    setup.service.set_transcript(next);
    EXPECT_TRUE(dictate_successfully(tovira, *setup.window, next));
    EXPECT_TRUE(wait_until([&] { return dictations_counted(tovira.stats_file) == counted + 1; }));
    counted = dictations_counted(tovira.stats_file);
  }
  setup.quit_cleanly();
}

// --- awkward key timing ---------------------------------------------------------------------

TEST(HotkeyFaults, PressesDuringProcessingAndInstantReleasesLeaveNoDictationBehind) {
  require_rig();
  Scene setup("timing", /*refine=*/false);
  Tovira& tovira = *setup.tovira;

  // A second hold while the slow service still works on the first is ignored.
  setup.service.delay_transcriptions(3.0);
  setup.service.set_transcript("only the first hold counts");
  std::size_t before = tovira.states().size();
  ASSERT_TRUE(hold_hotkey(tovira));
  ASSERT_TRUE(wait_until([&] { return tovira.states().size() >= before + 2; }));
  press_hotkey();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  release_hotkey();
  ASSERT_TRUE(tovira.wait_for_states(before, {RECORDING, PROCESSING, IDLE}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(tovira.states().size(), before + 3);
  EXPECT_EQ(setup.service.transcriptions(), 1);
  EXPECT_EQ(setup.window->settled_text(), "only the first hold counts");
  setup.service.delay_transcriptions(0.0);

  // Press and release in one go: whatever the program makes of it, it ends idle, never recording,
  // and the window gets the tap's transcript once when it made a whole dictation, else nothing.
  const std::vector<std::string> dictated = {RECORDING, PROCESSING, IDLE};
  const std::vector<std::vector<std::string>> settled = {
      {}, dictated, {RECORDING, PROCESSING, ERROR, IDLE}, {RECORDING, ERROR, IDLE}};
  for (int tap = 0; tap < 4; ++tap) {
    SCOPED_TRACE("tap " + std::to_string(tap));
    const std::string tapped = "tap " + std::to_string(tap) + " transcribed.";
    setup.service.set_transcript(tapped);
    const std::string text_before = setup.window->text();
    before = tovira.states().size();
    run({"xdotool", "keydown", "super+shift+space", "keyup", "space", "shift", "super"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::vector<std::string> seen;
    EXPECT_TRUE(wait_until([&] {
      const auto all = tovira.states();
      seen.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      return std::find(settled.begin(), settled.end(), seen) != settled.end();
    })) << "a tap left the states at: "
        << ::testing::PrintToString(seen) << "\n"
        << tovira.log();
    EXPECT_EQ(setup.window->settled_text(), text_before + (seen == dictated ? tapped : ""))
        << "states: " << ::testing::PrintToString(seen);
    setup.service.set_transcript("after tap " + std::to_string(tap) + ".");
    EXPECT_TRUE(
        dictate_successfully(tovira, *setup.window, "after tap " + std::to_string(tap) + "."));
  }
  setup.quit_cleanly();
}

// --- quitting in the middle of a dictation --------------------------------------------------

TEST(QuitFaults, QuitDuringARecordingOrAProcessingRunEndsWithStatusZero) {
  require_rig();
  for (const bool during_recording : {true, false}) {
    SCOPED_TRACE(during_recording ? "recording" : "processing");
    Scene setup(during_recording ? "quit-recording" : "quit-processing", /*refine=*/false);
    Tovira& tovira = *setup.tovira;
    setup.service.delay_transcriptions(20.0);
    const std::size_t before = tovira.states().size();
    press_hotkey();
    ASSERT_TRUE(wait_until([&] { return tovira.states().size() > before; })) << tovira.log();
    if (!during_recording) {
      wait_for_capture(tovira, before, 20.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      release_hotkey();
      ASSERT_TRUE(wait_until([&] { return setup.service.transcriptions() == 1; })) << tovira.log();
      EXPECT_EQ(tovira.states().back(), PROCESSING);
    } else {
      EXPECT_EQ(tovira.states().back(), RECORDING);
    }
    const auto outcome = tovira.quit();
    if (during_recording) release_hotkey();
    EXPECT_FALSE(outcome.failure) << outcome.failure.value_or("");
    EXPECT_EQ(outcome.exit_status, 0) << tovira.log();
  }
}

}  // namespace
}  // namespace tovira::faults

// --- the history: nothing a dictation said is lost ------------------------------------------

namespace tovira::faults {
namespace {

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
