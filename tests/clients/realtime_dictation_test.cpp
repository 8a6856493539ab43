// The realtime session in the controller's seams: the dictation's text comes from the session,
// and a session that fails in any way leaves the recording to the ordinary upload, whole.
#include "app/production/realtime_dictation.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.h"
#include "common/service_errors.h"
#include "fake_realtime.h"

namespace tovira {
namespace {

using testing::FakeRealtime;

QCoreApplication& qt_application() {
  static int argc = 1;
  static char name[] = "realtime_dictation_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  return application;
}

// The ordinary upload: says what it was sent.
class UploadingSpeech : public SpeechService {
 public:
  std::string transcribe_audio(const WavBytes& wav_bytes, const std::string& language) override {
    const std::lock_guard lock(mutex_);
    uploads_.push_back(wav_bytes);
    languages_.push_back(language);
    return "from the upload";
  }
  std::string transcribe_preview_chunk(const WavBytes& /*wav*/, const std::string& /*language*/,
                                       const std::optional<std::string>& /*prompt*/) override {
    return {};
  }
  std::string refine_text(const std::string& raw_text) override { return raw_text; }

  [[nodiscard]] std::string engine_for(const SpeechHints& /*hints*/) const override {
    return "service whisper-1";
  }
  std::unique_ptr<EarlyUpload> begin_early_upload(const std::string& /*language*/,
                                                  const SpeechHints& /*hints*/,
                                                  EncodedSoFar /*encoded*/) override {
    ++early_uploads;
    return nullptr;
  }

  std::vector<WavBytes> uploads() {
    const std::lock_guard lock(mutex_);
    return uploads_;
  }
  int early_uploads = 0;  // holds whose request was asked to begin at the press

 private:
  std::mutex mutex_;
  std::vector<WavBytes> uploads_;
  std::vector<std::string> languages_;
};

class RealtimeDictationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_application();
    recording.resize(8000);
    for (std::size_t i = 0; i < recording.size(); ++i) {
      recording[i] = 0.3F * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    }
    wav = encode_wav(recording.data(), recording.size(), 1, 16000);
  }

  // The encoder and the speech seam over one session, as the composition root makes them.
  void make(std::optional<std::string> url, double answer_timeout = 5.0) {
    realtime::RealtimeSession::Options options;
    options.source = [this](std::size_t first, std::vector<float>& out) {
      out.assign(recording.begin() + static_cast<std::ptrdiff_t>(first), recording.end());
      return recording.size();
    };
    options.period = 0.01;
    options.connect_timeout = 2.0;
    options.answer_timeout = answer_timeout;
    RealtimeParts parts;
    parts.session = std::make_shared<realtime::RealtimeSession>(std::move(options));
    parts.default_language = [] { return std::string("en"); };
    parts.on_fallback = [this](const std::string& why) {
      const std::lock_guard lock(mutex);
      fallbacks.push_back(why);
    };
    parts.request = [url]() -> std::optional<realtime::SessionRequest> {
      if (!url) return std::nullopt;
      return realtime::SessionRequest{*url, "sk-realtime", "gpt-4o-transcribe", "en"};
    };
    encoder = std::make_shared<RealtimeEncoder>(nullptr, parts);
    speech = std::make_shared<RealtimeSpeech>(upload, parts);
  }

  // A hold and its release as the controller runs them.
  std::string dictate(const SpeechHints& hints = {}, UploadProgress* progress = nullptr) {
    encoder->begin();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    encoder->finish(wav);
    return speech->transcribe_with_hints(wav, nullptr, "", progress, hints);
  }

  std::vector<std::string> told() {
    const std::lock_guard lock(mutex);
    return fallbacks;
  }

  std::vector<float> recording;
  WavBytes wav;
  std::mutex mutex;
  std::vector<std::string> fallbacks;  // what on_fallback was told
  std::shared_ptr<UploadingSpeech> upload = std::make_shared<UploadingSpeech>();
  std::shared_ptr<RealtimeEncoder> encoder;
  std::shared_ptr<RealtimeSpeech> speech;
};

TEST_F(RealtimeDictationTest, TheTextComesFromTheSessionAndNothingIsUploaded) {
  FakeRealtime service({});
  make(service.url());
  EXPECT_EQ(dictate(), "hello from the realtime service");
  EXPECT_TRUE(upload->uploads().empty());
  EXPECT_EQ(told(), std::vector<std::string>{""});  // worked: no failure to tell
  // A retry of the same recording, later, is the upload's: the session served its hold once.
  EXPECT_EQ(speech->transcribe_with_hints(wav, nullptr, "", nullptr, {}), "from the upload");
}

TEST_F(RealtimeDictationTest, ASessionThatFailsLeavesTheWholeRecordingToTheUpload) {
  using Fault = FakeRealtime::Fault;
  for (const Fault fault : {Fault::REFUSE_KEY, Fault::ERROR_ON_COMMIT, Fault::CLOSE_ON_COMMIT,
                            Fault::DROP_ON_AUDIO, Fault::FAIL_ITEM, Fault::SILENT_ON_COMMIT}) {
    FakeRealtime service({.fault = fault, .key = "another key"});
    upload = std::make_shared<UploadingSpeech>();
    fallbacks.clear();
    make(service.url(), 1.0);
    EXPECT_EQ(dictate(), "from the upload") << static_cast<int>(fault);
    ASSERT_EQ(told().size(), 1U) << static_cast<int>(fault);
    EXPECT_FALSE(told().front().empty()) << static_cast<int>(fault);
    ASSERT_EQ(upload->uploads().size(), 1U) << static_cast<int>(fault);
    EXPECT_EQ(upload->uploads().front(), wav) << static_cast<int>(fault);
  }
}

TEST_F(RealtimeDictationTest, WithoutASessionToTakeTheDictationGoesByUpload) {
  FakeRealtime service({});
  const struct {
    const char* name;
    bool realtime;
    SpeechHints hints;
  } cases[] = {
      {"TRANSCRIPTION_MODE=upload", false, {}},
      {"a mode that wants the built-in engine", true, {"", "", "local"}},
  };
  for (const auto& c : cases) {
    upload = std::make_shared<UploadingSpeech>();
    make(c.realtime ? std::optional(service.url()) : std::nullopt);
    EXPECT_EQ(dictate(c.hints), "from the upload") << c.name;
    EXPECT_EQ(upload->uploads().size(), 1U) << c.name;
  }
  EXPECT_EQ(service.seen().types.back(), "input_audio_buffer.append");  // never committed
}

// The seam's other questions reach the upload beneath: the history names the engine, and a hold
// without a session streams its request as it would without realtime. A hold the session takes
// streams nothing beside it, or the audio would go up twice.
TEST_F(RealtimeDictationTest, TheUploadBeneathAnswersForTheEngineAndStreamsOnlyWithoutASession) {
  const struct {
    const char* name;
    bool realtime;
    SpeechHints hints;
    int streamed;
  } cases[] = {
      {"TRANSCRIPTION_MODE=upload", false, {}, 1},
      {"a session for the hold", true, {}, 0},
      {"a mode that wants the built-in engine", true, {"", "", "local"}, 1},
  };
  for (const auto& c : cases) {
    upload = std::make_shared<UploadingSpeech>();
    make(c.realtime ? std::optional<std::string>("ws://127.0.0.1:9/v1/realtime") : std::nullopt);
    EXPECT_EQ(speech->engine_for(c.hints), "service whisper-1") << c.name;
    EXPECT_EQ(speech->begin_early_upload("en", c.hints, {}), nullptr) << c.name;
    EXPECT_EQ(upload->early_uploads, c.streamed) << c.name;
  }
}

// The encoder beneath still feeds a hold's streamed request: hiding what it encoded so far would
// leave the request's body to go up whole at the release.
TEST_F(RealtimeDictationTest, TheEncoderBeneathStillGivesWhatItEncodedSoFar) {
  class Encoded : public UploadEncoder {
   public:
    void begin() override {}
    std::optional<OpusBytes> finish(const WavBytes& /*whole*/) override { return std::nullopt; }
    void discard() override {}
    std::size_t copy_encoded(std::size_t from, OpusBytes& out) override {
      const OpusBytes so_far{'O', 'g', 'g', 'S', 1, 2};
      out.assign(so_far.begin() + static_cast<std::ptrdiff_t>(std::min(from, so_far.size())),
                 so_far.end());
      return so_far.size();
    }
  };
  RealtimeEncoder over(std::make_shared<Encoded>(), {});
  OpusBytes out;
  EXPECT_EQ(over.copy_encoded(2, out), 6U);
  EXPECT_EQ(out, (OpusBytes{'g', 'S', 1, 2}));
  RealtimeEncoder alone(nullptr, {});
  EXPECT_EQ(alone.copy_encoded(0, out), 0U);
  EXPECT_TRUE(out.empty());
}

TEST_F(RealtimeDictationTest, ACancelWhileWaitingEndsTheDictationWithoutAnUpload) {
  FakeRealtime service({.fault = FakeRealtime::Fault::SILENT_ON_COMMIT});
  make(service.url(), 30.0);
  UploadProgress progress;
  std::thread canceller([&progress] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    progress.cancelled = true;
  });
  EXPECT_THROW(dictate({}, &progress), TranscriptionError);
  canceller.join();
  EXPECT_TRUE(upload->uploads().empty());
}

}  // namespace
}  // namespace tovira
