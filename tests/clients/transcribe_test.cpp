/*
 * Runs transcribe_audio_with against the fixture's local server and checks both directions: the
 * form that goes out, and the text or exception that comes back. A test queues an answer on
 * server_, calls transcribe() or failure(), then compares the result or the recorded request. The
 * answer has to be queued before the call that uses it; with nothing queued the server answers
 * with the transcript "hello world". Failures are compared by message text, so a change of wording
 * in the client shows up here. The last test checks the number formatting alone and needs no
 * server.
 */
#include "transcribe/transcribe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "client_fixture.h"
#include "common/text.h"

namespace tovira::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class TranscribeTest : public ClientTest {
 protected:
  // With no arguments this sends no explicit language, so the default "en" goes into the form. The
  // default language is a parameter because one test varies it too.
  std::string transcribe(const std::optional<std::string>& language = std::nullopt,
                         const TranscribeOptions& options = {},
                         const std::string& default_language = "en") {
    return transcribe_audio_with(settings(), default_language, wav_, language, options);
  }
  // Returns the message of the TranscriptionError the call throws. The language is left absent, so
  // the options are the only thing a caller can vary.
  std::string failure(const TranscribeOptions& options = {}) {
    return failure_message<TranscriptionError>([&] { transcribe(std::nullopt, options); });
  }

  WavBytes wav_ = sample_wav();
};

TEST_F(TranscribeTest, PostsTheRecordingAsAMultipartForm) {
  TranscribeOptions options;
  options.prompt = "the last words";
  // Zero is a real setting here: it must reach the form as "0.0" and not be mistaken for an unset
  // temperature.
  options.temperature = 0.0;
  EXPECT_EQ(transcribe("pl", options), "hello world");

  // An assertion, not an expectation, because the next line indexes the first request.
  ASSERT_EQ(server_.request_count(), 1u);
  const RecordedRequest request = server_.requests()[0];
  EXPECT_EQ(request.path, "/v1/audio/transcriptions");
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + TEST_KEY);
  // With an Expect header the client could hold the body back until the server sends an interim
  // answer.
  EXPECT_FALSE(request.header("Expect"));
  EXPECT_THAT(request.header("Content-Type").value_or(""), StartsWith("multipart/form-data"));

  // The order is checked along with the names. Stopping here on a mismatch also keeps the indexes
  // 0 to 4 used below within range.
  ASSERT_THAT(request.part_names(),
              ElementsAre("model", "language", "prompt", "temperature", "file"));
  const struct {
    std::size_t index;
    const char* content;
  } text_parts[] = {{0, "whisper-test"}, {1, "pl"}, {2, "the last words"}, {3, "0.0"}};
  for (const auto& part : text_parts) {
    EXPECT_EQ(request.parts[part.index].content, part.content);
    // Plain fields carry neither a file name nor a type of their own; only the recording is sent
    // as a file.
    EXPECT_EQ(request.parts[part.index].filename, "");
    EXPECT_EQ(request.parts[part.index].content_type, "");
  }
  const RecordedPart& file = request.parts[4];
  EXPECT_EQ(file.filename, "recording.wav");
  EXPECT_EQ(file.content_type, "audio/wav");
  EXPECT_EQ(file.content, as_string(wav_));
}

TEST_F(TranscribeTest, OptionalPartsFollowTheLanguagePromptAndTemperatureRules) {
  const struct {
    const char* name;
    // Absent and empty mean the same: both fall back to the default language. "auto" or an empty
    // string as the outcome leaves the field out.
    std::optional<std::string> language;
    std::string default_language;
    // In the table {} is an absent prompt and "" is a prompt that is set but empty. Neither is
    // sent.
    std::optional<std::string> prompt;
    std::optional<double> temperature;
    std::vector<std::pair<std::string, std::string>> expected;  // text parts after "model"
  } cases[] = {
      {"absent language takes the default", std::nullopt, "en", {}, {}, {{"language", "en"}}},
      {"empty language takes the default", "", "de", {}, {}, {{"language", "de"}}},
      {"argument beats the default", "pl", "en", {}, {}, {{"language", "pl"}}},
      {"auto sends no language", "auto", "en", {}, {}, {}},
      {"absent language, default auto", std::nullopt, "auto", {}, {}, {}},
      {"empty language, default auto", "", "auto", {}, {}, {}},
      {"empty default", std::nullopt, "", {}, {}, {}},
      {"empty prompt is not sent", "auto", "en", "", {}, {}},
      {"prompt is sent", "auto", "en", "earlier words", {}, {{"prompt", "earlier words"}}},
      {"temperature 0.2", "auto", "en", {}, 0.2, {{"temperature", "0.2"}}},
      {"temperature 1", "auto", "en", {}, 1.0, {{"temperature", "1.0"}}},
      {"everything",
       "fr",
       "en",
       "p",
       0.0,
       {{"language", "fr"}, {"prompt", "p"}, {"temperature", "0.0"}}},
  };
  for (const auto& c : cases) {
    // Without this, at(0) below would keep returning the request of the first case.
    server_.clear_requests();
    TranscribeOptions options;
    options.prompt = c.prompt;
    options.temperature = c.temperature;
    transcribe(c.language, options, c.default_language);

    const RecordedRequest request = server_.requests().at(0);
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& part : request.parts) {
      // Leaves only the optional fields, in the order sent. An empty expected list therefore
      // demands that none of them was sent.
      if (part.name != "model" && part.name != "file") sent.emplace_back(part.name, part.content);
    }
    EXPECT_THAT(sent, ElementsAreArray(c.expected)) << c.name;
    // The fixed parts frame the optional ones: the last case gives model, language, prompt,
    // temperature, file.
    EXPECT_EQ(request.parts.front().name, "model") << c.name;
    EXPECT_EQ(request.parts.back().name, "file") << c.name;
  }
}

TEST_F(TranscribeTest, ReadsTheTranscriptFromEachAcceptedShape) {
  const struct {
    const char* body;
    const char* expected;
  } cases[] = {
      {R"({"text":"  hello world\n "})", "hello world"},
      {R"({"text":"\u00a0\u2003zażółć gęślą\u3000\r\n"})", "zażółć gęślą"},
      {R"({"text":"from text","transcription":"from transcription"})", "from text"},
      {R"({"transcription":" only transcription "})", "only transcription"},
      {R"("  a bare string  ")", "a bare string"},
      {R"({"text":""})", ""},
      {R"({"text":"   "})", ""},
  };
  for (const auto& c : cases) {
    server_.enqueue(FakeResponse::json(200, c.body));
    EXPECT_EQ(transcribe(), c.expected) << c.body;
  }
}

TEST_F(TranscribeTest, EachFailingAnswerHasItsMessage) {
  // Balanced brackets, 100000 levels deep: a reader that recursed once per level could exhaust the
  // stack. The client is expected to report such a body as unreadable.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    FakeResponse response;
    // Statuses 201 and 204 count as failures too. A JSON body is quoted in compact form with its
    // keys in their original order ("z" stays before "a"), other text is quoted as it came, and
    // each invalid byte becomes one U+FFFD. A 200 answer without a usable string gets the other
    // wording.
    std::string expected;
  } cases[] = {
      {FakeResponse::json(401, R"({"error":{"message":"Invalid key","code":"invalid_api_key"}})"),
       R"(Transcription failed with status 401: {"error":{"message":"Invalid key","code":"invalid_api_key"}})"},
      {FakeResponse::json(400, R"({ "z": 1, "a": "Zła wartość" })"),
       R"(Transcription failed with status 400: {"z":1,"a":"Zła wartość"})"},
      {FakeResponse::text(502, "<html><body>Bad Gateway</body></html>"),
       "Transcription failed with status 502: <html><body>Bad Gateway</body></html>"},
      {FakeResponse::json(201, R"({"text":"created"})"),
       R"(Transcription failed with status 201: {"text":"created"})"},
      {FakeResponse::text(204, ""), "Transcription failed with status 204: "},
      {FakeResponse::text(500, "broken \xff\xfe body"),
       "Transcription failed with status 500: broken \uFFFD\uFFFD body"},
      {FakeResponse::json(200, R"({"error":{"message":"no text"}})"),
       R"(Unexpected response format: {"error":{"message":"no text"}})"},
      {FakeResponse::json(200, "[1,2]"), "Unexpected response format: [1,2]"},
      {FakeResponse::json(200, "42"), "Unexpected response format: 42"},
      {FakeResponse::json(200, "true"), "Unexpected response format: true"},
      {FakeResponse::json(200, "null"), "Unexpected response format: null"},
      {FakeResponse::json(200, R"({"text":5})"), R"(Unexpected response format: {"text":5})"},
      {FakeResponse::json(200, R"({"text":null})"), R"(Unexpected response format: {"text":null})"},
  };
  for (const auto& c : cases) {
    server_.enqueue(c.response);
    EXPECT_EQ(failure(), c.expected) << c.response.body;
  }

  // Bodies the JSON reader rejects: described, never a crash, always valid UTF-8.
  for (const std::string& body : {std::string("not json"), std::string("{\"text\":\"\xff\"}"),
                                  std::string("{\"text\":"), deep}) {
    server_.enqueue(FakeResponse::json(200, body));
    const std::string message = failure();
    EXPECT_THAT(message, StartsWith("Unreadable answer during transcription: "))
        << body.substr(0, 20);
    // Something must follow the prefix, so that the message gives a reason.
    EXPECT_GT(message.size(), std::string("Unreadable answer during transcription: ").size());
    EXPECT_TRUE(text::is_valid_utf8(message));
  }
  // With a failing status the same body is not reported as unreadable: the status comes first and
  // the start of the raw text is quoted.
  server_.enqueue(FakeResponse::json(500, deep));
  EXPECT_THAT(failure(), StartsWith("Transcription failed with status 500: [[[["));
}

TEST_F(TranscribeTest, TheKeyNeverAppearsInAMessage) {
  // The server repeats the key in its answer, and error messages quote the answer, so the key has
  // to be masked on the way.
  const std::string echo = std::string(R"({"error":"bad key )") + TEST_KEY + R"("})";
  server_.enqueue(FakeResponse::json(401, echo));
  const std::string message = failure();
  EXPECT_THAT(message, Not(HasSubstr(TEST_KEY)));
  EXPECT_EQ(message, R"(Transcription failed with status 401: {"error":"bad key ***"})");
}

TEST_F(TranscribeTest, TransportFailuresAreNetworkErrors) {
  auto dropped = FakeResponse::json(200, R"({"text":"never complete"})");
  // The connection closes after 8 bytes, so the complete answer never arrives even though the
  // status would be 200.
  dropped.close_after_bytes = 8;
  server_.enqueue(dropped);
  EXPECT_THAT(failure(), StartsWith("Network error during transcription: "));

  auto silent = FakeResponse::transcription("too late");
  silent.delay_before_answer = 30;
  server_.enqueue(silent);
  TranscribeOptions short_wait;
  short_wait.timeout = 1.0;
  std::string message;
  // seconds_taken returns the duration, so the message leaves the lambda through a captured
  // variable. The bound of 6 seconds leaves slack above the 1 second timeout and stays far below
  // the server's 30 second delay.
  const double taken = seconds_taken([&] { message = failure(short_wait); });
  EXPECT_THAT(message, StartsWith("Network error during transcription: "));
  EXPECT_LT(taken, 6.0);
}

TEST_F(TranscribeTest, AServiceOutOfReachIsNamedWithoutItsCredentials) {
  ServiceSettings gone = unreachable();
  const std::string address = gone.base_url;
  const std::string refused = failure_message<TranscriptionError>(
      [&] { transcribe_audio_with(gone, "en", wav_, std::nullopt, {}); });
  EXPECT_EQ(refused, "Can't reach " + address + " (connection refused)");

  // Puts a user name and password between the scheme and the host. The message must still equal
  // the one for the bare address.
  gone.base_url = "http://someone:hunter2@" + address.substr(std::string("http://").size());
  const std::string named = failure_message<TranscriptionError>(
      [&] { transcribe_audio_with(gone, "en", wav_, std::nullopt, {}); });
  EXPECT_EQ(named, "Can't reach " + address + " (connection refused)");
}

TEST_F(TranscribeTest, AnAnswerThatNeverEndsFailsNamingTheLimit) {
  // The body opens a JSON string that never closes, so only the size limit can end the read.
  server_.enqueue(FakeResponse::endless(R"({"text":")", 'a'));
  EXPECT_EQ(failure(), "Network error during transcription: Response too large: more than 8 MB");

  server_.enqueue(FakeResponse::endless("", ' '));
  // The options for preview chunks carry a smaller limit, 1 MB in place of the default 8 MB.
  EXPECT_EQ(failure(preview_chunk_options(std::nullopt)),
            "Network error during transcription: Response too large: more than 1 MB");

  // This stream is slow enough for the 1 second deadline to pass before the size limit is reached.
  // Bytes keep coming, so it is the total time that ends the call, not silence.
  server_.enqueue(FakeResponse::endless("", ' ', 1, 0.02));
  TranscribeOptions short_deadline;
  short_deadline.deadline = 1.0;
  EXPECT_EQ(failure(short_deadline),
            "Network error during transcription: Timeout was reached: the response took longer "
            "than 1 seconds");
}

TEST_F(TranscribeTest, ServerTextInAMessageIsBounded) {
  for (const auto& c : huge_answers("Transcription failed",
                                    "Unreadable answer during transcription: ", R"({"text":")")) {
    server_.enqueue(c.response);
    expect_bounded(failure(), c.start);
  }
}

TEST_F(TranscribeTest, ConcurrentCallsDoNotShareState) {
  // Echoing the prompt ties each answer to its request; a mix-up between threads would put the
  // wrong number in a result.
  server_.set_responder([](const RecordedRequest& request) {
    return FakeResponse::transcription(request.part("prompt")->content);
  });
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // reallocates.
  std::vector<std::string> results(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      TranscribeOptions options;
      options.prompt = "call " + std::to_string(i);
      results[i] = transcribe(std::nullopt, options);
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], "call " + std::to_string(i));
}

// The text keeps a decimal point for whole numbers (1.0 gives "1.0", not "1") and adds no trailing
// digits to a value such as 0.2.
TEST(TemperatureText, IsTheShortestDecimalWithAPoint) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{0.0, "0.0"}, {1.0, "1.0"}, {0.2, "0.2"}, {0.75, "0.75"}, {2.0, "2.0"}};
  for (const auto& c : cases)
    EXPECT_EQ(_temperature_text(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace tovira::testing
