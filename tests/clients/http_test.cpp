// The HTTP helper's own guarantees: a time-out per wait for the server (not for the whole
// transfer), intact uploads, and failures described rather than thrown.
#include "net/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client_fixture.h"
#include "common/text.h"
#include "net/json_body.h"

namespace tovira::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Sends a small JSON request to the fixture's fake server, which answers with whatever the test
// has enqueued beforehand. The tests compare the outcome's failure text and response with that
// planned answer.
class HttpTest : public ClientTest {
 protected:
  net::Outcome post_json(double timeout, const std::string& path = "/chat/completions") {
    // Naming the type picks the overload below; the limits not named here keep their defaults.
    return post_json(net::RequestLimits{.timeout_seconds = timeout}, path);
  }
  net::Outcome post_json(const net::RequestLimits& limits,
                         const std::string& path = "/chat/completions") {
    return net::post_body(server_.base_url() + path, {{"Content-Type", "application/json"}},
                          R"({"ping":true})", limits);
  }
};

TEST_F(HttpTest, GivesUpWhenNoByteMovesForTheTimeOut) {
  // Each way a server can go quiet: before answering, after headers, and half-way through.
  const struct {
    const char* name;
    FakeResponse response;
  } cases[] = {
      {"before answering",
       [] {
         auto r = FakeResponse::json(200, R"({"text":"late"})");
         r.delay_before_answer = 30;
         return r;
       }()},
      {"after the headers",
       [] {
         auto r = FakeResponse::json(200, R"({"text":"late"})");
         // Zero body bytes before the stall: the status and headers arrive, then nothing, so a
         // time-out that covered only the wait for the first byte would miss it.
         r.stall_after_bytes = 0;
         r.stall_seconds = 30;
         return r;
       }()},
      {"mid-body",
       [] {
         auto r = FakeResponse::json(200, R"({"text":"late"})");
         r.stall_after_bytes = 5;
         r.stall_seconds = 30;
         return r;
       }()},
  };
  for (const auto& c : cases) {
    server_.enqueue(c.response);
    net::Outcome outcome;
    // The server stays quiet for 30 seconds against a limit of one. At least 0.9 seconds shows
    // that the client really waited, and under 6 that it gave up by itself and did not sit out the
    // server's pause.
    const double taken = seconds_taken([&] { outcome = post_json(1.0); });
    ASSERT_TRUE(outcome.failure) << c.name;
    EXPECT_THAT(*outcome.failure, HasSubstr("Timeout")) << c.name;
    EXPECT_GE(taken, 0.9) << c.name;
    EXPECT_LT(taken, 6.0) << c.name;
  }
}

TEST(HttpConnections, KeptForDistantServicesUnlessToldOtherwise) {
  const struct {
    const char* url;
    std::optional<bool> told;
    bool kept;
  } cases[] = {
      {"https://api.openai.com/v1/audio/transcriptions", std::nullopt, true},
      {"HTTPS://api.groq.com/openai/v1/chat/completions", std::nullopt, true},
      {"http://127.0.0.1:8080/v1/audio/transcriptions", std::nullopt, false},
      // A distant plain-http service pays the same handshake round trips; this machine and the
      // private networks do not.
      {"http://speech.example.com/v1/audio/transcriptions", std::nullopt, true},
      {"http://203.0.113.7:8000/v1/audio/transcriptions", std::nullopt, true},
      {"http://[2001:db8::1]:8000/v1/audio/transcriptions", std::nullopt, true},
      {"http://172.32.0.1/v1/models", std::nullopt, true},
      {"http://localhost:8000/v1/models", std::nullopt, false},
      {"http://user:pw@LocalHost:8000/v1/models", std::nullopt, false},
      {"http://[::1]:8000/v1/models", std::nullopt, false},
      {"http://[::ffff:192.168.1.2]/v1/models", std::nullopt, false},
      {"http://[fd12::5]/v1/models", std::nullopt, false},
      {"http://10.1.2.3/v1/models", std::nullopt, false},
      {"http://172.20.0.9/v1/models", std::nullopt, false},
      {"http://192.168.1.20:8000/v1/models", std::nullopt, false},
      {"http://169.254.1.1/v1/models", std::nullopt, false},
      {"not a url", std::nullopt, false},
      {"http://127.0.0.1:8080/v1/audio/transcriptions", true, true},
      {"https://api.openai.com/v1/audio/transcriptions", false, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::keeps_connection(c.url, {.keep_connection = c.told}), c.kept) << c.url;
  }
}

// A kept connection serves the next requests: to a distant service each new one costs the TCP
// and TLS handshakes. One that failed, or that the server has closed meanwhile, is never the
// reason a request fails.
TEST_F(HttpTest, RequestsKeepTheirConnectionAndRecoverWhenItIsGone) {
  // Asks for a kept connection explicitly, since the fake server speaks plain http, where the
  // default is to keep none.
  const auto ping = [](FakeOpenAIServer& server, double timeout = 5.0) {
    return net::post_body(server.base_url() + "/chat/completions",
                          {{"Content-Type", "application/json"}}, R"({"ping":true})",
                          {.timeout_seconds = timeout, .keep_connection = true});
  };
  // Held in an optional so that the server can be destroyed in the middle of the test and its port
  // taken over by another.
  std::optional<FakeOpenAIServer> kept(std::in_place, 0, 1);
  // Plain http keeps none by default: a local server gains nothing from it.
  for (int i = 0; i < 2; ++i)
    ASSERT_FALSE(net::post_body(kept->base_url() + "/chat/completions", {}, "{}", {}).failure);
  // The client's port identifies the connection: two requests from the same port came over the
  // same one, and different ports mean that a new one was opened.
  const auto defaults = kept->requests();
  EXPECT_NE(defaults[0].client_port, defaults[1].client_port);
  // Forgets the two default requests, so that the indices into the ports below start at the
  // warm-up's GET.
  kept->clear_requests();

  // A warm-up's GET leaves its connection to the request that follows.
  ASSERT_FALSE(net::get(kept->base_url() + "/models", {}, {.keep_connection = true}).failure);
  ASSERT_FALSE(ping(*kept).failure);
  ASSERT_FALSE(ping(*kept).failure);
  auto late = FakeResponse::json(200, R"({"text":"late"})");
  late.delay_before_answer = 30;
  kept->enqueue(late);
  // Half a second against a 30-second delay, so this request times out. Its late answer could
  // still arrive on that connection, where the next request might take it for its own; the
  // connection must therefore not be used again.
  ASSERT_TRUE(ping(*kept, 0.5).failure);
  ASSERT_FALSE(ping(*kept).failure);
  std::vector<int> ports;
  for (const auto& request : kept->requests())
    ports.push_back(request.client_port);
  // In order: 0 is the GET, 1 and 2 are the pings that share its connection, 3 is the request that
  // timed out and 4 the one after it. The timed-out request counts too, because the server had
  // received it before it delayed the answer.
  ASSERT_EQ(ports.size(), 5u);
  EXPECT_EQ(ports[0], ports[1]) << "the request after the GET opened a connection of its own";
  EXPECT_EQ(ports[1], ports[2]) << "the second request opened a connection of its own";
  EXPECT_NE(ports[4], ports[3]) << "the connection of a request that timed out was used again";

  // The server goes away and another takes its port: the kept connection is dead.
  const int port = kept->port();
  // The port is read before the reset, as the server is gone afterwards, and the reset comes
  // before the second server, which could not listen on a port still in use.
  kept.reset();
  FakeOpenAIServer second(port, 1);
  const net::Outcome outcome = ping(second);
  EXPECT_FALSE(outcome.failure) << outcome.failure.value_or("");
  // The recovery happens inside one call: the caller sees no failure, and the new server gets the
  // request exactly once.
  EXPECT_EQ(second.request_count(), 1u);
}

TEST_F(HttpTest, GivesUpWhenTheServerStopsReadingAnUpload) {
  // Larger than the loopback socket buffers, so the upload itself stalls.
  const WavBytes big(48u << 20, 0x55);
  auto response = FakeResponse::transcription("never read");
  // The server leaves the upload unread for 30 seconds. The one-second limit must therefore hold
  // while sending as well as while waiting for an answer.
  response.delay_before_reading = 30;
  server_.enqueue(response);
  net::Outcome outcome;
  const double taken = seconds_taken([&] {
    outcome =
        net::post_multipart(server_.base_url() + "/audio/transcriptions", {}, {},
                            {"file", "recording.wav", "audio/wav", &big}, {.timeout_seconds = 1.0});
  });
  ASSERT_TRUE(outcome.failure);
  EXPECT_THAT(*outcome.failure, HasSubstr("Timeout"));
  EXPECT_LT(taken, 8.0);
}

// The overlay shows an upload's progress and Escape ends it: the client reports bytes sent of the
// total as they move, and a cancel ends the transfer at once with a failure that says so.
TEST_F(HttpTest, ReportsUploadProgressAndEndsWhenCancelled) {
  const WavBytes big(4u << 20, 0x5A);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  net::Outcome sent = net::post_multipart(
      server_.base_url() + "/audio/transcriptions", {}, {}, {"file", "a.wav", "audio/wav", &big},
      {.on_upload_progress = [&](std::uint64_t now, std::uint64_t total) {
        reports.emplace_back(now, total);
      }});
  ASSERT_FALSE(sent.failure) << *sent.failure;
  ASSERT_FALSE(reports.empty());
  EXPECT_GT(reports.back().second, big.size()) << "the total is the whole form";
  EXPECT_EQ(reports.back().first, reports.back().second);

  // A server that stops reading: without the cancel the upload would wait 30 s.
  auto stalled = FakeResponse::transcription("never read");
  stalled.delay_before_reading = 30;
  server_.enqueue(stalled);
  const WavBytes larger(48u << 20, 0x55);
  std::atomic<bool> cancel{false};
  std::thread escape([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  net::Outcome cancelled;
  const double taken = seconds_taken([&] {
    cancelled = net::post_multipart(server_.base_url() + "/audio/transcriptions", {}, {},
                                    {"file", "a.wav", "audio/wav", &larger}, {.cancel = &cancel});
  });
  escape.join();
  ASSERT_TRUE(cancelled.failure);
  EXPECT_EQ(*cancelled.failure, net::CANCELLED_FAILURE);
  EXPECT_LT(taken, 10.0);
}

TEST_F(HttpTest, ATransferLongerThanTheTimeOutSucceedsWhileBytesKeepMoving) {
  auto response = FakeResponse::json(200, R"({"text":"slow but steady"})");
  // Two pauses of 1.2 seconds add up to 2.4, more than the limit of 2, yet each single wait stays
  // below it. A limit on the whole transfer would fail here.
  response.delay_before_answer = 1.2;
  response.stall_after_bytes = 4;
  response.stall_seconds = 1.2;
  server_.enqueue(response);
  const net::Outcome outcome = post_json(2.0);
  ASSERT_FALSE(outcome.failure) << *outcome.failure;
  EXPECT_EQ(outcome.response.status, 200);
  EXPECT_EQ(outcome.response.body, R"({"text":"slow but steady"})");
}

TEST_F(HttpTest, TransportFailuresAreDescribed) {
  auto dropped = FakeResponse::json(200, R"({"text":"cut short here"})");
  // The connection closes after 6 bytes of the body, so the answer is incomplete although its
  // status was 200. The piece that did arrive is not handed on: the body is empty next to the
  // failure.
  dropped.close_after_bytes = 6;
  server_.enqueue(dropped);
  const net::Outcome cut = post_json(5.0);
  ASSERT_TRUE(cut.failure);
  EXPECT_FALSE(cut.failure->empty());
  EXPECT_TRUE(cut.response.body.empty());

  const net::Outcome refused =
      net::post_body(unreachable().base_url + "/chat/completions", {}, "{}", {});
  ASSERT_TRUE(refused.failure);
  // Without its first letter the word matches both "Connect" and "connect", so the test does not
  // depend on how the message begins.
  EXPECT_THAT(*refused.failure, HasSubstr("onnect"));

  // libcurl can also read local files through file URLs, so a base URL with that scheme has to end
  // as a failure and not as a response with the file's content.
  const net::Outcome not_http = net::post_body("file:///etc/hostname", {}, "{}", {});
  ASSERT_TRUE(not_http.failure);
}

TEST_F(HttpTest, SendsHeadersAndBodyAsGivenWithoutExpectContinue) {
  const WavBytes big(3u << 20, 0xA5);  // large enough that libcurl would ask for 100-continue
  const net::Outcome outcome = net::post_multipart(
      server_.base_url() + "/audio/transcriptions", {{"Authorization", "Bearer abc"}},
      {{"model", "m"}, {"empty", ""}}, {"file", "a.wav", "audio/wav", &big}, {});
  ASSERT_FALSE(outcome.failure) << *outcome.failure;
  EXPECT_EQ(outcome.response.status, 200);

  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer abc");
  EXPECT_FALSE(request.header("Expect"));
  EXPECT_THAT(request.header("Content-Type").value_or(""), StartsWith("multipart/form-data"));
  // The two form fields come first and the file last. A field with an empty value is still sent as
  // a part of its own, not left out.
  ASSERT_EQ(request.parts.size(), 3u);
  EXPECT_EQ(request.parts[1].content, "");
  EXPECT_EQ(request.parts[2].content, as_string(big));
}

// A kept recording goes up from its file, read in pieces; a file that is gone is a failure.
TEST_F(HttpTest, AFilePartIsSentFromItsFile) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("tovira-http-part-" + std::to_string(::getpid()) + ".wav");
  const WavBytes bytes = sample_wav(3u << 20);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  net::FilePart file{"file", "recording.wav", "audio/wav"};
  file.path = path.string();
  const net::Outcome outcome =
      net::post_multipart(server_.base_url() + "/audio/transcriptions", {}, {}, file, {});
  std::filesystem::remove(path);
  ASSERT_FALSE(outcome.failure) << *outcome.failure;
  const RecordedRequest request = server_.requests().at(0);
  const RecordedPart* part = request.part("file");
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->filename, "recording.wav");
  EXPECT_EQ(part->content_type, "audio/wav");
  EXPECT_EQ(part->content, as_string(bytes));

  EXPECT_TRUE(
      net::post_multipart(server_.base_url() + "/audio/transcriptions", {}, {}, file, {}).failure)
      << "a file that is gone";
}

TEST_F(HttpTest, AnyStatusIsAResponseNotAFailure) {
  for (const int status : {201, 204, 400, 401, 404, 500, 502}) {
    // A 204 answer has no body by definition, so it is queued with an empty one.
    server_.enqueue(FakeResponse::text(status, status == 204 ? "" : "body", "text/plain"));
    const net::Outcome outcome = post_json(5.0);
    ASSERT_FALSE(outcome.failure) << status << ": " << *outcome.failure;
    EXPECT_EQ(outcome.response.status, status);
  }
}

TEST_F(HttpTest, AnAnswerThatNeverEndsStopsAtTheSizeLimitOrTheDeadline) {
  // Fast filler reaches the size limit; a trickle that never trips the per-wait time-out reaches
  // the deadline instead.
  const net::RequestLimits small_body{.timeout_seconds = 5.0, .max_response_bytes = 1u << 20};
  // The trickle's pauses of 0.02 seconds never come near the 5-second wait limit, so only the
  // one-second deadline on the whole response can end it.
  const net::RequestLimits short_deadline{.timeout_seconds = 5.0, .deadline_seconds = 1.0};
  const struct {
    const char* name;
    FakeResponse response;
    net::RequestLimits limits;
    const char* failure;
  } cases[] = {
      {"whitespace, fast", FakeResponse::endless("", ' '), small_body,
       "Response too large: more than 1 MB"},
      {"unclosed string, fast", FakeResponse::endless(R"({"text":")", 'a'), small_body,
       "Response too large: more than 1 MB"},
      {"whitespace, trickling", FakeResponse::endless("", ' ', 1, 0.02), short_deadline,
       "Timeout was reached: the response took longer than 1 seconds"},
      {"unclosed string, trickling", FakeResponse::endless(R"({"text":")", 'a', 1, 0.02),
       short_deadline, "Timeout was reached: the response took longer than 1 seconds"},
  };
  for (const auto& c : cases) {
    server_.enqueue(c.response);
    const net::Outcome outcome = post_json(c.limits);
    ASSERT_TRUE(outcome.failure) << c.name;
    EXPECT_EQ(*outcome.failure, c.failure) << c.name;
    // Data had arrived before the limit struck, but a failed outcome carries none of it, so a
    // caller cannot take a cut body for a full one.
    EXPECT_TRUE(outcome.response.body.empty()) << c.name;
  }
}

TEST_F(HttpTest, ABodyExactlyAtTheSizeLimitIsKept) {
  const std::string body(1000, 'x');
  // The same 1000-byte body is tried with limits of 1000 and 999: the first keeps it and the
  // second fails, so the limit is the largest size still accepted.
  for (const std::size_t limit : {body.size(), body.size() - 1}) {
    server_.enqueue(FakeResponse::text(200, body, "text/plain"));
    const net::Outcome outcome = post_json({.max_response_bytes = limit});
    EXPECT_EQ(outcome.failure.has_value(), limit < body.size()) << limit;
    if (limit == body.size()) {
      EXPECT_EQ(outcome.response.body, body);
    }
  }
  // Pins the default limits, 8 MiB and 60 seconds, so that changing either one has to be
  // deliberate.
  EXPECT_EQ(net::MAX_RESPONSE_BYTES, 8u << 20);
  EXPECT_EQ(net::RESPONSE_DEADLINE, 60.0);
}

TEST_F(HttpTest, AHeaderValueWithALineBreakIsRefusedUnsent) {
  // A line break in a value would end the header and start another one. The value with the NUL
  // needs its length of 11 spelled out, 9 characters plus the NUL and the X, since a plain literal
  // would end at the NUL.
  const std::vector<std::string> values = {"Bearer sk\r\nX-Injected: 1", "Bearer sk\nX-Injected: 1",
                                           "Bearer sk\rX-Injected: 1",
                                           std::string("Bearer sk\0X", 11)};
  for (const std::string& value : values) {
    const net::Outcome outcome =
        net::post_body(server_.base_url() + "/chat/completions",
                       {{"Content-Type", "application/json"}, {"Authorization", value}}, "{}", {});
    ASSERT_TRUE(outcome.failure);
    EXPECT_THAT(*outcome.failure, HasSubstr("Authorization"));
    // The message names the header but must not quote its value, which holds the key.
    EXPECT_THAT(*outcome.failure, Not(HasSubstr("Bearer")));
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST(JsonBody, ParsesOrDescribesWithoutThrowing) {
  // Well-formed JSON, but 200000 arrays deep. It has to come back as an ordinary parse error and
  // not exhaust the stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const struct {
    std::string body;
    bool valid;
  } cases[] = {
      {R"({"b":1,"a":2})", true},
      {R"("text")", true},
      {"null", true},
      {"", false},
      {"<html>Bad gateway</html>", false},
      {"{\"text\":\"\xff\xfe\"}", false},
      {deep, false},
  };
  for (const auto& c : cases) {
    const auto parsed = net::parse_json_body(c.body);
    EXPECT_EQ(parsed.json.has_value(), c.valid) << c.body.substr(0, 40);
    if (!c.valid) {
      EXPECT_FALSE(parsed.error.empty());
    }
  }
  // Members keep the order they came in, "b" before "a", and letters outside ASCII are written as
  // they are, not as escapes.
  EXPECT_EQ(net::json_text(*net::parse_json_body(R"({"b":"zażółć","a":[1,null]})").json),
            R"({"b":"zażółć","a":[1,null]})");
}

TEST(JsonBody, MessageTextIsValidUtf8AndFreeOfTheKey) {
  EXPECT_EQ(net::readable_text("ok \xff end"), "ok \uFFFD end");
  EXPECT_TRUE(text::is_valid_utf8(net::readable_text("\xc3\x28\xa0\xa1")));
}

// The cases fix the shortest secret that is masked: "12345678" with eight characters is, "sk-1234"
// with seven is not. Each occurrence gets its own three asterisks, so the key twice in a row gives
// six.
TEST(JsonBody, TheKeyIsMaskedWhereverItStandsAndOnlyWhenLongEnough) {
  const std::string key = "sk-proj-AbC123xyz";
  const struct {
    std::string text;
    std::string secret;
    std::string masked;
  } cases[] = {
      {"key " + key + " and " + key + " again", key, "key *** and *** again"},
      {"Bearer " + key, key, "Bearer ***"},
      {key, key, "***"},
      {"\"" + key + "\",'" + key + "'", key, "\"***\",'***'"},
      // Glued to other letters the key is still the key.
      {key + key, key, "******"},
      {"x" + key + " " + key + "_2", key, "x*** ***_2"},
      {"temperature is nott " + key + "or\"e", key, "temperature is nott ***or\"e"},
      {"12345678 is 12345678.", "12345678", "*** is ***."},
      // Short keys would mask pieces of ordinary words.
      {"every error here", "e", "every error here"},
      {"see sk-1234 there", "sk-1234", "see sk-1234 there"},
      {"nothing to hide", "", "nothing to hide"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net::redact(c.text, c.secret), c.masked) << c.text;
}

TEST(JsonBody, ServerTextIsBoundedForTheLog) {
  EXPECT_EQ(net::excerpt("short"), "short");
  const std::string exact(net::MAX_QUOTED_CHARS, 'a');
  EXPECT_EQ(net::excerpt(exact), exact);

  const std::string page = "<html>" + std::string(20u << 20, 'x');
  const std::string bounded = net::excerpt(page);
  // The size named is that of the whole text, not of the part cut off.
  const std::string tail = "\u2026 (" + std::to_string(page.size()) + " bytes)";
  // Compared piece by piece: a failure must not print megabytes.
  EXPECT_EQ(bounded.size(), net::MAX_QUOTED_CHARS + tail.size());
  EXPECT_EQ(bounded.substr(0, net::MAX_QUOTED_CHARS), page.substr(0, net::MAX_QUOTED_CHARS));
  EXPECT_THAT(bounded, EndsWith(tail));

  // Characters, not bytes: a two-byte letter is never cut in half.
  std::string letters;
  // The loop runs one letter past the limit, so exactly one is cut. At two bytes a letter the kept
  // part is twice MAX_QUOTED_CHARS in bytes.
  for (std::size_t i = 0; i <= net::MAX_QUOTED_CHARS; ++i)
    letters += "\u017C";
  const std::string cut = net::excerpt(letters);
  EXPECT_TRUE(text::is_valid_utf8(cut));
  EXPECT_EQ(cut, letters.substr(0, 2 * net::MAX_QUOTED_CHARS) + "\u2026 (" +
                     std::to_string(letters.size()) + " bytes)");

  // The key is masked before the cut, so no piece of it is left at the edge.
  const std::string key = "sk-proj-AbC123xyz";
  // The 17-character key starts 10 characters before the limit, so cutting first would leave
  // "sk-proj-Ab" behind, which no longer matches the key. Once it is masked the text is one
  // character below the limit and nothing is cut.
  const std::string edge = std::string(net::MAX_QUOTED_CHARS - 10, ' ') + key + " tail\xff";
  EXPECT_EQ(net::server_text(edge, key),
            std::string(net::MAX_QUOTED_CHARS - 10, ' ') + "*** tail\uFFFD");
}

}  // namespace
}  // namespace tovira::testing
