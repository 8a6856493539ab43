// A whole dictation with the user's wording files: the built program on the headless desktop, a
// fake speech service on loopback, and the text window in front. With a mode for the window's
// application, the refinement request carries the mode's style; with or without one, the
// transcription request carries the vocabulary in its prompt, the refinement the preferred
// spellings, and the pasted text the replacement; a second dictation comes after a space.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../clients/prompt_as_designed.h"
#include "fake_openai.h"
#include "rig.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using testing::FakeOpenAIServer;
using testing::FakeResponse;
using ::testing::Not;
using testing::RecordedRequest;

constexpr const char* STYLE = "Write it as a short, friendly chat message.";

struct WordingCase {
  const char* name;
  const char* mode_app;  // the application the mode names
  bool mode_applies;
};

void PrintTo(const WordingCase& c, std::ostream* out) {
  *out << c.name;
}

class WordingDictation : public ::testing::TestWithParam<WordingCase> {};

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Holds the hotkey while the virtual microphone plays the sentence.
void dictate(const fs::path& dir, const std::string& sentence) {
  const fs::path wav = dir / "speech.wav";
  ASSERT_TRUE(
      rig::run({"flite", "-voice", "kal16", "-t", sentence, "-o", wav.string()}).succeeded());
  ASSERT_TRUE(rig::press_hotkey());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(rig::run({"paplay", "-d", "vmic_feed", wav.string()}, 30).succeeded());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(rig::release_hotkey());
}

bool is_transcription(const RecordedRequest& request) {
  return request.path.find("/audio/transcriptions") != std::string::npos;
}

TEST_P(WordingDictation, TheWordingFilesReachTheRequestsAndThePaste) {
  const WordingCase& c = GetParam();
  rig::require_rig({{"xdotool", "version"}, {"flite", "--version"}, {"paplay", "--version"}});
  const fs::path dir = rig::scratch_dir("wording-e2e", c.name);
  const fs::path settings = dir / "config" / "Tovira";
  write(settings / "vocabulary.txt", "# names the model misspells\nTovira\nØdegård\n");
  write(settings / "replacements.txt", "the rig => the test rig\n");
  write(settings / "modes.json", std::string(R"({"modes": [{"name": "Chat", "apps": [")") +
                                     c.mode_app + R"("], "refine": true, "style": ")" + STYLE +
                                     R"(", "spoken_punctuation": false}]})");

  FakeOpenAIServer server;
  server.set_responder([](const RecordedRequest& request) {
    if (is_transcription(request)) {
      return FakeResponse::transcription("hello from the rig");
    }
    return FakeResponse::completion("Hello from the rig.");
  });
  rig::TextWindow window(dir);
  ASSERT_FALSE(window.failure()) << *window.failure();
  rig::ToviraOptions options;
  options.base_url = server.base_url();
  options.refine = true;
  options.environment = {"XDG_CONFIG_HOME=" + (dir / "config").string()};
  rig::Tovira tovira(dir, options);
  ASSERT_FALSE(tovira.tray_window().empty()) << "no status item appeared";
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // listener running

  dictate(dir, "hello from the rig");
  EXPECT_TRUE(rig::wait_until([&] { return window.text() == "Hello from the test rig."; }))
      << "window shows: " << window.text() << "\nlog:\n"
      << tovira.log();
  // Right after a finished sentence, the next dictation into the same window starts with a space.
  dictate(dir, "hello from the rig");
  EXPECT_TRUE(rig::wait_until([&] {
    return window.text() == "Hello from the test rig. Hello from the test rig.";
  })) << "window shows: "
      << window.text() << "\nlog:\n"
      << tovira.log();
  const process::Outcome outcome = tovira.quit();
  ASSERT_FALSE(outcome.failure) << *outcome.failure;
  const std::vector<std::string> log = rig::lines_of(tovira.log());
  if (c.mode_applies) {
    EXPECT_THAT(log, Contains("[Mode] Chat")) << tovira.log();
  } else {
    EXPECT_THAT(log, Not(Contains("[Mode] Chat"))) << tovira.log();
  }

  std::vector<RecordedRequest> transcriptions;
  std::vector<RecordedRequest> refinements;
  for (const RecordedRequest& request : server.requests()) {
    (is_transcription(request) ? transcriptions : refinements).push_back(request);
  }
  ASSERT_EQ(transcriptions.size(), 2u);
  ASSERT_EQ(refinements.size(), 2u);
  transcriptions.resize(1);  // the second dictation's requests are the same
  ASSERT_NE(transcriptions[0].part("prompt"), nullptr) << "no prompt in the transcription";
  EXPECT_EQ(transcriptions[0].part("prompt")->content, "Tovira, Ødegård");

  const auto body = nlohmann::ordered_json::parse(refinements[0].body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << refinements[0].body;
  EXPECT_EQ(body["messages"][0]["content"], testing::prompt_as_designed());
  std::string user =
      "TRANSCRIPT:\n<<<\nhello from the rig\n>>>\n\nPreferred spellings: Tovira, Ødegård";
  if (c.mode_applies) {
    user += std::string("\nStyle: ") + STYLE;
  }
  EXPECT_EQ(body["messages"][1]["content"], user);

  // The bodies as they went out, for whoever reads this run.
  std::ofstream record(dir / "requests.txt", std::ios::binary);
  for (const RecordedRequest& request : transcriptions) {
    record << "POST " << request.path << "\n";
    for (const auto& part : request.parts) {
      record << "  " << part.name << ": "
             << (part.name == "file" ? std::to_string(part.content.size()) + " bytes of WAV"
                                     : part.content)
             << "\n";
    }
  }
  record << "POST " << refinements[0].path << "\n" << body.dump(2) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Rig, WordingDictation,
                         ::testing::Values(WordingCase{"mode", "Tovira-Text-Window", true},
                                           WordingCase{"no_mode", "Slack", false}),
                         [](const ::testing::TestParamInfo<WordingCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tovira
