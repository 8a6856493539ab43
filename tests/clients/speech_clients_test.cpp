#include "app/production/speech_clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/production/production.h"
#include "client_fixture.h"
#include "common/service_errors.h"
#include "config/config.h"

namespace tovira::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The production speech seam on the process-wide config: one snapshot per request.
class ConfiguredSpeechTest : public ClientTest {
 protected:
  void SetUp() override {
    config.load_from_environment({{"TOVIRA_OPENAI_API_KEY", TEST_KEY},
                                  {"TOVIRA_OPENAI_BASE_URL", server_.base_url()},
                                  {"TRANSCRIPTION_MODEL", "configured-model"},
                                  {"REFINE_MODEL", "configured-refiner"},
                                  {"TRANSCRIPTION_LANGUAGE", "de"}},
                                 false);
  }
  void TearDown() override { config.load_from_environment({}, false); }

  std::shared_ptr<SpeechService> speech_ = make_speech_clients();
};

TEST_F(ConfiguredSpeechTest, TranscriptionUsesTheConfiguredServiceModelAndLanguage) {
  EXPECT_EQ(speech_->transcribe_audio(sample_wav(), ""), "hello world");
  const RecordedRequest request = server_.requests().at(0);
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + TEST_KEY);
  EXPECT_THAT(request.part_names(), ElementsAre("model", "language", "file"));
  EXPECT_EQ(request.part("model")->content, "configured-model");
  EXPECT_EQ(request.part("language")->content, "de");
}

// Only a distant (https) service is worth a connection opened in advance; a local one is asked
// nothing beyond the dictation's own requests.
TEST_F(ConfiguredSpeechTest, WarmUpLeavesALocalServiceAlone) {
  speech_->warm_up();
  EXPECT_EQ(speech_->transcribe_audio(sample_wav(), ""), "hello world");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a warm-up would have landed
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(ConfiguredSpeechTest, PreviewChunksSendTemperatureZeroAndGiveUpAfterSixSeconds) {
  EXPECT_EQ(speech_->transcribe_preview_chunk(sample_wav(), "auto", "so far"), "hello world");
  const RecordedRequest request = server_.requests().at(0);
  EXPECT_THAT(request.part_names(), ElementsAre("model", "prompt", "temperature", "file"));
  EXPECT_EQ(request.part("temperature")->content, "0.0");

  auto silent = FakeResponse::transcription("too late");
  silent.delay_before_answer = 60;
  server_.enqueue(silent);
  std::string message;
  const double taken = seconds_taken([&] {
    message = failure_message<TranscriptionError>(
        [&] { speech_->transcribe_preview_chunk(sample_wav(), "", std::nullopt); });
  });
  EXPECT_THAT(message, StartsWith("Network error during transcription: "));
  EXPECT_GE(taken, 5.5);
  EXPECT_LT(taken, 15.0);
}

TEST_F(ConfiguredSpeechTest, RefinementUsesTheConfiguredService) {
  server_.enqueue(FakeResponse::completion("Configured."));
  EXPECT_EQ(speech_->refine_text("configured"), "Configured.");
  const auto body = nlohmann::ordered_json::parse(server_.requests().at(0).body);
  EXPECT_EQ(body["model"], "configured-refiner");
  EXPECT_EQ(server_.requests()[0].header("Authorization"), std::string("Bearer ") + TEST_KEY);
}

// A dictation's hints: the vocabulary as the transcription's prompt, the note in the refinement's
// user message; without them the requests are those of today.
TEST_F(ConfiguredSpeechTest, HintsFillThePromptAndTheRefinementNote) {
  const SpeechHints vocabulary{"Tovira, Ødegård", "unused", std::nullopt};
  EXPECT_EQ(speech_->transcribe_with_hints(sample_wav(), nullptr, "", nullptr, vocabulary),
            "hello world");
  EXPECT_EQ(speech_->transcribe_with_hints(sample_wav(), nullptr, "", nullptr, {}), "hello world");
  const auto file = std::filesystem::temp_directory_path() / "tovira-hints-test.wav";
  {
    const WavBytes wav = sample_wav();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  }
  EXPECT_EQ(speech_->transcribe_file_with_hints(file.string(), "", vocabulary), "hello world");
  std::filesystem::remove(file);
  server_.enqueue(FakeResponse::completion("Hello Tovira."));
  EXPECT_EQ(speech_->refine_with_hints("hello tovira",
                                       {"unused", "Preferred spellings: Tovira", std::nullopt}),
            "Hello Tovira.");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  ASSERT_THAT(requests[0].part_names(), ElementsAre("model", "language", "prompt", "file"));
  EXPECT_EQ(requests[0].part("prompt")->content, "Tovira, Ødegård");
  EXPECT_THAT(requests[1].part_names(), ElementsAre("model", "language", "file"));
  ASSERT_NE(requests[2].part("prompt"), nullptr) << "a retry from its file carries the prompt too";
  EXPECT_EQ(requests[2].part("prompt")->content, "Tovira, Ødegård");
  const auto body = nlohmann::ordered_json::parse(requests[3].body);
  EXPECT_EQ(body["messages"][1]["content"],
            "TRANSCRIPT:\n<<<\nhello tovira\n>>>\n\nPreferred spellings: Tovira");
}

// A switch between two requests reaches the next one whole; nothing of the first is kept.
TEST_F(ClientTest, EveryRequestTakesItsOwnSnapshot) {
  ServiceSettings current = settings();
  std::string language = "pl";
  SpeechClients speech(SpeechSettingsSource{[&] { return current; }, [&] { return language; }});

  EXPECT_EQ(speech.transcribe_audio(sample_wav(), ""), "hello world");
  current = ServiceSettings{"sk-second-profile-key", server_.base_url(), "second-model",
                            "second-refiner"};
  language = "fr";
  EXPECT_EQ(speech.transcribe_audio(sample_wav(), ""), "hello world");
  server_.enqueue(FakeResponse::completion("Done."));
  EXPECT_EQ(speech.refine_text("done"), "Done.");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + TEST_KEY);
  EXPECT_EQ(requests[0].part("model")->content, "whisper-test");
  EXPECT_EQ(requests[0].part("language")->content, "pl");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-second-profile-key");
  EXPECT_EQ(requests[1].part("model")->content, "second-model");
  EXPECT_EQ(requests[1].part("language")->content, "fr");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer sk-second-profile-key");
  EXPECT_EQ(nlohmann::ordered_json::parse(requests[2].body)["model"], "second-refiner");
}

// The final transcription sends the recording's Opus as the configured format says, read per
// request.
TEST_F(ClientTest, TheRecordingGoesUpInTheConfiguredFormat) {
  std::string format = "opus";
  SpeechClients speech(SpeechSettingsSource{[&] { return settings(); }, [] { return "en"; },
                                            [&] { return format; }});
  const OpusBytes opus{'O', 'g', 'g', 'S'};
  EXPECT_EQ(speech.transcribe_recording(sample_wav(), &opus, "", nullptr), "hello world");
  format = "wav";
  EXPECT_EQ(speech.transcribe_recording(sample_wav(), &opus, "", nullptr), "hello world");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].part("file")->filename, "recording.ogg");
  EXPECT_EQ(requests[1].part("file")->filename, "recording.wav");
}

}  // namespace
}  // namespace tovira::testing
