// The transcription request streamed while the user speaks, and the kept connections under it,
// against a raw service on loopback that shows each body byte as it arrives.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_fixture.h"
#include "common/clock.h"
#include "net/http.h"
#include "net/kept_connections.h"
#include "net/streamed_body.h"
#include "stream_server.h"
#include "transcribe/streamed_transcription.h"
#include "transcribe/upload_format.h"

namespace tovira {
namespace {

using testing::StreamServer;
using Requests = std::vector<StreamServer::Request>;

// An Ogg stream that grows as the test "speaks"; every byte differs from its neighbours, so a
// piece sent twice or out of place shows. Its bytes outlive it for a request still running.
class GrowingOgg {
 public:
  void speak(std::size_t count) {
    const std::lock_guard lock(state_->mutex);
    auto& bytes = state_->bytes;
    for (std::size_t i = 0; i < count; ++i) {
      bytes.push_back(static_cast<std::uint8_t>((bytes.size() * 7 + 3) % 251));
    }
  }
  [[nodiscard]] std::vector<std::uint8_t> whole() const {
    const std::lock_guard lock(state_->mutex);
    return state_->bytes;
  }
  // As the live encoder at the release: the stream is handed over whole, its source is empty.
  std::vector<std::uint8_t> hand_over() {
    const std::lock_guard lock(state_->mutex);
    return std::exchange(state_->bytes, {});
  }
  [[nodiscard]] net::StreamedBody::Source source() const {
    return [state = state_](std::size_t from, std::vector<std::uint8_t>& out) {
      const std::lock_guard lock(state->mutex);
      out.clear();
      if (from < state->bytes.size()) {
        out.assign(state->bytes.begin() + static_cast<long>(from), state->bytes.end());
      }
      return state->bytes.size();
    };
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::uint8_t> bytes;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

class Streamed : public ::testing::Test {
 protected:
  void SetUp() override {
    _forget_stream_refusals();
    _forget_opus_refusals();
    net::_forget_idle_limits();
  }
  void TearDown() override { SetUp(); }
  static ServiceSettings settings(const StreamServer& server) {
    return {testing::TEST_KEY, server.base_url(), "whisper-test", "refine-test"};
  }
  std::unique_ptr<StreamedTranscription> start(const StreamServer& server) {
    TranscribeOptions options;
    options.timeout = 10.0;
    return std::make_unique<StreamedTranscription>(settings(server), "en", std::nullopt, options,
                                                   ogg.source());
  }
  static bool first_has(const Requests& requests, std::size_t bytes) {
    return !requests.empty() && requests[0].body.size() >= bytes;
  }
  GrowingOgg ogg;
};

TEST_F(Streamed, TheRecordingGoesUpWhileSpeakingAndOnlyItsEndAtTheRelease) {
  StreamServer server;
  auto request = start(server);
  ogg.speak(6000);
  const std::string spoken = text_of(ogg.whole());
  // Before the release, the service already holds what was said, in a body not yet ended.
  ASSERT_TRUE(server.wait_for([&](const Requests& r) {
    return !r.empty() && r[0].body.find(spoken) != std::string::npos;
  }));
  EXPECT_FALSE(server.requests()[0].complete);
  ogg.speak(900);

  EXPECT_EQ(request->finish(ogg.whole(), {}, nullptr), "streamed words");
  const Requests seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].chunked);
  EXPECT_TRUE(seen[0].whole_form());
  EXPECT_EQ(seen[0].headers.at("authorization"), std::string("Bearer ") + testing::TEST_KEY);
  // The whole file exactly once, after the fields.
  const std::string file = text_of(ogg.whole());
  const auto at = seen[0].body.find(file);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(seen[0].body.find(file, at + 1), std::string::npos);
  EXPECT_LT(seen[0].body.find("whisper-test"), at);
  EXPECT_NE(seen[0].body.find("filename=\"recording.ogg\""), std::string::npos);
  EXPECT_TRUE(streams_to(server.base_url()));
}

// A service that does not take the stream gets the whole file instead; one that refuses the
// body's form (not the audio), or breaks it again and again, is remembered. A failure that is
// about the recording itself is the transcription's answer.
TEST_F(Streamed, ServicesThatDoNotTakeTheStreamLeaveItToTheWholeFile) {
  const struct {
    const char* name;
    StreamServer::Behaviour behaviour;
    int holds;
    bool stream_remembered_refused;
    bool opus_remembered_refused;
    bool answer_is_the_transcriptions = false;  // a failure the user is to see
  } cases[] = {
      {"refuses chunked bodies", {.refuse_chunked_with = 411}, 1, true, false},
      {"drops the connection mid-hold once", {.drop_chunked_after = 1000}, 1, false, false},
      {"drops the connection mid-hold twice", {.drop_chunked_after = 1000}, 2, true, false},
      {"refuses Ogg", {.transcription_status = 415}, 1, false, true},
      {"says a length is required after all", {.transcription_status = 411}, 1, true, false},
      {"rejects the recording with 400", {.transcription_status = 400}, 1, false, false, true},
  };
  for (const auto& c : cases) {
    SetUp();
    StreamServer server(c.behaviour);
    for (int hold = 0; hold < c.holds; ++hold) {
      ogg.speak(3000);
      auto request = start(server);
      // The refusal or the drop happens while the user still speaks.
      if (c.behaviour.refuse_chunked_with != 0 || c.behaviour.drop_chunked_after > 0) {
        ASSERT_TRUE(server.wait_for([&](const Requests& r) {
          return static_cast<int>(r.size()) > hold && (r[hold].answered || r[hold].closed);
        })) << c.name;
      }
      ogg.speak(500);
      if (c.answer_is_the_transcriptions) {
        EXPECT_THROW(request->finish(ogg.whole(), {}, nullptr), TranscriptionError) << c.name;
      } else {
        EXPECT_EQ(request->finish(ogg.whole(), {}, nullptr), std::nullopt) << c.name;
      }
    }
    EXPECT_EQ(streams_to(server.base_url()), !c.stream_remembered_refused) << c.name;
    EXPECT_EQ(sends_opus("opus", server.base_url()), !c.opus_remembered_refused) << c.name;
  }
}

// Silence, a slip of the finger or a cancel: the service sees the request begin but never a
// complete body, so it has nothing to transcribe.
TEST_F(Streamed, AnAbortedHoldNeverCompletesItsBody) {
  for (const std::size_t spoken : {std::size_t{0}, std::size_t{5000}}) {
    StreamServer server;
    GrowingOgg fresh;
    auto request = std::make_unique<StreamedTranscription>(settings(server), "en", std::nullopt,
                                                           TranscribeOptions{}, fresh.source());
    fresh.speak(spoken);
    ASSERT_TRUE(server.wait_for([&](const Requests& r) { return first_has(r, spoken); })) << spoken;
    request->abort();
    ASSERT_TRUE(server.wait_for([](const Requests& r) { return !r.empty() && r[0].closed; }))
        << spoken;
    const Requests seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].complete) << spoken;
    EXPECT_FALSE(seen[0].whole_form()) << spoken;
    EXPECT_FALSE(seen[0].answered) << spoken;
  }
}

// The file at the release must continue what went out; another one (a re-encoding) would splice
// two streams into one body, so the request is abandoned for the whole file's.
TEST_F(Streamed, AnEndThatDoesNotContinueWhatWentOutIsNeverSent) {
  StreamServer server;
  auto request = start(server);
  ogg.speak(4000);
  ASSERT_TRUE(server.wait_for([](const Requests& r) { return first_has(r, 4000); }));
  std::vector<std::uint8_t> other = ogg.whole();
  other[10] ^= 0xFF;
  EXPECT_EQ(request->finish(other, {}, nullptr), std::nullopt);
  ASSERT_TRUE(server.wait_for([](const Requests& r) { return r[0].closed; }));
  EXPECT_FALSE(server.requests()[0].complete);
}

TEST_F(Streamed, TheReleaseReportsTheRestsProgressAndHonoursTheCancel) {
  StreamServer server;
  auto request = start(server);
  ogg.speak(2000);
  ASSERT_TRUE(server.wait_for([](const Requests& r) { return first_has(r, 2000); }));
  ogg.speak(70000);
  std::uint64_t last_sent = 0;
  std::uint64_t last_total = 0;
  EXPECT_EQ(request->finish(
                ogg.whole(),
                [&](std::uint64_t sent, std::uint64_t total) {
                  last_sent = sent;
                  last_total = total;
                },
                nullptr),
            "streamed words");
  EXPECT_EQ(last_total, 70000u);
  EXPECT_EQ(last_sent, 70000u);

  StreamServer other;
  GrowingOgg more;
  StreamedTranscription cancelled(settings(other), "en", std::nullopt, TranscribeOptions{},
                                  more.source());
  const std::atomic<bool> cancel{true};
  more.speak(100);
  EXPECT_THROW(cancelled.finish(more.whole(), {}, &cancel), TranscriptionError);
}

// Polls `done` for up to five seconds of real time.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A clock the test moves by hand.
class HandClock : public Clock {
 public:
  [[nodiscard]] double now() const override { return now_.load(); }
  void sleep(double seconds) override { now_ = now_.load() + seconds; }

 private:
  std::atomic<double> now_{1000.0};
};

// A line that takes nothing more is given up at the release for the whole file on a fresh
// connection, not waited on for the time-out; one that keeps up is not, however long the hold.
TEST_F(Streamed, ADeadLineIsGivenUpAtTheReleaseNotAfterTheTimeOut) {
  for (const bool dead : {true, false}) {
    // Never destroyed: an aborted request's thread may still read it.
    static const auto clock = std::make_shared<HandClock>();
    set_clock(clock);
    StreamServer server({.never_read = dead});
    GrowingOgg spoken;
    TranscribeOptions options;
    options.timeout = 30.0;
    StreamedTranscription request(settings(server), "en", std::nullopt, options, spoken.source());
    // More than the line can hold unsent when it is dead.
    spoken.speak(200000);
    if (dead) {
      // Until the line has taken all it will: the backlog stays as it is.
      std::uint64_t seen = request.backlog();
      ASSERT_TRUE(eventually([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::uint64_t now = request.backlog();
        const bool settled = now > 0 && now == seen;
        seen = now;
        return settled;
      }));
    } else {
      ASSERT_TRUE(server.wait_for([](const Requests& r) { return first_has(r, 200000); }));
    }
    clock->sleep(10.0);
    // A line that is alive waits for more, and says so within its poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The release's tail is encoded into the file the encoder hands over.
    std::vector<std::uint8_t> whole = spoken.hand_over();
    whole.insert(whole.end(), 500, 0x5A);
    std::optional<std::string> text;
    const double seconds =
        testing::seconds_taken([&] { text = request.finish(whole, {}, nullptr); });
    if (dead) {
      EXPECT_EQ(text, std::nullopt);
      EXPECT_LT(seconds, 10.0) << "waited for the time-out";
    } else {
      EXPECT_EQ(text, "streamed words");
    }
    set_clock(nullptr);
  }
}

// A kept connection the server has closed costs one reconnect at the next request, never a wait
// for the time-out; one it forgot without a word is not used past the idle limit it named.
TEST_F(Streamed, AKeptConnectionTheServerDroppedCostsOneReconnect) {
  const struct {
    const char* name;
    StreamServer::Behaviour behaviour;
    double pause;
  } cases[] = {
      {"closed while idle", {.close_idle_after = 0.1}, 0.3},
      {"closed as the next request comes", {.close_on_second_request = true}, 0.0},
      {"forgotten after its named limit", {.ignore_idle_after = 1.0, .keep_alive_timeout = 1}, 1.1},
  };
  const WavBytes wav = testing::sample_wav(4096);
  for (const auto& c : cases) {
    SetUp();
    StreamServer server(c.behaviour);
    // The time-out is long enough that waiting for it would be plain, short enough to end.
    const net::RequestLimits limits{.timeout_seconds = 4.0, .keep_connection = true};
    const auto post = [&] {
      return net::post_multipart(server.base_url() + "/audio/transcriptions", {}, {},
                                 {"file", "recording.wav", "audio/wav", &wav}, limits);
    };
    const net::Outcome first = post();
    ASSERT_FALSE(first.failure) << c.name << ": " << *first.failure;
    std::this_thread::sleep_for(std::chrono::duration<double>(c.pause));
    const net::Outcome second = post();
    EXPECT_FALSE(second.failure) << c.name << ": " << second.failure.value_or("");
    EXPECT_EQ(second.response.status, 200) << c.name;
    EXPECT_EQ(server.connections(), 2) << c.name;
  }
}

TEST(KeepAlive, TheIdleLimitIsReadFromTheHeader) {
  const struct {
    const char* value;
    std::optional<double> seconds;
  } cases[] = {
      {"timeout=5", 5.0},          {"timeout=5, max=1000", 5.0}, {"max=100, Timeout=15", 15.0},
      {"max=100", std::nullopt},   {"timeout=", std::nullopt},   {"timeout=5s", std::nullopt},
      {"timeout=0", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::keep_alive_timeout(c.value), c.seconds) << c.value;
  }
}

TEST(KeepAlive, AConnectionIsGivenUpBeforeTheLimitItsServerNamed) {
  net::_forget_idle_limits();
  EXPECT_EQ(net::reuse_age("https://a.example/v1"), 50);
  net::remember_idle_limit("https://a.example/v1/models", 5.0);
  // The origin counts: the path does not, the port and the scheme do.
  EXPECT_EQ(net::reuse_age("https://A.example:443/v1/audio"), 3);
  EXPECT_EQ(net::reuse_age("https://a.example:8443/v1"), 50);
  EXPECT_EQ(net::reuse_age("http://a.example/v1"), 50);
  net::remember_idle_limit("https://b.example/v1", 1.0);
  EXPECT_EQ(net::reuse_age("https://b.example/v1"), 0);
  // During a hold the connection is used again within that age, and at least every 20 s.
  EXPECT_EQ(net::keep_open_interval("https://a.example/v1", 20.0), 3.0);
  EXPECT_EQ(net::keep_open_interval("https://b.example/v1", 20.0), 0.5);
  EXPECT_EQ(net::keep_open_interval("https://c.example/v1", 20.0), 20.0);
  net::_forget_idle_limits();
}

}  // namespace
}  // namespace tovira
