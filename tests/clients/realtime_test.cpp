// The realtime transcription session: its messages, its audio, and whole dictations against a
// loopback service that speaks the protocol, including every way such a service fails.
#include "realtime/realtime.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.h"
#include "audio/wav_decode.h"
#include "common/service_errors.h"
#include "fake_openai.h"
#include "fake_realtime.h"
#include "realtime/pcm_stream.h"
#include "realtime/realtime_events.h"
#include "realtime/transcript_items.h"

namespace tovira::realtime {
namespace {

using nlohmann::json;
using testing::FakeOpenAIServer;
using testing::FakeRealtime;
using testing::FakeResponse;
using testing::RecordedRequest;

// A configured URL wins over the base URL, from which the address is otherwise derived: https
// becomes wss, http becomes ws, and "/realtime" is appended without doubling a trailing slash. The
// intent parameter is added unless the query already has it, and a base that is no URL gives an
// empty string.
TEST(RealtimeEvents, SessionUrlComesFromTheSettingOrTheBaseUrl) {
  const struct {
    std::string configured, base, url;
  } cases[] = {
      {"", "https://api.openai.com/v1", "wss://api.openai.com/v1/realtime?intent=transcription"},
      {"", "http://127.0.0.1:8000/v1/", "ws://127.0.0.1:8000/v1/realtime?intent=transcription"},
      {"wss://speech.example/rt", "https://api.openai.com/v1",
       "wss://speech.example/rt?intent=transcription"},
      {"ws://10.0.0.2/v1/realtime?intent=transcription&x=1", "",
       "ws://10.0.0.2/v1/realtime?intent=transcription&x=1"},
      {"", "not a url", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_url(c.configured, c.base), c.url) << c.configured << " / " << c.base;
  }
}

TEST(RealtimeEvents, SessionUpdateAsksForPcmWithoutTurnDetection) {
  const json update = json::parse(session_update("gpt-4o-transcribe", "de", "Tovira, Qt"));
  EXPECT_EQ(update["type"], "transcription_session.update");
  const json& session = update["session"];
  EXPECT_EQ(session["input_audio_format"], "pcm16");
  // The key has to be present with an explicit null, so a message that merely leaves it out fails
  // here. Testing contains first also matters because operator[] on a const json must not be given
  // a missing key.
  EXPECT_TRUE(session.contains("turn_detection") && session["turn_detection"].is_null());
  EXPECT_EQ(session["input_audio_transcription"],
            (json{{"model", "gpt-4o-transcribe"}, {"language", "de"}, {"prompt", "Tovira, Qt"}}));
  // "auto" and empty leave the language to the service; no prompt sends none.
  for (const std::string language : {"auto", ""}) {
    const json bare = json::parse(session_update("whisper-1", language, ""));
    // Comparing the whole object proves that the language and prompt keys are absent, not sent as
    // empty strings.
    EXPECT_EQ(bare["session"]["input_audio_transcription"], (json{{"model", "whisper-1"}}));
  }
}

TEST(RealtimeEvents, AppendCarriesLittleEndianSamplesInBase64) {
  // The negative value checks the two's complement form (-2 is FFFE, sent as FE FF), and 0x1234
  // shows a swapped byte order. Three samples make six bytes, which base64 turns into eight
  // characters without padding.
  const std::vector<std::int16_t> pcm = {1, -2, 0x1234};
  const json append = json::parse(append_event(pcm));
  EXPECT_EQ(append["type"], "input_audio_buffer.append");
  EXPECT_EQ(append["audio"], "AQD+/zQS");  // 01 00 FE FF 34 12
}

TEST(RealtimeEvents, ServerEventsAreReadForWhatTheClientNeeds) {
  using Kind = ServerEvent::Kind;
  const struct {
    std::string message;
    Kind kind;
    // The empty defaults let a row stop early: whatever it leaves out is expected to be empty in
    // the parsed event. What text holds depends on the kind: new words with their leading space
    // kept, the final transcript, or the error's message, for which the code stands in when there
    // is no message.
    std::string item{}, text{}, code{}, event_id{};
  } cases[] = {
      {R"({"type":"input_audio_buffer.committed","item_id":"i1"})", Kind::COMMITTED, "i1"},
      {R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i1","delta":" wor"})",
       Kind::DELTA, "i1", " wor"},
      {R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i1","transcript":"Hi."})",
       Kind::COMPLETED, "i1", "Hi."},
      {R"({"type":"conversation.item.input_audio_transcription.failed","item_id":"i1","error":{"message":"bad audio"}})",
       Kind::FAILED, "i1", "bad audio"},
      {R"({"type":"error","error":{"code":"invalid_api_key","message":"Wrong key","event_id":"e7"}})",
       Kind::ERROR, "", "Wrong key", "invalid_api_key", "e7"},
      {R"({"type":"error","error":{"code":"rate_limited"}})", Kind::ERROR, "", "rate_limited",
       "rate_limited"},
      {R"({"type":"session.created"})", Kind::OTHER},
      {R"({"no":"type"})", Kind::MALFORMED},
      {"not json", Kind::MALFORMED},
  };
  for (const auto& c : cases) {
    // Bad input is reported through the kind and not by an exception. JSON without a type counts
    // as malformed just like text that is no JSON, while a known shape with a type the client has
    // no use for is OTHER.
    const ServerEvent event = parse_event(c.message);
    EXPECT_EQ(event.kind, c.kind) << c.message;
    EXPECT_EQ(event.item_id, c.item) << c.message;
    EXPECT_EQ(event.text, c.text) << c.message;
    EXPECT_EQ(event.code, c.code) << c.message;
    EXPECT_EQ(event.event_id, c.event_id) << c.message;
  }
}

TEST(RealtimeEvents, RefusalsAndClosesAreSaidInPlainWords) {
  const std::string url = "wss://speech.example/v1/realtime";
  // The HTTP status is recovered from the socket's error text, wherever in it the phrase stands.
  // 401 and 429 get wording of their own, 500 gets the general refusal, and a text without a
  // status gives nullopt, which tells a refused handshake from a lost connection.
  const struct {
    std::string error;
    std::optional<std::string> said;
  } refusals[] = {
      {"QWebSocketPrivate::processHandshake: Unhandled http status code: 401 (Unauthorized).",
       url + " refused the API key (HTTP 401 (Unauthorized))"},
      {"Unhandled http status code: 429 (Too Many Requests).",
       url + " is busy or over its quota (HTTP 429 (Too Many Requests)); try again later"},
      {"Unhandled http status code: 500 (Internal Server Error).",
       url + " refused the realtime session (HTTP 500 (Internal Server Error))"},
      {"The remote host closed the connection", std::nullopt},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(handshake_refusal(url, c.error), c.said) << c.error;
  }
  // 1013 is the WebSocket close code for "try again later", so it reads well even without a reason
  // from the service. Code 4000 has no wording of its own: the number is shown with the reason,
  // trimmed of its outer spaces.
  EXPECT_EQ(close_reason(1013, ""), "The service is busy; try again later");
  EXPECT_EQ(close_reason(4000, " idle too long "),
            "The connection was closed (code 4000): idle too long");
}

TEST(TranscriptItems, ItemsKeepTheirOrderAndTheLastIsFinalOnlyWhenAllBeforeItAre) {
  TranscriptItems items;
  items.delta("a", "Hello");
  items.delta("a", " wor");
  // Naming an item fixes its place before it has words. The texts are joined with one space, so
  // "Hello wor" and "again" read "Hello wor again", while deltas within an item are appended as
  // they come.
  items.named("b");
  items.delta("b", "again");
  EXPECT_EQ(items.text(), "Hello wor again");
  EXPECT_FALSE(items.complete_through("a"));
  items.completed("b", "Again.");
  EXPECT_FALSE(items.complete_through("b"));  // "a" is still open
  items.completed("a", "Hello world.");
  items.delta("a", " late");  // a completed item's words are its transcript
  EXPECT_TRUE(items.complete_through("b"));
  EXPECT_EQ(items.text(), "Hello world. Again.");
  // An id that was not seen counts as incomplete, even though all the known items are done by now.
  EXPECT_FALSE(items.complete_through("unknown"));
}

// A tone with some noise: every sample matters to the comparison.
std::vector<float> test_signal(std::size_t count, int rate) {
  // The fixed seed gives the same signal on each call, so a failure can be repeated. Tone and
  // noise together stay within 0.55 of full scale, so no sample is clipped on its way to 16 bits.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.05F, 0.05F);
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = 0.5F * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 *
                                                    static_cast<double>(i) / rate)) +
                 noise(random);
  }
  return samples;
}

TEST(PcmStream, BlocksOfAnySizeGiveWhatTheWholeRecordingGives) {
  for (const int from_rate : {16000, 48000, 44100}) {
    // Half a second plus 17 samples, for example 8017 at 16000 Hz, keeps the length from being a
    // round number, so the handling of the recording's end is tested too.
    const std::vector<float> input = test_signal(from_rate / 2 + 17, from_rate);
    std::vector<std::int16_t> whole;
    for (const float sample : resample(input, from_rate, PCM_RATE)) {
      whole.push_back(to_pcm16(sample));
    }
    PcmStream stream(from_rate, PCM_RATE);
    std::vector<std::int16_t> streamed;
    std::mt19937 random(3);
    // Blocks run from a single sample to 1200, so block edges fall at irregular places. A stream
    // that lost its state between pushes would differ from the whole recording around those edges.
    std::uniform_int_distribution<std::size_t> block(1, 1200);
    for (std::size_t at = 0; at < input.size();) {
      // The last block is cut to what remains, since subspan must not reach past the end. A count
      // of at least 1 keeps the loop moving.
      const std::size_t count = std::min(block(random), input.size() - at);
      const auto out = stream.push(std::span(input).subspan(at, count));
      streamed.insert(streamed.end(), out.begin(), out.end());
      at += count;
    }
    // The stream learns that the input has ended from flush alone, so its samples have to be added
    // before the lengths are compared.
    const auto last = stream.flush();
    streamed.insert(streamed.end(), last.begin(), last.end());
    ASSERT_EQ(streamed.size(), whole.size()) << from_rate;
    // Differences are counted and not asserted one by one, so a broken stream gives one message
    // per rate instead of thousands. The subtraction is done in int and cannot overflow 16 bits.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      differing += std::abs(streamed[i] - whole[i]) > 1 ? 1 : 0;  // rounding of the sums only
    }
    EXPECT_EQ(differing, 0U) << from_rate;
  }
}

// Qt allows one application object per process, hence the function static that every test shares.
// It keeps a reference to argc and uses argv for as long as it lives, so those have to be static
// as well.
QCoreApplication& qt_application() {
  static int argc = 1;
  static char name[] = "realtime_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  return application;
}

// The microphone as the session sees it: the recording, of which the test says how much has
// been captured so far.
struct FakeCapture {
  std::vector<float> recording = test_signal(16000, 16000);  // one second
  // Atomic because the test moves it forward while a running session may be reading it through the
  // source callback. The recording itself stays unchanged, so it needs no lock.
  std::atomic<std::size_t> captured{0};

  std::size_t copy_since(std::size_t first, std::vector<float>& out) const {
    // Read once, so the samples copied and the count returned agree even if more is captured
    // meanwhile. With first at 8000 and 16000 captured, out gets 8000 samples and the result is
    // 16000. The min turns a first beyond the captured part into an empty copy instead of a
    // reversed range.
    const std::size_t now = captured.load();
    out.assign(recording.begin() + static_cast<std::ptrdiff_t>(std::min(first, now)),
               recording.begin() + static_cast<std::ptrdiff_t>(now));
    return now;
  }
  // Holds the full second whatever captured says, as the finished recording does at the release.
  [[nodiscard]] WavBytes wav() const {
    return encode_wav(recording.data(), recording.size(), 1, 16000);
  }
};

// The callbacks made here point back into the fixture. Each test keeps its session as a local
// variable, so the session is gone before the capture, mutex and partials it uses.
class RealtimeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { qt_application(); }

  RealtimeSession::Options options(double answer_timeout = 5.0) {
    RealtimeSession::Options made;
    made.source = [this](std::size_t first, std::vector<float>& out) {
      return capture.copy_since(first, out);
    };
    made.period = 0.01;
    made.connect_timeout = 2.0;
    made.answer_timeout = answer_timeout;
    made.on_partial = [this](const std::string& words) {
      // Partials may be reported while the test thread is busy elsewhere, so writing here and
      // copying in seen_partials take the same lock.
      const std::lock_guard lock(mutex);
      partials.push_back(words);
    };
    return made;
  }
  // The session is opened with "en" and no prompt. A dictation that asks for anything else
  // therefore differs from the first settings, which is what calls for a second update.
  SessionRequest request(const std::string& url, const std::string& key = "sk-realtime") {
    return {url, key, "gpt-4o-transcribe", "en"};
  }
  // A hold: half the recording captured while the session runs, the rest at the release.
  std::string dictate(RealtimeSession& session, const std::string& url,
                      const std::string& language = "en", const std::string& prompt = "") {
    session.begin(request(url));
    capture.captured = capture.recording.size() / 2;
    // Time for the session to connect and send the first half, 8000 samples, before the release.
    // Without it the partial words the first test expects might not have come yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    capture.captured = capture.recording.size();
    session.finish(capture.wav());
    return session.transcribe(language, prompt);
  }
  std::vector<std::string> seen_partials() {
    const std::lock_guard lock(mutex);
    return partials;
  }

  FakeCapture capture;
  std::mutex mutex;
  std::vector<std::string> partials;
};

TEST_F(RealtimeSessionTest, TheFinalTextComesFromTheSessionAndTheWordsAsTheAudioArrives) {
  FakeRealtime service({});
  RealtimeSession session(options());
  EXPECT_EQ(dictate(session, service.url()), "hello from the realtime service");

  const FakeRealtime::Seen seen = service.seen();
  EXPECT_EQ(seen.authorization, "Bearer sk-realtime");
  EXPECT_EQ(seen.path_and_query, "/v1/realtime?intent=transcription");
  ASSERT_FALSE(seen.types.empty());
  EXPECT_EQ(seen.types.front(), "transcription_session.update");
  EXPECT_EQ(seen.types.back(), "input_audio_buffer.commit");
  ASSERT_EQ(seen.updates.size(), 1U);  // the language did not change, no prompt
  // Every sample went up once, at the protocol's rate.
  EXPECT_EQ(seen.audio.size(), capture.recording.size() * 3 / 2);
  const std::vector<float> expected = resample(capture.recording, 16000, PCM_RATE);
  // One second at 16000 Hz becomes 24000 samples, and a step of 997 checks 25 of them. As 997 is
  // no multiple of 3, the checks move through all three positions of the 3:2 rate change instead
  // of staying on one.
  for (std::size_t i = 0; i < seen.audio.size(); i += 997) {
    EXPECT_NEAR(seen.audio[i], to_pcm16(expected[i]), 1) << i;
  }
  // Half a second was heard before the release: words showed while the user spoke.
  const auto words = seen_partials();
  ASSERT_FALSE(words.empty());
  // The first partial is just the opening word of the transcript, which shows that words came
  // piece by piece and not as the finished text.
  EXPECT_EQ(words.front(), "hello");
  EXPECT_FALSE(session.ready_to_transcribe());  // one transcript per hold
}

TEST_F(RealtimeSessionTest, ALanguageOrPromptOfTheDictationIsSentBeforeTheCommit) {
  for (const bool refused : {false, true}) {
    FakeRealtime service({.refuse_late_update = refused});
    RealtimeSession session(options());
    // A service that keeps its first settings still gives the transcript.
    EXPECT_EQ(dictate(session, service.url(), "de", "Tovira"), "hello from the realtime service");
    const FakeRealtime::Seen seen = service.seen();
    // One update comes from begin with "en", the other from transcribe, which brings "de" and the
    // prompt.
    ASSERT_EQ(seen.updates.size(), 2U);
    const json late = json::parse(seen.updates.back());
    EXPECT_EQ(late["session"]["input_audio_transcription"]["language"], "de");
    EXPECT_EQ(late["session"]["input_audio_transcription"]["prompt"], "Tovira");
    // The order matters: a commit sent ahead of the new settings would have the recording
    // transcribed under the old ones.
    EXPECT_EQ(seen.types.back(), "input_audio_buffer.commit");
  }
}

TEST_F(RealtimeSessionTest, EveryFailureOfTheServiceEndsWithAReason) {
  using Fault = FakeRealtime::Fault;
  // Each reason is looked for as a part of the message, so the wording around it may change.
  // REFUSE_KEY needs a key other than the one the service accepts; the other rows use the good key
  // to get as far as their fault.
  const struct {
    Fault fault;
    std::string key;
    std::string reason;
  } cases[] = {
      {Fault::REFUSE_KEY, "sk-wrong", "The service refused the session (check the API key"},
      {Fault::ERROR_ON_COMMIT, "sk-realtime",
       "The service reported an error: The model does not exist"},
      {Fault::CLOSE_ON_COMMIT, "sk-realtime", "The service failed: internal error"},
      {Fault::DROP_ON_AUDIO, "sk-realtime", "closed"},
      {Fault::FAIL_ITEM, "sk-realtime",
       "The service could not transcribe the recording: audio unreadable"},
      {Fault::SILENT_ON_COMMIT, "sk-realtime", "No transcript from the realtime session in time"},
  };
  for (const auto& c : cases) {
    FakeRealtime service({.fault = c.fault});
    // Only the silent service is waited for to the end.
    RealtimeSession session(options(c.fault == Fault::SILENT_ON_COMMIT ? 1.0 : 10.0));
    session.begin(request(service.url(), c.key));
    capture.captured = capture.recording.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    session.finish(capture.wav());
    try {
      session.transcribe("en", "");
      // Does not end the test, so the remaining faults are still tried. An exception of another
      // type is not caught below and fails the test.
      ADD_FAILURE() << "no failure for fault " << static_cast<int>(c.fault);
    } catch (const TranscriptionError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos)
          << static_cast<int>(c.fault) << ": " << error.what();
    }
  }
}

TEST_F(RealtimeSessionTest, AServiceThatCannotBeReachedOrRefusesTheUpgradeSaysWhy) {
  std::string closed_port;
  {
    // Listening once yields a port that was free, and leaving the block closes it again. The saved
    // URL then leads to an address where nothing answers.
    FakeRealtime gone({});
    closed_port = gone.url();
  }  // its port is closed now
  // A plain HTTP service answers the upgrade with an error status, as one refusing the key does.
  FakeOpenAIServer http;
  http.set_responder([](const RecordedRequest& request) {
    // The key decides the status, so one server serves two rows: the good key gets 404 (no such
    // endpoint) and any other gets 401.
    return request.header("Authorization") == "Bearer sk-realtime"
               ? FakeResponse::json(404, R"({"error":{"message":"no realtime here"}})")
               : FakeResponse::json(401, R"({"error":{"message":"Incorrect API key"}})");
  });
  const std::string http_url =
      "ws://127.0.0.1:" + std::to_string(http.port()) + "/v1/realtime?intent=transcription";
  const struct {
    std::string url, key, reason;
  } cases[] = {
      {closed_port, "sk-realtime", "Can't reach ws://127.0.0.1:"},
      {http_url, "sk-wrong",
       "ws://127.0.0.1:" + std::to_string(http.port()) +
           "/v1/realtime?intent=transcription refused the API key (HTTP 401"},
      {http_url, "sk-realtime", "offers no realtime session there (HTTP 404 (Not Found)): check"},
  };
  for (const auto& c : cases) {
    RealtimeSession session(options());
    capture.captured = capture.recording.size();
    // There is no pause between begin and finish, so the connection may fail before or after the
    // release. Either way the reason has to be kept until transcribe is called.
    session.begin(request(c.url, c.key));
    session.finish(capture.wav());
    try {
      session.transcribe("en", "");
      ADD_FAILURE() << c.reason << ": a transcript without a session";
    } catch (const TranscriptionError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
}

TEST_F(RealtimeSessionTest, ACancelEndsTheWaitAndADiscardedHoldHasNothingToTranscribe) {
  FakeRealtime service({.fault = FakeRealtime::Fault::SILENT_ON_COMMIT});
  // An answer timeout of 30.0 with a silent service leaves the cancel as the one thing that can
  // end the wait early.
  RealtimeSession session(options(30.0));
  session.begin(request(service.url()));
  session.finish(capture.wav());
  // Ready means that a hold is waiting to be transcribed, not that its text has arrived: this
  // service will not send any.
  ASSERT_TRUE(session.ready_to_transcribe());
  std::atomic<bool> cancel{false};
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(session.transcribe("en", "", &cancel), TranscriptionError);
  // The thread uses cancel by reference and has to be joined before either goes out of scope,
  // since destroying a joinable thread ends the program. EXPECT_THROW lets the test go on after a
  // failure, so the join is reached.
  canceller.join();
  // A wide margin for slow machines, yet far below the answer timeout, so running into that
  // timeout cannot pass for a cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // The same session takes a new hold after a cancelled one. Discarding it withdraws the hold, and
  // asking for its text is then an error instead of an empty transcript.
  session.begin(request(service.url()));
  session.discard();
  EXPECT_FALSE(session.ready_to_transcribe());
  EXPECT_THROW(session.transcribe("en", ""), TranscriptionError);
}

}  // namespace
}  // namespace tovira::realtime
