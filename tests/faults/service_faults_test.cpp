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
#include "scene.h"
#include "wav_reader.h"

namespace tovira::faults {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string TITLE = "Voice to Text";

// The connection closes after ten bytes, far short of the whole answer, so the client meets a
// broken transfer and not merely bad JSON. The refinement test uses it for chat too, where the
// body's shape does not matter because it never arrives whole.
FakeResponse closed_mid_body() {
  auto response = FakeResponse::json(200, R"({"text":"this answer never completes"})");
  response.close_after_bytes = 10;
  return response;
}

int dictations_counted(const fs::path& stats_file) {
  // With exceptions turned off, text that is not valid JSON, such as a half-written file, parses
  // to a discarded value. That is no object, so it counts as 0 and a polling caller simply tries
  // again.
  const auto stats = nlohmann::json::parse(read_file(stats_file), nullptr, false);
  return stats.is_object() ? stats.value("total_dictations", 0) : 0;
}

// --- transcription failures -----------------------------------------------------------------

struct TranscriptionFault {
  // Not just a label: a name starting with "401" makes the test expect the extra line about
  // changing the key.
  const char* name;
  std::optional<FakeResponse> response;  // absent: the service is down (connection refused)
  // The whole error text when it is known; otherwise only its start is checked.
  std::string error;
  bool error_is_complete = true;
  // When false, the server is stopped for this row and the program's log is checked in place of a
  // notice.
  bool notification_server = true;
  // Shown in place of the error text: the message of the server's JSON answer.
  std::string server_message = "";
};

// Each row sets up one fault, makes a dictation fail on it, checks states, window and notice, then
// removes the fault and dictates successfully. The program and the window carry over from row to
// row, so every check is relative to a count or text taken at the row's start.
TEST(ServiceFaults, FailedTranscriptionNotifiesShowsTheErrorGlyphAndGivesTheHotkeyBack) {
  require_rig();
  Scene setup("transcription", /*refine=*/false);
  const std::string html =
      "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>";
  // The status prefix takes 38 characters, so the limit of 50 used below falls twelve characters
  // into this text, past the two-byte "ł". The notice must still be valid UTF-8 after the cut.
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
       "Unreadable answer during transcription: ", false},
      {"non-UTF-8 json", FakeResponse::json(200, "{\"text\":\"caf\xe9\"}"),
       "Unreadable answer during transcription: ", false},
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
      // The fault is used up by the first transcription request, so the dictation at the end of
      // the row gets a normal answer without any reset.
      setup.service.fail_next_transcription(*row.response);
    } else {
      setup.service.take_down();
    }

    ASSERT_TRUE(hold_hotkey(tovira)) << tovira.log();
    // The third new state must be ERROR, after RECORDING and PROCESSING: with 4 states before the
    // row, that is states[6]. The size is checked first so the index stays in range.
    ASSERT_TRUE(wait_until([&] {
      const auto states = tovira.states();
      return states.size() >= states_before + 3 && states[states_before + 2] == ERROR;
    })) << tovira.log();
    // Polling notices the glyph a little late, which shortens the measured stay; the 1500 ms below
    // leave half a second for that.
    const auto error_seen = std::chrono::steady_clock::now();
    ASSERT_TRUE(tovira.wait_for_states(states_before, {RECORDING, PROCESSING, ERROR, IDLE}));
    // The error glyph stays for its two seconds (polling may only see it late, never early).
    EXPECT_GE(std::chrono::steady_clock::now() - error_seen, std::chrono::milliseconds(1500));
    EXPECT_EQ(setup.window->settled_text(), text_before) << "nothing may be pasted";

    const auto notes = setup.notifications->received();
    if (row.notification_server) {
      // Has to be fatal, as back() on an empty list is undefined.
      ASSERT_EQ(notes.size(), notes_before + 1);
      const auto& [title, message] = notes.back();
      EXPECT_EQ(title, TITLE);
      ASSERT_THAT(message, StartsWith("Transcription failed: "));
      const auto lines = lines_of(message);
      // A refused key says where to change it, on a line of its own.
      const bool key_refused = std::string(row.name).starts_with("401");
      // The first line gives the reason and the last the retry hint; a refused key puts one more
      // between them. Fatal as well, because lines[1] is read below.
      ASSERT_EQ(lines.size(), key_refused ? 3u : 2u) << message;
      const std::string shown = lines[0].substr(std::string("Transcription failed: ").size());
      if (key_refused) {
        EXPECT_EQ(lines[1], "To change the key, choose \"Settings\u2026\" in Tovira's menu.");
      }
      EXPECT_THAT(lines.back(), HasSubstr("\"Retry Last Failed\""));
      EXPECT_TRUE(text::is_valid_utf8(message));
      // The server's own message wins over the status text: "500 json" must show "The server had
      // an error". In "502 json" the error is a plain string and not an object with a message, so
      // the shortened status text is expected there.
      if (!row.server_message.empty()) {
        EXPECT_EQ(shown, row.server_message);
      } else if (row.error_is_complete) {
        // The expected text comes from the shared shortening function, so this checks that the
        // limit of 50 is applied, not how the function cuts.
        EXPECT_EQ(shown, text::shortened(row.error, 50));
      } else if (!row.response) {
        // A service that is down is named, with why, whole.
        EXPECT_THAT(shown, StartsWith(row.error));
        EXPECT_THAT(shown, ::testing::EndsWith("/v1 (connection refused)"));
      } else {
        // The reason's known start, cut at a word boundary with an ellipsis if it is long.
        const std::string head = shown.substr(0, shown.rfind("\u2026"));
        // Either text may be the longer one. A cut right after "transcription:" leaves a head
        // shorter than the expected start, which ends in a space, while a later cut leaves a
        // longer one. Without an ellipsis, rfind finds nothing and substr keeps the whole text.
        EXPECT_TRUE(head.rfind(row.error, 0) == 0 || row.error.rfind(head, 0) == 0)
            << "shown: " << shown << "\nexpected to start: " << row.error;
        EXPECT_LE(text::length(shown), 50u);
      }
      EXPECT_THAT(shown, ::testing::Not(HasSubstr(rig::DUMMY_KEY)));
    } else {
      EXPECT_EQ(notes.size(), notes_before);
      // The tray's balloon stands in for the notification.
      EXPECT_THAT(tovira.log(), HasSubstr("[Notify] No notification service answered: notices "
                                          "show in the tray's balloon"));
      // start() returns a reason when it fails, so false means the server is back. It keeps its
      // earlier calls, and later counts still add up.
      ASSERT_FALSE(setup.notifications->start());
    }
    // The program got its base URL once, at its start, so the service must return on the same
    // port.
    if (!row.response) setup.service.bring_up();

    // The row's number makes the transcript unique, so text left from an earlier row cannot pass
    // for this one.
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
  // The running total the statistics file should show. Each row adds two, one for the raw paste
  // and one for the refined dictation, so row 1 ends at 2 and row 6 at 12.
  int counted = 0;
  int row_number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++row_number;
    Tovira& tovira = *setup.tovira;
    const std::size_t notes_before = setup.notifications->received().size();
    const std::string raw = "raw transcript number " + std::to_string(row_number);
    setup.service.set_transcript(raw);
    // Only the chat request fails; the transcription before it succeeds and supplies the raw text
    // that must be pasted.
    setup.service.fail_next_chat(row.response);

    EXPECT_TRUE(dictate_successfully(tovira, *setup.window, raw));
    // Polled, because the file may be written after the text has appeared in the window.
    EXPECT_TRUE(wait_until([&] { return dictations_counted(tovira.stats_file) == counted + 1; }))
        << read_file(tovira.stats_file);
    // Read afresh rather than incremented, so a miscount in one row does not make all later rows
    // fail too.
    counted = dictations_counted(tovira.stats_file);
    EXPECT_THAT(tovira.log(), HasSubstr("[Error] Refine failed: "));
    // Said once per run (the first failure), not per dictation.
    const auto notes = setup.notifications->received();
    EXPECT_EQ(notes.size(), notes_before + (row_number == 1 ? 1 : 0)) << "told once per run";
    // The count is tested again because a failed EXPECT does not stop the test, and back() needs
    // an element.
    if (row_number == 1 && notes.size() == notes_before + 1) {
      EXPECT_THAT(notes.back().second, StartsWith("Refinement is unavailable ("));
      EXPECT_THAT(notes.back().second, HasSubstr("the text is pasted as transcribed"));
    }

    // Refinement answers again.
    const std::string next = "refined again number " + std::to_string(row_number);
    // With no fault set, the fake chat answer repeats the transcript it finds in the request, so
    // the refined text equals this one.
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
  // Two new states mean that processing has begun. The answer takes 3 s, so the half-second press
  // below fits inside it.
  ASSERT_TRUE(wait_until([&] { return tovira.states().size() >= before + 2; }));
  press_hotkey();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  release_hotkey();
  ASSERT_TRUE(tovira.wait_for_states(before, {RECORDING, PROCESSING, IDLE}));
  // Gives a recording wrongly started by the second press time to show up as a fourth state.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(tovira.states().size(), before + 3);
  // Shows that the second hold sent nothing, which the states alone would not prove.
  EXPECT_EQ(setup.service.transcriptions(), 1);
  EXPECT_EQ(setup.window->settled_text(), "only the first hold counts");
  // Otherwise each dictation below would wait 3 s for its answer.
  setup.service.delay_transcriptions(0.0);

  // Press and release in one go: whatever the program makes of it, it ends idle, never recording,
  // and the window gets the tap's transcript once when it made a whole dictation, else nothing.
  const std::vector<std::string> dictated = {RECORDING, PROCESSING, IDLE};
  // The complete state sequences a tap may leave behind. The empty one stands for a tap that the
  // program ignored.
  const std::vector<std::vector<std::string>> settled = {
      {}, dictated, {RECORDING, PROCESSING, ERROR, IDLE}, {RECORDING, ERROR, IDLE}};
  for (int tap = 0; tap < 4; ++tap) {
    SCOPED_TRACE("tap " + std::to_string(tap));
    const std::string tapped = "tap " + std::to_string(tap) + " transcribed.";
    setup.service.set_transcript(tapped);
    const std::string text_before = setup.window->text();
    before = tovira.states().size();
    run({"xdotool", "keydown", "super+shift+space", "keyup", "space", "shift", "super"});
    // Needed because the empty sequence is allowed: without the pause the first poll could accept
    // it before the program had reacted to the tap.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::vector<std::string> seen;
    EXPECT_TRUE(wait_until([&] {
      const auto all = tovira.states();
      // Keeps only the states since the tap. The list lives outside the lambda, so the last one
      // polled is still there for the failure message and the window check.
      seen.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      return std::find(settled.begin(), settled.end(), seen) != settled.end();
    })) << "a tap left the states at: "
        << ::testing::PrintToString(seen) << "\n"
        << tovira.log();
    EXPECT_EQ(setup.window->settled_text(), text_before + (seen == dictated ? tapped : ""))
        << "states: " << ::testing::PrintToString(seen);
    // Whatever the tap led to, a full dictation must work straight after it.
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
    // A new scene for each case, since quitting ends the program.
    Scene setup(during_recording ? "quit-recording" : "quit-processing", /*refine=*/false);
    Tovira& tovira = *setup.tovira;
    // Long enough that the request is still unanswered when the program is told to quit.
    setup.service.delay_transcriptions(20.0);
    const std::size_t before = tovira.states().size();
    press_hotkey();
    ASSERT_TRUE(wait_until([&] { return tovira.states().size() > before; })) << tovira.log();
    if (!during_recording) {
      wait_for_capture(tovira, before, 20.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      release_hotkey();
      // A request seen by the service shows that the program is really waiting for an answer when
      // it quits, not just about to send.
      ASSERT_TRUE(wait_until([&] { return setup.service.transcriptions() == 1; })) << tovira.log();
      EXPECT_EQ(tovira.states().back(), PROCESSING);
    } else {
      EXPECT_EQ(tovira.states().back(), RECORDING);
    }
    const auto outcome = tovira.quit();
    // Comes after the quit, because letting go earlier would end the recording this case is about.
    // It is still needed, or the keys would stay down for the next scene.
    if (during_recording) release_hotkey();
    EXPECT_FALSE(outcome.failure) << outcome.failure.value_or("");
    EXPECT_EQ(outcome.exit_status, 0) << tovira.log();
  }
}

}  // namespace
}  // namespace tovira::faults
