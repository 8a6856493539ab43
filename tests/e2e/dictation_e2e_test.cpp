// Whole dictations with the built program: the hotkey held with xdotool on the headless desktop,
// speech played into the virtual microphone, a fake speech service on loopback, and a text window
// in front that must end up with the transcript.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "fake_openai.h"
#include "rig.h"
#include "wav_reader.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using testing::FakeOpenAIServer;
using testing::FakeResponse;
using testing::ParsedWav;
using testing::RecordedPart;
using testing::RecordedRequest;

const std::string MIC = "\U0001F3A4";

using rig::lines_of;
using rig::read_file;
using rig::run;
using rig::TextWindow;
using rig::Tovira;
using rig::ToviraOptions;
using rig::wait_until;

fs::path scratch_dir(const std::string& name) {
  return rig::scratch_dir("e2e", name);
}

// The rig parts this test needs; a missing one fails the test.
void require_rig() {
  rig::require_rig({{"xdotool", "version"}, {"flite", "--version"}, {"paplay", "--version"}});
}

ToviraOptions talking_to(const std::string& base_url, bool low_latency) {
  ToviraOptions options;
  options.base_url = base_url;
  options.refine = true;
  options.low_latency = low_latency;
  return options;
}

// What one hold played into the microphone.
struct Hold {
  ParsedWav clip;
  double seconds = 0.0;  // from the press having gone out to the release going out
};

// Holds Super+Shift+Space while the virtual microphone plays the sentence. The pauses around the
// clip leave room for the recording's start and stop.
void dictate(const fs::path& dir, const std::string& sentence, Hold* hold = nullptr) {
  const fs::path wav = dir / "speech.wav";
  ASSERT_TRUE(run({"flite", "-voice", "kal16", "-t", sentence, "-o", wav.string()}).succeeded());
  ASSERT_TRUE(rig::press_hotkey());
  const auto pressed = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(run({"paplay", "-d", "vmic_feed", wav.string()}, 30).succeeded());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig::release_hotkey());
  if (hold != nullptr) {
    const std::string bytes = read_file(wav);
    hold->clip = testing::parse_wav(WavBytes(bytes.begin(), bytes.end()));
    hold->seconds = std::chrono::duration<double>(released - pressed).count();
  }
}

constexpr std::uint32_t SAMPLE_RATE = 16000;
// The program's live preview treats audio under this peak (of full scale) as silence.
constexpr double SILENCE_PEAK = 0.012;
// How much later than the release going out the recording may still stop.
constexpr double STOP_LATENCY_SECONDS = 1.5;
// How much shorter the speech in an upload may seem than the clip's (a quiet edge of the first or
// last word).
constexpr double SPEECH_SPAN_TOLERANCE_SECONDS = 0.25;

double seconds_of(const ParsedWav& wav) {
  return static_cast<double>(wav.samples.size()) / SAMPLE_RATE;
}

double peak_of(const ParsedWav& wav) {
  int peak = 0;
  for (const std::int16_t sample : wav.samples) {
    peak = std::max(peak, std::abs(static_cast<int>(sample)));
  }
  return peak / 32767.0;
}

// Seconds from the first to the last sample above the silence gate.
double speech_span_of(const ParsedWav& wav) {
  const auto loud = [](std::int16_t sample) { return std::abs(sample / 32767.0) > SILENCE_PEAK; };
  const auto first = std::find_if(wav.samples.begin(), wav.samples.end(), loud);
  if (first == wav.samples.end()) {
    return 0.0;
  }
  const auto last = std::find_if(wav.samples.rbegin(), wav.samples.rend(), loud);
  return static_cast<double>(std::distance(first, last.base()) - 1) / SAMPLE_RATE;
}

// The final transcription's file must be the whole recording of the hold: it holds all of the
// clip, with the speech from its first to its last loud sample, and no more than the hold.
void expect_upload_of(const RecordedPart* file, const Hold& hold) {
  ASSERT_NE(file, nullptr) << "the final transcription carried no file part";
  ASSERT_TRUE(hold.clip.canonical) << "flite's clip did not parse";
  ASSERT_EQ(hold.clip.sample_rate, SAMPLE_RATE);
  const ParsedWav upload = testing::parse_wav(WavBytes(file->content.begin(), file->content.end()));
  EXPECT_TRUE(upload.canonical) << "not a canonical WAV file of " << file->content.size()
                                << " bytes";
  EXPECT_EQ(upload.format, 1);
  EXPECT_EQ(upload.sample_rate, SAMPLE_RATE);
  EXPECT_EQ(upload.channels, 1);
  EXPECT_EQ(upload.bits, 16);
  EXPECT_GE(seconds_of(upload), seconds_of(hold.clip))
      << "the upload is shorter than the clip played during the hold";
  EXPECT_LE(seconds_of(upload), hold.seconds + STOP_LATENCY_SECONDS)
      << "the upload is longer than the hold";
  EXPECT_GT(peak_of(upload), SILENCE_PEAK) << "the upload is silent";
  // The start sound plays into the same virtual microphone, so the loud part may begin earlier.
  EXPECT_GE(speech_span_of(upload), speech_span_of(hold.clip) - SPEECH_SPAN_TOLERANCE_SECONDS)
      << "part of the clip's speech is missing from the upload";
}

nlohmann::json stats_of(const fs::path& file) {
  return nlohmann::json::parse(read_file(file), nullptr, false);
}

bool is_preview(const RecordedRequest& request) {
  return request.part("temperature") != nullptr;
}

struct E2ECase {
  const char* name;
  bool low_latency;
  std::string preview_transcript;
  std::string final_transcript;
  std::string refined;  // empty: the refinement echoes its input
  std::string expected_text;
  std::vector<std::string> expected_log;
};

void PrintTo(const E2ECase& c, std::ostream* out) {
  *out << c.name;
}

class Dictation : public ::testing::TestWithParam<E2ECase> {};

std::string clipboard_text() {
  return run({"xclip", "-out", "-selection", "clipboard"}).standard_output;
}

// What another program has on the clipboard: xclip serves the file's text until it loses the
// clipboard, and then ends.
void copy_in_another_program(const fs::path& dir, const std::string& text) {
  const fs::path file = dir / "copied-elsewhere";
  std::ofstream(file, std::ios::binary) << text;
  ASSERT_EQ(process::start_detached({"xclip", "-quiet", "-selection", "clipboard", file.string()}),
            std::nullopt);
  ASSERT_TRUE(wait_until([&] { return clipboard_text() == text; }))
      << "xclip did not take the clipboard";
}

TEST_P(Dictation, TranscriptArrivesInTheWindowAndIsCounted) {
  const E2ECase& c = GetParam();
  require_rig();
  const fs::path dir = scratch_dir(c.name);

  FakeOpenAIServer server;
  server.set_responder([&c](const RecordedRequest& request) {
    if (request.path.find("/audio/transcriptions") != std::string::npos) {
      return FakeResponse::transcription(is_preview(request) ? c.preview_transcript
                                                             : c.final_transcript);
    }
    const auto raw = testing::transcript_in_refine_request(request).value_or("");
    return FakeResponse::completion(c.refined.empty() ? raw : c.refined);
  });

  TextWindow window(dir);
  ASSERT_FALSE(window.failure()) << *window.failure();
  Tovira tovira(dir, talking_to(server.base_url(), c.low_latency));
  ASSERT_FALSE(tovira.tray_window().empty()) << "no status item appeared";
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // listener running

  const std::string users_text = "copied by the user before the dictation";
  ASSERT_NO_FATAL_FAILURE(copy_in_another_program(dir, users_text));

  // Longer than the recorder's rolling window, so only the whole recording carries all of it.
  Hold hold;
  dictate(dir,
          "hello from the virtual microphone, this is a dictation test that runs long enough to "
          "outlast the rolling window, so only the whole recording can carry all of it",
          &hold);
  EXPECT_TRUE(wait_until([&] { return window.text() == c.expected_text; }))
      << "window shows: " << window.text();
  EXPECT_TRUE(wait_until([&] {
    const auto stats = stats_of(tovira.stats_file);
    return stats.is_object() && stats.value("total_dictations", 0) == 1;
  })) << read_file(tovira.stats_file);
  if (c.low_latency) {
    // The draft and its replacement went through the clipboard; what the user had comes back.
    EXPECT_TRUE(wait_until([&] { return clipboard_text() == users_text; }))
        << "clipboard: " << clipboard_text();
  }

  const process::Outcome outcome = tovira.quit();
  ASSERT_FALSE(outcome.failure) << *outcome.failure;
  EXPECT_EQ(outcome.exit_status, 0);
  const std::string output = tovira.log();
  const auto log = lines_of(output);
  for (const auto& line : c.expected_log)
    EXPECT_THAT(log, Contains(line)) << output;
  // The last state change is back to idle.
  std::string last_state;
  for (const auto& line : log) {
    if (line.rfind("[State]", 0) == 0) last_state = line;
  }
  EXPECT_EQ(last_state, "[State] Changed to idle - Icon: " + MIC);

  const auto stats = stats_of(tovira.stats_file);
  const auto words =
      static_cast<int>(std::count(c.expected_text.begin(), c.expected_text.end(), ' ') + 1);
  EXPECT_EQ(stats["apps"]["tovira-text-window"]["words"], words) << stats.dump();

  // The key went out as the Bearer credential; the final transcription was made exactly once,
  // with the recording of the whole hold.
  std::vector<RecordedRequest> finals;
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.header("Authorization"), "Bearer " + rig::DUMMY_KEY);
    if (request.path.find("/audio/transcriptions") != std::string::npos && !is_preview(request)) {
      finals.push_back(request);
    }
  }
  ASSERT_EQ(finals.size(), 1u);
  expect_upload_of(finals[0].part("file"), hold);
}

INSTANTIATE_TEST_SUITE_P(
    Rig, Dictation,
    ::testing::Values(E2ECase{"plain",
                              false,
                              "unused",
                              "hello from the rig",
                              "Hello from the rig.",
                              "Hello from the rig.",
                              {"[State] Changed to recording - Icon: \U0001F534",
                               "[State] Changed to processing - Icon: \u23F3",
                               "\U0001F4DD Input:  hello from the rig",
                               "\u2728 Output: Hello from the rig.",
                               "[Final] No quick insert detected; doing full paste now",
                               "\U0001F4CD App: tovira-text-window"}},
                      E2ECase{"low_latency",
                              true,
                              "this is the quick draft text",
                              "this is the final text",
                              "",
                              "this is the final text",
                              {"[Quick] Inserted optimistic text: this is the quick draft text",
                               "[Final] Quick vs final check | quick_len=28 final_len=22",
                               "[Replace] Success: final text replaced in place",
                               "\U0001F4CD App: tovira-text-window"}}),
    [](const ::testing::TestParamInfo<E2ECase>& info) { return std::string(info.param.name); });

TEST(Failure, ServiceErrorShowsTheErrorGlyphThenGivesTheHotkeyBack) {
  require_rig();
  const fs::path dir = scratch_dir("service-error");
  FakeOpenAIServer server;
  server.set_responder([](const RecordedRequest&) {
    return FakeResponse::json(500, R"({"error":{"message":"model overloaded"}})");
  });
  TextWindow window(dir);
  ASSERT_FALSE(window.failure()) << *window.failure();
  Tovira tovira(dir, talking_to(server.base_url(), false));
  ASSERT_FALSE(tovira.tray_window().empty()) << "no status item appeared";
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  dictate(dir, "this will not be transcribed");
  // ⚠️ for two seconds, then a second hold is accepted again.
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  dictate(dir, "second try");
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));

  const process::Outcome outcome = tovira.quit();
  ASSERT_FALSE(outcome.failure) << *outcome.failure;
  const std::string output = tovira.log();
  const auto log = lines_of(output);
  std::vector<std::string> states;
  for (const auto& line : log) {
    if (line.rfind("[State]", 0) == 0) states.push_back(line.substr(line.rfind(' ') + 1));
  }
  const std::string red = "\U0001F534", wait = "\u23F3", warn = "\u26A0\uFE0F";
  EXPECT_EQ(states, (std::vector<std::string>{red, wait, warn, MIC, red, wait, warn, MIC}))
      << output;
  EXPECT_EQ(window.text(), "");
  EXPECT_FALSE(fs::exists(tovira.stats_file));
  EXPECT_EQ(server.request_count(), 2u);
}

// The words of a transcript without case or punctuation, for comparing with a script.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words(1);
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '\'') {
      words.back() += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!words.back().empty()) {
      words.emplace_back();
    }
  }
  if (words.back().empty()) words.pop_back();
  return words;
}

// Words inserted, left out or changed between the two.
std::size_t word_errors(const std::vector<std::string>& said, const std::vector<std::string>& got) {
  std::vector<std::size_t> row(got.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= said.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= got.size(); ++j) {
      const std::size_t above = row[j];
      row[j] =
          std::min({row[j] + 1, row[j - 1] + 1, diagonal + (said[i - 1] == got[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row.back();
}

TEST(LocalEngine, WithNoServiceAtAllTheSpokenSentenceLandsInTheWindow) {
  require_rig();
  const char* model = std::getenv("TOVIRA_TEST_MODEL_DIR");
  if (model == nullptr) GTEST_SKIP() << "no checkpoint (TOVIRA_TEST_MODEL_DIR)";
  const fs::path dir = scratch_dir("local-engine");
  TextWindow window(dir);
  ASSERT_FALSE(window.failure()) << *window.failure();
  ToviraOptions options;  // the base URL's port has nothing listening, and there is no key
  options.with_key = false;
  options.env_file_lines = {"TRANSCRIPTION_ENGINE=local", std::string("LOCAL_MODEL=") + model};
  Tovira tovira(dir, options);
  ASSERT_FALSE(tovira.tray_window().empty()) << "no status item appeared";
  ASSERT_TRUE(wait_until([&] {
    return tovira.log().find("[Engine] Model loaded") != std::string::npos;
  })) << "the model was not mapped at start:\n"
      << tovira.log();

  const std::string sentence =
      "The doctor said I should drink more water and sleep at least eight hours.";
  dictate(dir, sentence);
  ASSERT_TRUE(wait_until([&] { return !window.text().empty(); }, 30)) << tovira.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the paste's last keys
  const std::string pasted = window.settled_text();
  EXPECT_LE(word_errors(words_of(sentence), words_of(pasted)), 2U) << "pasted: " << pasted;
  EXPECT_EQ(tovira.log().find("dummy-rig-key"), std::string::npos);
  const process::Outcome outcome = tovira.quit();
  EXPECT_EQ(outcome.exit_status, 0);
}

TEST(Startup, MissingKeyOpensTheSettingsWindowAndKeepsRunningInTheTray) {
  require_rig();
  const fs::path dir = scratch_dir("no-key");
  ToviraOptions options;
  options.with_key = false;
  // A service beyond this machine and its network: one on loopback may take no key.
  options.base_url = "https://speech.invalid/v1";
  Tovira tovira(dir, options);
  ASSERT_TRUE(wait_until([&] {
    const auto found = run({"xdotool", "search", "--onlyvisible", "--name", "^Tovira Settings$"});
    return !lines_of(found.standard_output).empty();
  })) << "no settings window";
  EXPECT_TRUE(
      lines_of(run({"xdotool", "search", "--onlyvisible", "--name", "^Configuration Error$"})
                   .standard_output)
          .empty())
      << "no alert that ends the program";
  EXPECT_FALSE(tovira.finished(2).has_value()) << "the program ended without a key";
  // No key, no engine chosen: the built-in engine, whose model is not there yet. The engine
  // names the missing files; the start-up line says only what the open window is for.
  EXPECT_TRUE(
      tovira.log_contains("[Config] No model yet: the settings window is open to download it"));
  EXPECT_TRUE(tovira.log_contains(
      "[Engine] The model openai/whisper-base is not downloaded yet (missing: config.json, "
      "generation_config.json, preprocessor_config.json, vocab.json, merges.txt, "
      "model.safetensors). Download the model in Settings or with tovira --download-model "
      "openai/whisper-base."));
  EXPECT_FALSE(tovira.log_contains("Please check your installation"));
  tovira.terminate();
  const auto outcome = tovira.finished(15);
  ASSERT_TRUE(outcome.has_value()) << "still running after the request to end";
  EXPECT_EQ(outcome->exit_status, 0);
}

}  // namespace
}  // namespace tovira
