// A dictation whose request begins at the press, from the hotkey to the paste: the controller
// with the real speech clients, against a raw service on loopback that shows each body byte.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/production/speech_clients.h"
#include "fakes.h"
#include "stream_server.h"
#include "transcribe/streamed_transcription.h"
#include "transcribe/upload_format.h"

namespace tovira {
namespace {

using testing::StreamServer;
using Requests = std::vector<StreamServer::Request>;

constexpr const char* TEST_KEY = "sk-test-0123456789abcdef";

// The live encoder's part: Ogg bytes that grow while the hotkey is held, the whole of them at
// the release.
class GrowingEncoder : public testing::FakeUploadEncoder {
 public:
  void speak(std::size_t count) {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) {
      bytes_.push_back(static_cast<std::uint8_t>((bytes_.size() * 7 + 3) % 251));
    }
    opus = bytes_;
  }
  std::size_t copy_encoded(std::size_t from, OpusBytes& out) override {
    const std::lock_guard lock(mutex_);
    out.clear();
    if (from < bytes_.size()) {
      out.assign(bytes_.begin() + static_cast<long>(from), bytes_.end());
    }
    return bytes_.size();
  }
  // As the live encoder: once finished, nothing more is to be had while encoding.
  std::optional<OpusBytes> finish(const WavBytes& whole) override {
    auto result = FakeUploadEncoder::finish(whole);
    const std::lock_guard lock(mutex_);
    handed_over_ = bytes_;
    bytes_.clear();
    return result;
  }
  void begin() override {
    FakeUploadEncoder::begin();
    const std::lock_guard lock(mutex_);
    bytes_.clear();
    handed_over_.clear();
    opus = bytes_;
  }
  // What the hold encoded: its bytes so far, or those handed over at the release.
  [[nodiscard]] std::string whole() {
    const std::lock_guard lock(mutex_);
    const OpusBytes& bytes = bytes_.empty() ? handed_over_ : bytes_;
    return {bytes.begin(), bytes.end()};
  }

 private:
  std::mutex mutex_;
  OpusBytes bytes_;
  OpusBytes handed_over_;
};

class EarlyUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    _forget_stream_refusals();
    _forget_opus_refusals();
  }
  void TearDown() override { SetUp(); }

  // The application with the real clients pointed at `server`, sending Opus to it.
  std::unique_ptr<VoiceToTextApp> make_app(const StreamServer& server) {
    AppServices services = rig.services();
    services.speech = std::make_shared<SpeechClients>(
        SpeechSettingsSource{[url = server.base_url()] {
                               return ServiceSettings{TEST_KEY, url, "whisper-test", "refine-test"};
                             },
                             [] { return std::string("en"); }, [] { return std::string("opus"); }});
    services.upload_encoder = encoder;
    auto app = std::make_unique<VoiceToTextApp>(services, "Linux");
    app->dictation().refine_enabled = false;
    return app;
  }
  // A hold of `spoken` bytes, once the service has them; then the release, and its run.
  void dictate(VoiceToTextApp& app, const StreamServer& server, std::size_t spoken,
               const std::function<bool(const Requests&)>& before_release) {
    app.controller().on_hotkey_press();
    encoder->speak(spoken);
    ASSERT_TRUE(server.wait_for(before_release));
    encoder->speak(400);
    app.controller().on_hotkey_release();
    ASSERT_EQ(app.dictation().state(), AppState::PROCESSING);
    rig.tasks->run_next_background();
  }
  static std::vector<StreamServer::Request> chunked(const Requests& requests) {
    std::vector<StreamServer::Request> found;
    for (const auto& request : requests)
      if (request.chunked) found.push_back(request);
    return found;
  }

  static bool first_has_all(const Requests& requests) {
    return !requests.empty() && requests[0].body.size() >= 180000;
  }

  testing::Rig rig;
  std::shared_ptr<GrowingEncoder> encoder = std::make_shared<GrowingEncoder>();
};

TEST_F(EarlyUpload, TheHoldsRequestCarriesTheRecordingAndIsAnsweredAtTheRelease) {
  StreamServer server;
  auto app = make_app(server);
  dictate(*app, server, 3000, [](const Requests& r) {
    return !r.empty() && r[0].body.size() >= 3000 && !r[0].complete;
  });
  EXPECT_EQ(app->dictation().state(), AppState::IDLE);
  EXPECT_EQ(rig.desktop->events.back(), "sound:Pop");
  EXPECT_NE(std::ranges::find(rig.desktop->events, "paste:streamed words"),
            rig.desktop->events.end());
  const Requests seen = server.requests();
  ASSERT_EQ(seen.size(), 1u) << "the recording went up twice";
  EXPECT_TRUE(seen[0].chunked);
  EXPECT_TRUE(seen[0].whole_form());
  EXPECT_NE(seen[0].body.find(encoder->whole()), std::string::npos);
}

// Silence, a slip of the finger, a cancel, no audio at all: the service saw the request begin
// and never its end, so it has nothing to transcribe, and nothing is pasted.
TEST_F(EarlyUpload, AHoldThatEndsWithNothingToSendIsNeverTranscribed) {
  const struct {
    const char* name;
    std::optional<WavBytes> recorded;
    bool cancel;
  } cases[] = {
      {"silence", testing::tone_wav(1.0, 0.0), false},
      {"too short", testing::tone_wav(0.05, 0.3), false},
      {"no audio", std::nullopt, false},
      {"cancelled", testing::tone_wav(1.0, 0.3), true},
  };
  for (const auto& c : cases) {
    StreamServer server;
    auto app = make_app(server);
    rig.recorder->stop_result = c.recorded;
    rig.desktop->events.clear();
    app->controller().on_hotkey_press();
    encoder->speak(2000);
    ASSERT_TRUE(server.wait_for([](const Requests& r) {
      return !r.empty() && r[0].body.size() >= 2000;
    })) << c.name;
    if (c.cancel) {
      app->controller().cancel_recording();
    } else {
      app->controller().on_hotkey_release();
    }
    ASSERT_TRUE(server.wait_for([](const Requests& r) { return r[0].closed; })) << c.name;
    const Requests seen = server.requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_FALSE(seen[0].complete) << c.name;
    EXPECT_FALSE(seen[0].whole_form()) << c.name;
    EXPECT_FALSE(seen[0].answered) << c.name;
    EXPECT_TRUE(rig.tasks->background.empty()) << c.name;
    for (const auto& event : rig.desktop->events) {
      EXPECT_FALSE(event.starts_with("paste:")) << c.name << ": " << event;
    }
    app->dictation().set_state(AppState::IDLE);
  }
}

// The first hold learns the refusal and its recording goes whole at the release; the next hold
// sends no streamed body at all.
TEST_F(EarlyUpload, ARefusingServiceGetsTheWholeRecordingNowAndFromThenOn) {
  StreamServer server({.refuse_chunked_with = 411});
  auto app = make_app(server);
  dictate(*app, server, 2000, [](const Requests& r) { return !r.empty() && r[0].answered; });
  const std::string first = encoder->whole();
  dictate(*app, server, 2000, [](const Requests& r) { return r.size() >= 2; });

  const Requests seen = server.requests();
  EXPECT_EQ(chunked(seen).size(), 1u) << "a refused stream was tried again";
  std::vector<std::string> wholes;
  for (const auto& request : seen) {
    if (!request.chunked && request.whole_form()) wholes.push_back(request.body);
  }
  ASSERT_EQ(wholes.size(), 2u);
  EXPECT_NE(wholes[0].find(first), std::string::npos);
  EXPECT_NE(wholes[1].find(encoder->whole()), std::string::npos);
  int pastes = 0;
  for (const auto& event : rig.desktop->events)
    pastes += event == "paste:streamed words";
  EXPECT_EQ(pastes, 2);
}

// The line breaks while the user speaks: at the release the recording goes whole on one fresh
// connection, at once.
TEST_F(EarlyUpload, AStreamDroppedDuringTheHoldCostsOneReconnect) {
  StreamServer server({.drop_chunked_after = 1000});
  auto app = make_app(server);
  dictate(*app, server, 3000, [](const Requests& r) { return !r.empty() && r[0].closed; });
  EXPECT_EQ(server.connections(), 2);
  const Requests seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].chunked);
  EXPECT_TRUE(seen[1].whole_form());
  EXPECT_NE(std::ranges::find(rig.desktop->events, "paste:streamed words"),
            rig.desktop->events.end());
}

// The encoding failed by the release: the stream never ends, and the WAV goes instead.
TEST_F(EarlyUpload, WithoutTheEncodingTheStreamIsAbandonedForTheWav) {
  StreamServer server;
  auto app = make_app(server);
  app->controller().on_hotkey_press();
  encoder->speak(2000);
  ASSERT_TRUE(
      server.wait_for([](const Requests& r) { return !r.empty() && r[0].body.size() >= 2000; }));
  encoder->opus.reset();
  app->controller().on_hotkey_release();
  rig.tasks->run_next_background();
  ASSERT_TRUE(server.wait_for([](const Requests& r) { return r.size() == 2 && r[0].closed; }));
  const Requests seen = server.requests();
  EXPECT_FALSE(seen[0].complete);
  EXPECT_NE(seen[1].body.find("filename=\"recording.wav\""), std::string::npos);
  EXPECT_NE(std::ranges::find(rig.desktop->events, "paste:streamed words"),
            rig.desktop->events.end());
}

// On a line that carries nothing, the preview's requests wait while the streamed upload is
// behind (a minute of speech is behind; no send buffer of the system's hides it); on a line that
// keeps up they go.
TEST_F(EarlyUpload, PreviewsMakeWayForAStreamThatIsBehind) {
  for (const bool stalled : {false, true}) {
    StreamServer server({.never_read = stalled});
    SpeechClients speech({[url = server.base_url()] {
                            return ServiceSettings{TEST_KEY, url, "whisper-test", "refine-test"};
                          },
                          [] { return std::string("en"); }, [] { return std::string("opus"); }});
    encoder->begin();
    auto early =
        speech.begin_early_upload("en", {}, [encoder = encoder](std::size_t from, OpusBytes& out) {
          return encoder->copy_encoded(from, out);
        });
    ASSERT_NE(early, nullptr);
    const auto preview = [&] {
      return speech.transcribe_preview_chunk(testing::tone_wav(0.5, 0.3), "en", std::nullopt);
    };
    if (stalled) {
      // A minute of speech at the upload's bit rate, which the line never takes.
      encoder->speak(180000);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_THROW(
          {
            try {
              preview();
            } catch (const TranscriptionError& error) {
              EXPECT_STREQ(error.what(), "Preview skipped: the recording's upload is behind");
              throw;
            }
          },
          TranscriptionError);
      EXPECT_EQ(server.connections(), 1) << "a preview went out";
    } else {
      encoder->speak(180000);
      ASSERT_TRUE(server.wait_for([](const Requests& r) { return first_has_all(r); }));
      EXPECT_EQ(preview(), "streamed words");
    }
    early->abort();
  }
}

// What the controller does with the hold's early request at the release, in order: finished with
// the recording's Opus, or aborted, and whether the whole recording then goes as before.
class RecordedEarly : public tovira::EarlyUpload {
 public:
  RecordedEarly(std::vector<std::string>& events, std::optional<std::string> answer)
      : events_(events), answer_(std::move(answer)) {}
  std::optional<std::string> finish(const OpusBytes& opus, UploadProgress* upload) override {
    events_.push_back("finish " + std::to_string(opus.size()) +
                      (upload != nullptr ? " reported" : ""));
    return answer_;
  }
  void abort() noexcept override { events_.push_back("abort"); }

 private:
  std::vector<std::string>& events_;
  std::optional<std::string> answer_;
};

class EarlySpeech : public testing::FakeSpeech {
 public:
  std::unique_ptr<tovira::EarlyUpload> begin_early_upload(const std::string& language,
                                                          const SpeechHints& /*hints*/,
                                                          EncodedSoFar encoded) override {
    events.push_back("begin " + language + (encoded ? " with encoding" : ""));
    return std::make_unique<RecordedEarly>(events, answer);
  }
  std::string transcribe_recording(const WavBytes& wav, const OpusBytes* opus,
                                   const std::string& language, UploadProgress* upload) override {
    events.push_back("whole");
    return FakeSpeech::transcribe_recording(wav, opus, language, upload);
  }
  std::vector<std::string> events;
  std::optional<std::string> answer;
};

TEST(EarlyUploadAtTheRelease, IsFinishedWithTheOpusOrAbortedBeforeTheWholeRecordingGoes) {
  const struct {
    const char* name;
    std::optional<std::string> answer;
    bool encoded;
    std::vector<std::string> events;
    std::string pasted;
  } cases[] = {
      {"streamed",
       "from the stream",
       true,
       {"begin en with encoding", "finish 4 reported"},
       "from the stream"},
      {"not taken as streamed",
       std::nullopt,
       true,
       {"begin en with encoding", "finish 4 reported", "whole"},
       "hello world"},
      {"no encoding",
       "from the stream",
       false,
       {"begin en with encoding", "abort", "whole"},
       "hello world"},
  };
  for (const auto& c : cases) {
    testing::Rig rig;
    auto speech = std::make_shared<EarlySpeech>();
    speech->answer = c.answer;
    rig.speech = speech;
    if (!c.encoded) rig.upload_encoder->opus.reset();
    auto app = rig.make_app();
    app->dictation().refine_enabled = false;
    app->controller().on_hotkey_press();
    app->controller().on_hotkey_release();
    rig.tasks->run_next_background();
    EXPECT_EQ(speech->events, c.events) << c.name;
    EXPECT_NE(std::ranges::find(rig.desktop->events, "paste:" + c.pasted),
              rig.desktop->events.end())
        << c.name;
  }
}

}  // namespace
}  // namespace tovira
