// Which encoding of a recording goes up: Ogg Opus where UPLOAD_FORMAT and the service allow, the
// WAV at once where the service refuses Opus, and the refusal remembered for that service.
#include "transcribe/upload_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "transcribe/transcribe.h"

namespace tovira::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class UploadFormatTest : public ClientTest {
 protected:
  // Refusals are remembered outside any object, for the whole process. They are cleared on both
  // sides of a test so that neither an earlier nor a later test is affected.
  UploadFormatTest() { _forget_opus_refusals(); }
  ~UploadFormatTest() override { _forget_opus_refusals(); }

  // A null opus means there is no Opus encoding. The options hold only a pointer, so the vector
  // must outlive the call.
  std::string transcribe(const std::string& format, const std::vector<std::uint8_t>* opus) {
    TranscribeOptions options;
    options.opus = opus;
    options.upload_format = format;
    return transcribe_audio_with(settings(), "en", wav_, std::nullopt, options);
  }
  // The file names of the uploads so far, in order.
  std::vector<std::string> uploads() const {
    std::vector<std::string> names;
    for (const auto& request : server_.requests()) {
      const RecordedPart* file = request.part("file");
      // A request without a file part stays visible in the list, which keeps the count and order
      // of the uploads right.
      names.push_back(file != nullptr ? file->filename : "(none)");
    }
    return names;
  }

  WavBytes wav_ = sample_wav();
  // Only the opening bytes look like Ogg. The tests compare what is uploaded byte for byte and
  // never decode it.
  std::vector<std::uint8_t> opus_ = {'O', 'g', 'g', 'S', 1, 2, 3};
};

TEST_F(UploadFormatTest, OpusGoesUpInPlaceOfTheWavWhenChosen) {
  EXPECT_EQ(transcribe("opus", &opus_), "hello world");
  // This copy has to stay alive while the pointer from part() is in use.
  const RecordedRequest request = server_.requests().at(0);
  const RecordedPart* file = request.part("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "recording.ogg");
  EXPECT_EQ(file->content_type, "audio/ogg");
  EXPECT_EQ(file->content, std::string(opus_.begin(), opus_.end()));
  EXPECT_EQ(request.part("model")->content, "whisper-test");
}

// Four ways to end up with the WAV: it is chosen, "auto" meets a loopback address, the encoding is
// null, or the encoding is empty.
TEST_F(UploadFormatTest, TheWavGoesUpWhenChosenOrLocalOrWithoutAnOpusEncoding) {
  const std::vector<std::uint8_t> empty;
  transcribe("wav", &opus_);
  transcribe("auto", &opus_);  // the fake service is on this machine
  transcribe("opus", nullptr);
  transcribe("opus", &empty);
  EXPECT_THAT(uploads(),
              ElementsAre("recording.wav", "recording.wav", "recording.wav", "recording.wav"));
}

TEST_F(UploadFormatTest, AServiceThatRefusesOpusGetsTheWavAtOnceAndFromThenOn) {
  const struct {
    const char* name;
    // Status 415 is a refusal by itself. A 400 is one only when its text speaks of the format or
    // the codec.
    FakeResponse refusal;
  } cases[] = {
      {"415", FakeResponse::json(415, R"({"error":{"message":"Unsupported Media Type"}})")},
      {"400 naming the format",
       FakeResponse::json(400, R"({"error":{"message":"Invalid file format. Supported formats: )"
                               R"(['flac', 'mp3', 'wav']"}})")},
      {"400 naming the codec", FakeResponse::text(400, "opus codec not supported", "text/plain")},
  };
  for (const auto& c : cases) {
    // Without this the second case would start with the WAV, because the refusal from the first is
    // still remembered for the same address.
    _forget_opus_refusals();
    server_.clear_requests();
    // Only one refusal is queued, so the retry within the same call gets the default answer.
    server_.enqueue(c.refusal);
    EXPECT_EQ(transcribe("opus", &opus_), "hello world") << c.name;
    EXPECT_EQ(transcribe("opus", &opus_), "hello world") << c.name;
    // Two calls make three uploads: the first sends the Ogg, is refused and sends the WAV; the
    // second goes straight to the WAV.
    EXPECT_THAT(uploads(), ElementsAre("recording.ogg", "recording.wav", "recording.wav"))
        << c.name;
    const auto requests = server_.requests();
    // The retry must carry the WAV's own bytes, not the Opus under another file name.
    EXPECT_EQ(requests.at(1).part("file")->content, as_string(wav_)) << c.name;
  }
}

TEST_F(UploadFormatTest, OtherFailuresAreNotTakenForARefusalOfTheFormat) {
  server_.enqueue(FakeResponse::json(400, R"({"error":{"message":"model not found"}})"));
  EXPECT_THROW(transcribe("opus", &opus_), TranscriptionError);
  // The wording matches a refusal but the status is 500, so it counts as an ordinary failure. The
  // third call still sends Ogg, which shows that neither failure was remembered.
  server_.enqueue(FakeResponse::json(500, R"({"error":{"message":"unsupported format"}})"));
  EXPECT_THROW(transcribe("opus", &opus_), TranscriptionError);
  EXPECT_EQ(transcribe("opus", &opus_), "hello world");
  EXPECT_THAT(uploads(), ElementsAre("recording.ogg", "recording.ogg", "recording.ogg"));
}

TEST(UploadFormat, RefusalsAreRememberedPerServiceAndAutoSendsOpusToDistantOnes) {
  _forget_opus_refusals();
  EXPECT_TRUE(sends_opus("auto", "https://api.openai.com/v1"));
  // The setting is trimmed and its case ignored. An explicit "opus" also applies to a loopback
  // address, where "auto" would choose the WAV.
  EXPECT_TRUE(sends_opus(" OPUS ", "http://127.0.0.1:8000/v1"));
  EXPECT_FALSE(sends_opus("auto", "http://127.0.0.1:8000/v1"));
  EXPECT_FALSE(sends_opus("wav", "https://api.openai.com/v1"));
  remember_opus_refused("https://api.groq.com/openai/v1");
  EXPECT_FALSE(sends_opus("auto", "https://api.groq.com/openai/v1"));
  // A remembered refusal overrides even an explicit "opus", but only for the service it was
  // recorded for.
  EXPECT_FALSE(sends_opus("opus", "https://api.groq.com/openai/v1"));
  EXPECT_TRUE(sends_opus("auto", "https://api.openai.com/v1"));
  // This test does not use the fixture, so it has to clear the shared memory itself.
  _forget_opus_refusals();
}

// A kept recording goes up from its file; one larger than the service takes is refused before a
// byte goes out, with a message that says so.
class UploadFromFileTest : public UploadFormatTest {
 protected:
  // The base class has already filled wav_ when this runs. The stream is a temporary, so the file
  // is flushed and closed at the end of the statement.
  UploadFromFileTest() {
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav_.data()),
               static_cast<std::streamsize>(wav_.size()));
  }
  ~UploadFromFileTest() override { std::filesystem::remove(path_); }
  // The process id keeps test processes that run at the same time from sharing a file.
  std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                ("tovira-upload-" + std::to_string(::getpid()) + ".wav");
};

TEST_F(UploadFromFileTest, TheFileGoesUpWhole) {
  wav_ = sample_wav(2u << 20);
  // The constructor wrote the default sample. The file is written again to match the new wav_, or
  // the comparison below would fail.
  std::ofstream(path_, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav_.data()), static_cast<std::streamsize>(wav_.size()));
  EXPECT_EQ(transcribe_file_with(settings(), "en", path_, "pl", {}), "hello world");
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.part("file")->filename, "recording.wav");
  EXPECT_EQ(request.part("file")->content, as_string(wav_));
  EXPECT_EQ(request.part("language")->content, "pl");
}

TEST_F(UploadFromFileTest, ARecordingOverTheLimitIsRefusedUnsent) {
  TranscribeOptions options;
  // One byte below the recording's size. Further down a limit equal to the size is accepted, so
  // the limit itself is still allowed.
  options.upload_limit = wav_.size() - 1;
  const std::string from_file = failure_message<TranscriptionError>(
      [&] { transcribe_file_with(settings(), "en", path_, std::nullopt, options); });
  EXPECT_THAT(from_file, HasSubstr("Recording too large to upload"));
  EXPECT_THAT(from_file, HasSubstr("over the service's"));
  EXPECT_THROW(transcribe_audio_with(settings(), "en", wav_, std::nullopt, options),
               TranscriptionError);
  // The Opus is what goes up: its size is what counts.
  options.opus = &opus_;
  // The limit is still one byte short of the WAV, yet the call succeeds because the 7 bytes of
  // opus_ are what is measured.
  options.upload_format = "opus";
  EXPECT_EQ(transcribe_audio_with(settings(), "en", wav_, std::nullopt, options), "hello world");
  options.opus = nullptr;
  options.upload_limit = wav_.size();
  EXPECT_EQ(transcribe_file_with(settings(), "en", path_, std::nullopt, options), "hello world");
  // Only the two successful calls reached the server; the two refused ones left no request.
  EXPECT_EQ(server_.request_count(), 2u) << "a refused recording was sent";

  std::filesystem::remove(path_);
  EXPECT_THROW(transcribe_file_with(settings(), "en", path_, std::nullopt, {}), TranscriptionError);
}

TEST(UploadLimit, OpenAIsEndpointTakes25MegabytesAndOthersNameNone) {
  EXPECT_EQ(upload_limit_bytes("https://api.openai.com/v1"), 25u << 20);
  EXPECT_EQ(upload_limit_bytes("HTTPS://API.OPENAI.COM/v1/"), 25u << 20);
  // The whole host name has to match, not just its beginning. An absent value means that no limit
  // is known.
  EXPECT_FALSE(upload_limit_bytes("https://api.openai.com.example.net/v1"));
  EXPECT_FALSE(upload_limit_bytes("http://127.0.0.1:8000/v1"));
  // Units are powers of 1024: 1500000392 / 1024^3 is about 1.397, shown as 1.4.
  EXPECT_EQ(size_words(1'500'000'392), "1.4 GB");
  EXPECT_EQ(size_words(25u << 20), "25 MB");
  EXPECT_EQ(size_words(512u << 10), "512 kB");
}

}  // namespace
}  // namespace tovira::testing
