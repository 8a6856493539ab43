#include "refine/refine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "common/log.h"
#include "common/text.h"
#include "prompt_as_designed.h"

namespace tovira::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* REFUSAL =
    R"({"error":{"message":"Unsupported value: 'temperature' does not support 0.0 with this model. Only the default (1) value is supported.","type":"invalid_request_error","param":"temperature","code":"unsupported_value"}})";

class RefineTest : public ClientTest {
 protected:
  void SetUp() override {
    set_log_sink([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override { set_log_sink({}); }

  std::string refine(const std::string& raw = "  hello wrld \n") {
    return refine_text_with(settings(), raw);
  }
  std::string failure(const std::string& raw = "hello wrld") {
    return failure_message<RefineError>([&] { refine(raw); });
  }
  std::vector<double> temperatures() const {
    std::vector<double> sent;
    for (const auto& request : server_.requests()) {
      sent.push_back(nlohmann::ordered_json::parse(request.body)["temperature"].get<double>());
    }
    return sent;
  }

  std::vector<std::string> log_;
};

TEST_F(RefineTest, PostsTheTranscriptWithTheSystemPrompt) {
  server_.enqueue(FakeResponse::completion("Hello world."));
  EXPECT_EQ(refine(), "Hello world.");

  ASSERT_EQ(server_.request_count(), 1u);
  const RecordedRequest request = server_.requests()[0];
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + TEST_KEY);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_FALSE(request.header("Expect"));

  const auto body = nlohmann::ordered_json::parse(request.body);
  std::vector<std::string> keys;
  for (const auto& item : body.items())
    keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("model", "messages", "max_tokens", "temperature"));
  EXPECT_EQ(body["model"], "refine-test");
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["temperature"], 0.0);
  ASSERT_EQ(body["messages"].size(), 2u);
  for (const auto& message : body["messages"]) {
    std::vector<std::string> members;
    for (const auto& item : message.items())
      members.push_back(item.key());
    EXPECT_THAT(members, ElementsAre("role", "content"));
  }
  EXPECT_EQ(body["messages"][0]["role"], "system");
  const std::string prompt = body["messages"][0]["content"];
  EXPECT_EQ(prompt, prompt_as_designed());
  EXPECT_EQ(text::length(prompt), 874u);
  EXPECT_EQ(body["messages"][1]["role"], "user");
  EXPECT_EQ(body["messages"][1]["content"], "TRANSCRIPT:\n<<<\nhello wrld\n>>>");
  EXPECT_TRUE(log_.empty());
}

TEST_F(RefineTest, EmptyInputMakesNoRequest) {
  for (const char* raw : {"", "   ", "\n\t\u00a0\u3000"})
    EXPECT_EQ(refine(raw), "") << raw;
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(RefineTest, RepliesPassThroughTheGuard) {
  const struct {
    FakeResponse response;
    std::string expected;
    bool guard_line;
  } cases[] = {
      {FakeResponse::completion("  Hello, world.\n"), "Hello, world.", false},
      {FakeResponse::completion(""), "hello wrld", false},
      {FakeResponse::json(200, R"({"choices":[{"message":{"content":null}}]})"), "hello wrld",
       false},
      {FakeResponse::json(200, R"({"choices":[{"message":{"role":"x"},"text":"From text."}]})"),
       "From text.", false},
      {FakeResponse::completion("Sure! Here is your corrected text: Hello world."), "hello wrld",
       true},
      {FakeResponse::completion("Notes:\n- hello\n- world"), "hello wrld", true},
  };
  for (const auto& c : cases) {
    log_.clear();
    server_.enqueue(c.response);
    EXPECT_EQ(refine(), c.expected) << c.response.body;
    EXPECT_EQ(log_.size(), c.guard_line ? 1u : 0u) << c.response.body;
  }
}

TEST_F(RefineTest, EachFailingAnswerHasItsMessage) {
  const struct {
    FakeResponse response;
    std::string expected;
  } cases[] = {
      {FakeResponse::json(500, R"({"error": {"message": "boom", "type": "server_error"}})"),
       R"(Refine failed with status 500: {"error":{"message":"boom","type":"server_error"}})"},
      {FakeResponse::text(503, "<html>Service Unavailable</html>"),
       "Refine failed with status 503: <html>Service Unavailable</html>"},
      {FakeResponse::json(201, R"({"choices":[]})"),
       R"(Refine failed with status 201: {"choices":[]})"},
      {FakeResponse::text(502, "bad \xc3\x28 bytes"),
       "Refine failed with status 502: bad \uFFFD( bytes"},
      {FakeResponse::json(200, R"({"id":"x","object":"chat.completion"})"),
       R"(Unexpected response format: {"id":"x","object":"chat.completion"})"},
      {FakeResponse::json(200, R"({"choices":[]})"),
       R"(Unexpected response format: {"choices":[]})"},
      {FakeResponse::json(200, R"({"choices":[{"index":0}]})"),
       R"(Unexpected response format: {"choices":[{"index":0}]})"},
      {FakeResponse::json(200, R"({"choices":"none"})"),
       R"(Unexpected response format: {"choices":"none"})"},
      {FakeResponse::json(200, "[1]"), "Unexpected response format: [1]"},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    server_.enqueue(c.response);
    EXPECT_EQ(failure(), c.expected) << c.response.body;
    EXPECT_EQ(server_.request_count(), 1u) << c.response.body;
  }

  const std::string deep = std::string(100000, '{');
  for (const std::string& body : {std::string("not json"), std::string("{\"choices\":\"\xff\"}"),
                                  deep, std::string(100000, '[') + std::string(100000, ']')}) {
    server_.enqueue(FakeResponse::json(200, body));
    const std::string message = failure();
    EXPECT_THAT(message, StartsWith("Unreadable answer during refinement: ")) << body.substr(0, 20);
    EXPECT_TRUE(text::is_valid_utf8(message));
  }
}

TEST_F(RefineTest, RetriesOnceWithTemperatureOneWhenTheModelRefusesZero) {
  const struct {
    const char* name;
    FakeResponse first;
    bool retries;
  } cases[] = {
      {"unsupported value", FakeResponse::json(400, REFUSAL), true},
      {"only the default",
       FakeResponse::json(400, R"({"error":"temperature: Only the default (1) is allowed"})"),
       true},
      {"temperature without either phrase",
       FakeResponse::json(400, R"({"error":"temperature must be at most 2"})"), false},
      {"phrase without temperature",
       FakeResponse::json(400, R"({"error":"Unsupported value: 'top_p'"})"), false},
      {"letter case counts",
       FakeResponse::json(400, R"({"error":"Temperature: unsupported value"})"), false},
      {"not JSON", FakeResponse::text(400, "temperature Unsupported value", "text/plain"), false},
      {"another status", FakeResponse::json(422, REFUSAL), false},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    server_.enqueue(c.first);
    if (c.retries) {
      server_.enqueue(FakeResponse::completion("Hello world."));
      EXPECT_EQ(refine(), "Hello world.") << c.name;
      EXPECT_THAT(temperatures(), ElementsAre(0.0, 1.0)) << c.name;
      // Otherwise unchanged.
      auto first = nlohmann::ordered_json::parse(server_.requests()[0].body);
      first["temperature"] = 1.0;
      EXPECT_EQ(first.dump(), nlohmann::ordered_json::parse(server_.requests()[1].body).dump());
    } else {
      EXPECT_THAT(failure(), StartsWith("Refine failed with status ")) << c.name;
      EXPECT_EQ(server_.request_count(), 1u) << c.name;
    }
  }
}

TEST_F(RefineTest, TheRetryDecidesTheOutcome) {
  const std::string first_message = std::string("Refine failed with status 400: ") +
                                    nlohmann::ordered_json::parse(REFUSAL).dump();
  auto dropped = FakeResponse::completion("cut short");
  dropped.close_after_bytes = 10;
  const struct {
    FakeResponse retry;
    std::string expected_start;
  } cases[] = {
      // A failed retry reports the first answer, not its own.
      {FakeResponse::json(500, R"({"error":"retry broke"})"), first_message},
      {FakeResponse::json(400, REFUSAL), first_message},
      {FakeResponse::json(200, R"({"choices":[]})"),
       R"(Unexpected response format: {"choices":[]})"},
      {FakeResponse::json(200, "not json"), "Unreadable answer during refinement: "},
      {dropped, "Network error during refinement: "},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    server_.enqueue(FakeResponse::json(400, REFUSAL));
    server_.enqueue(c.retry);
    const std::string message = failure();
    EXPECT_THAT(message, StartsWith(c.expected_start)) << c.retry.body;
    EXPECT_THAT(message, Not(HasSubstr("retry broke")));
    EXPECT_EQ(server_.request_count(), 2u) << c.retry.body;
  }
}

TEST_F(RefineTest, TransportFailuresAreNetworkErrors) {
  auto dropped = FakeResponse::completion("never complete");
  dropped.close_after_bytes = 12;
  server_.enqueue(dropped);
  EXPECT_THAT(failure(), StartsWith("Network error during refinement: "));

  const std::string refused =
      failure_message<RefineError>([&] { refine_text_with(unreachable(), "hello"); });
  EXPECT_THAT(refused, StartsWith("Network error during refinement: "));
}

TEST_F(RefineTest, AnAnswerThatNeverEndsFailsNamingTheLimit) {
  server_.enqueue(FakeResponse::endless(R"({"choices":[{"message":{"content":")", 'a'));
  EXPECT_EQ(failure(), "Network error during refinement: Response too large: more than 8 MB");

  server_.enqueue(FakeResponse::endless("", ' ', 1, 0.02));
  const std::string late = failure_message<RefineError>(
      [&] { refine_text_with(settings(), "hello", {.deadline_seconds = 1.0}); });
  EXPECT_EQ(late,
            "Network error during refinement: Timeout was reached: the response took longer than "
            "1 seconds");
}

TEST_F(RefineTest, ServerTextInAMessageIsBounded) {
  for (const auto& c : huge_answers(
           "Refine failed", "Unreadable answer during refinement: ", R"({"choices":[{"text":")")) {
    server_.enqueue(c.response);
    expect_bounded(failure(), c.start);
  }
}

TEST_F(RefineTest, TheKeyNeverAppearsInAMessage) {
  server_.enqueue(FakeResponse::text(401, std::string("Bearer ") + TEST_KEY + " is revoked"));
  EXPECT_EQ(failure(), "Refine failed with status 401: Bearer *** is revoked");
}

}  // namespace
}  // namespace tovira::testing
