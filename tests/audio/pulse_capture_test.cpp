// Capture through PulseAudio's client on the rig's sound server: whatever is played to the sink
// vmic_feed is heard on the default source vmic (a remap of that sink's monitor, at 16 kHz mono).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/pulse/pulse_backend.h"
#include "audio/wav.h"
#include "common/log.h"
#include "common/process.h"
#include "log_capture.h"

namespace tovira {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int RATE = 16000;
constexpr double TONE_HZ = 440.0;
// The rig's microphone as the server describes it: a remap of the null sink's monitor.
constexpr const char* RIG_MICROPHONE = "Remapped Monitor of Null Output";

std::string rig_dir() {
  const char* pulse = std::getenv("PULSE_SERVER");
  const char* dir = std::getenv("TOVIRA_RIG_DIR");
  if (pulse == nullptr || *pulse == '\0' || dir == nullptr) return {};
  return dir;
}

void sleep_for(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Waits (generously: a loaded machine, a sanitizer) until `done` holds.
template <typename Done>
bool eventually(Done done, double seconds = 30.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    sleep_for(0.005);
  }
  return true;
}

// What a stream handed its callback.
struct Heard {
  explicit Heard(int channels) : channels(channels) {}

  CaptureCallback callback() {
    return [this](const float* samples, std::size_t frames, const CaptureTimeInfo* /*time_info*/,
                  CaptureStatusFlags status) {
      const std::lock_guard lock(mutex);
      if (stopped) ++buffers_after_stop;
      statuses |= status;
      buffer_frames.push_back(frames);
      buffer_threads.push_back(std::this_thread::get_id());
      this->samples.insert(this->samples.end(), samples, samples + frames * channels);
    };
  }

  std::size_t frames() {
    const std::lock_guard lock(mutex);
    return samples.size() / channels;
  }

  // The peak of the newest `count` frames, all channels.
  double recent_peak(std::size_t count) {
    const std::lock_guard lock(mutex);
    const std::size_t values = std::min(samples.size(), count * channels);
    double peak = 0.0;
    for (std::size_t i = samples.size() - values; i < samples.size(); ++i)
      peak = std::max(peak, static_cast<double>(std::abs(samples[i])));
    return peak;
  }

  void mark_stopped() {
    const std::lock_guard lock(mutex);
    stopped = true;
  }

  const int channels;
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<std::size_t> buffer_frames;
  std::vector<std::thread::id> buffer_threads;  // where each buffer was handed over
  CaptureStatusFlags statuses = 0;
  bool stopped = false;
  std::size_t buffers_after_stop = 0;
};

// The frequency of the tone in one channel of the newest `count` frames, from its zero crossings.
double frequency(const Heard& heard, int channel, std::size_t count) {
  const std::size_t frames = heard.samples.size() / heard.channels;
  const std::size_t first = frames - std::min(frames, count);
  int crossings = 0;
  for (std::size_t frame = first + 1; frame < frames; ++frame) {
    const float before = heard.samples[(frame - 1) * heard.channels + channel];
    const float now = heard.samples[frame * heard.channels + channel];
    if ((before < 0.0F) != (now < 0.0F)) ++crossings;
  }
  return crossings / 2.0 * RATE / static_cast<double>(frames - first);
}

// A tone of `seconds` at 0.4 of full scale into the microphone, from a WAV file in the rig's
// folder; the player runs on its own.
std::future<process::Outcome> play_tone(double seconds) {
  constexpr double PI = 3.14159265358979323846;
  std::vector<float> tone(static_cast<std::size_t>(seconds * RATE));
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] =
        static_cast<float>(0.4 * std::sin(2.0 * PI * TONE_HZ * static_cast<double>(i) / RATE));
  const std::string file = rig_dir() + "/pulse_capture_tone.wav";
  const WavBytes wav = encode_wav(tone.data(), tone.size(), 1, RATE);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  return std::async(std::launch::async, [file] {
    return process::run({"paplay", "-d", "vmic_feed", file}, 60.0);
  });
}

process::Outcome pactl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return process::run(argv, 30.0);
}

class PulseCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (rig_dir().empty()) GTEST_SKIP() << "needs the test rig's sound server: scripts/with-rig";
  }
  std::shared_ptr<CaptureBackend> backend_ = make_pulse_backend();
};

// The server converts the microphone to what was asked for: the tone comes out at its pitch (a
// wrong rate or channel layout would move it), in every channel, in fragments of about 30 ms
// rather than the microphone's 5 ms packets.
TEST_F(PulseCaptureTest, ATonePlayedComesOutAtItsPitchInEveryChannelInFragmentsOfAbout30Ms) {
  for (const int channels : {1, 2}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    Heard heard(channels);
    const auto stream = backend_->open_input({RATE, channels, ""}, heard.callback());
    stream->start();
    auto played = play_tone(3.0);
    ASSERT_TRUE(eventually([&] { return heard.recent_peak(RATE / 20) > 0.3; }));
    sleep_for(0.5);
    stream->stop();
    stream->close();
    ASSERT_TRUE(played.get().succeeded());

    const std::lock_guard lock(heard.mutex);
    for (int channel = 0; channel < channels; ++channel)
      EXPECT_NEAR(frequency(heard, channel, RATE / 4), TONE_HZ, TONE_HZ * 0.05) << channel;
    if (channels == 2) {
      const std::size_t last = heard.samples.size() - 2;
      EXPECT_FLOAT_EQ(heard.samples[last], heard.samples[last + 1]) << "one microphone, copied";
    }
    std::vector<std::size_t> sizes = heard.buffer_frames;
    const auto middle = sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2);
    std::nth_element(sizes.begin(), middle, sizes.end());
    const std::size_t median = *middle;
    EXPECT_GE(median, RATE * 20 / 1000) << "frames per buffer";
    EXPECT_LE(median, RATE * 60 / 1000) << "frames per buffer";
    EXPECT_EQ(heard.statuses, 0U);
  }
}

// Nothing is called back once a stop has returned, and a start right after it on the same stream
// delivers only what the microphone hears from then on: nothing held over from before the stop.
// The tone plays throughout, so the first buffer after each start has it.
TEST_F(PulseCaptureTest, AStopEndsDeliveryAndARestartGivesOnlyNewAudio) {
  Heard heard(1);
  const auto stream = backend_->open_input({RATE, 1, ""}, heard.callback());
  auto played = play_tone(4.0);
  stream->start();
  ASSERT_TRUE(eventually([&] { return heard.recent_peak(RATE / 20) > 0.3; }));
  stream->stop();
  heard.mark_stopped();
  sleep_for(0.4);  // the microphone goes on meanwhile
  std::size_t before_restart = 0;
  {
    const std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.buffers_after_stop, 0U);
    before_restart = heard.samples.size();
    heard.stopped = false;
  }
  const auto restarted = std::chrono::steady_clock::now();
  stream->start();
  ASSERT_TRUE(eventually([&] { return heard.frames() > before_restart; }));
  sleep_for(0.3);
  stream->stop();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
  stream->close();
  ASSERT_TRUE(played.get().succeeded());

  const std::lock_guard lock(heard.mutex);
  const std::size_t new_frames = heard.samples.size() - before_restart;
  // At most what the microphone heard since the start, and a fragment in flight at the stop.
  EXPECT_LE(static_cast<double>(new_frames), (seconds + 0.06) * RATE);
  EXPECT_GT(new_frames, 0U);
  double first_peak = 0.0;
  for (std::size_t i = before_restart; i < std::min(heard.samples.size(), before_restart + 160);
       ++i)
    first_peak = std::max(first_peak, static_cast<double>(std::abs(heard.samples[i])));
  EXPECT_GT(first_peak, 0.3) << "the first 10 ms after the restart";
}

// What the stream has gathered short of a fragment is handed over on the caller's thread when
// asked (a release takes the end of the last word this way), once: the audio delivered in all
// is no more than the microphone heard. After a stop nothing is.
TEST_F(PulseCaptureTest, WhatIsHeldBackShortOfAFragmentIsHandedOverWhenAsked) {
  Heard heard(1);
  const auto stream = backend_->open_input({RATE, 1, ""}, heard.callback());
  auto played = play_tone(3.0);
  const auto started = std::chrono::steady_clock::now();
  stream->start();
  ASSERT_TRUE(eventually([&] { return heard.recent_peak(RATE / 20) > 0.3; }));
  // The microphone's packets are a few milliseconds long: most moments find some gathered.
  const auto here = std::this_thread::get_id();
  std::size_t handed_here = 0;
  for (int attempt = 0; attempt < 50 && handed_here == 0; ++attempt) {
    stream->deliver_pending();
    const std::lock_guard lock(heard.mutex);
    for (std::size_t i = 0; i < heard.buffer_threads.size(); ++i) {
      if (heard.buffer_threads[i] == here) handed_here = heard.buffer_frames[i];
    }
    if (handed_here == 0) sleep_for(0.007);
  }
  EXPECT_GT(handed_here, 0U) << "nothing was ever held back";
  EXPECT_LT(handed_here, static_cast<std::size_t>(RATE * 30 / 1000)) << "less than a fragment";

  sleep_for(0.012);  // a few packets gathered again, for the stop to leave behind
  stream->stop();
  heard.mark_stopped();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  sleep_for(0.05);
  stream->deliver_pending();
  stream->close();
  stream->deliver_pending();  // a closed stream has nothing, and must not touch the server
  ASSERT_TRUE(played.get().succeeded());

  const std::lock_guard lock(heard.mutex);
  EXPECT_EQ(heard.buffers_after_stop, 0U);
  EXPECT_LE(static_cast<double>(heard.samples.size()), (seconds + 0.06) * RATE)
      << "audio handed over twice";
}

// A microphone that goes away mid-recording: the server moves the stream to the default source
// or ends it (one log line then); either way stopping and closing return, and the backend opens
// the next stream on what is left.
TEST_F(PulseCaptureTest, AMicrophoneThatVanishesLeavesNoHangingStream) {
  const auto modules = pactl({"list", "short", "modules"});
  ASSERT_TRUE(modules.succeeded()) << modules.standard_error;
  std::string module;
  std::istringstream lines(modules.standard_output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("module-remap-source") != std::string::npos &&
        line.find("source_name=vmic") != std::string::npos)
      module = line.substr(0, line.find('\t'));
  }
  ASSERT_FALSE(module.empty()) << modules.standard_output;

  LogCapture log;
  Heard heard(1);
  const auto stream = backend_->open_input({RATE, 1, ""}, heard.callback());
  stream->start();
  ASSERT_TRUE(eventually([&] { return heard.frames() > 0; }));
  const auto unloaded = pactl({"unload-module", module});
  // The microphone comes back for the tests after this one, whatever happens here.
  struct Restore {
    ~Restore() {
      pactl({"load-module", "module-remap-source", "master=vmic_feed.monitor", "source_name=vmic"});
      pactl({"set-default-source", "vmic"});
    }
  } restore;
  ASSERT_TRUE(unloaded.succeeded()) << unloaded.standard_error;

  const std::size_t at_unload = heard.frames();
  EXPECT_TRUE(eventually([&] {
    return log.has_line_starting("The audio input stream ended: ") ||
           heard.frames() > at_unload + RATE / 2;
  })) << ::testing::PrintToString(log.lines());
  auto ended = std::async(std::launch::async, [stream] {
    stream->stop();
    stream->close();
  });
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ended.get();

  Heard next(1);
  const auto another = backend_->open_input({RATE, 1, ""}, next.callback());
  another->start();
  EXPECT_TRUE(eventually([&] { return next.frames() > 0; }));
  another->close();
}

// A sound server of the test's own, with a silent microphone, on a socket in the rig's folder.
class OwnServer {
 public:
  explicit OwnServer(const std::string& dir)
      : socket_(dir + "/own_pulse.sock"), script_(dir + "/own_pulse.pa") {
    std::ofstream(script_) << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                           << socket_ << "\n"
                           << "load-module module-null-source source_name=own_mic rate=16000\n"
                           << "set-default-source own_mic\n";
  }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;
  ~OwnServer() { stop(); }

  [[nodiscard]] std::string address() const { return "unix:" + socket_; }

  bool start() {
    running_ = std::async(std::launch::async, [this] {
      // Off the session bus, whose PulseAudio name the rig's server holds.
      return process::run({"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "pulseaudio", "--daemonize=no",
                           "-n", "-F", script_, "--exit-idle-time=-1", "--use-pid-file=no",
                           "--realtime=no", "--high-priority=no", "--disallow-exit=no"},
                          300.0);
    });
    return eventually([this] { return pactl({"-s", address(), "info"}).succeeded(); });
  }

  // Asks it to quit, as a server that goes away does.
  void stop() {
    if (!running_.valid()) return;
    pactl({"-s", address(), "exit"});
    running_.wait_for(std::chrono::seconds(30));
    running_ = {};
  }

 private:
  std::string socket_;
  std::string script_;
  std::future<process::Outcome> running_;
};

// PULSE_SERVER set to `address` while it lives.
class ServerAddress {
 public:
  explicit ServerAddress(const std::string& address) {
    if (const char* was = std::getenv("PULSE_SERVER")) was_ = was;
    ::setenv("PULSE_SERVER", address.c_str(), 1);
  }
  ~ServerAddress() { ::setenv("PULSE_SERVER", was_.c_str(), 1); }
  ServerAddress(const ServerAddress&) = delete;
  ServerAddress& operator=(const ServerAddress&) = delete;

 private:
  std::string was_;
};

// A server that goes away mid-recording ends the stream with one log line, without a hang; the
// next open says no server answers, and once one is back the backend connects to it again.
TEST_F(PulseCaptureTest, AServerThatGoesAwayEndsTheStreamAndIsConnectedAgainWhenBack) {
  OwnServer server(rig_dir());
  ASSERT_TRUE(server.start());
  const ServerAddress address(server.address());
  const auto backend = make_pulse_backend();
  LogCapture log;
  Heard heard(1);
  const auto stream = backend->open_input({RATE, 1, ""}, heard.callback());
  stream->start();
  ASSERT_TRUE(eventually([&] { return heard.frames() > 0; }));

  server.stop();
  EXPECT_TRUE(eventually([&] { return log.has_line_starting("The audio input stream ended: "); }))
      << ::testing::PrintToString(log.lines());
  auto ended = std::async(std::launch::async, [&] {
    stream->stop();
    stream->close();
    try {
      backend->open_input({RATE, 1, ""}, {});
      return std::string("opened");
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  });
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_THAT(ended.get(), HasSubstr("no sound server answered"));

  ASSERT_TRUE(server.start());
  Heard next(1);
  const auto another = backend->open_input({RATE, 1, ""}, next.callback());
  another->start();
  EXPECT_TRUE(eventually([&] { return next.frames() > 0; }));
  another->close();
}

// Devices go by their descriptions, outputs' monitors left out; a listed one records by that name,
// and one not there records from the default device and says so.
TEST_F(PulseCaptureTest, MicrophonesAreListedByDescriptionAndAnUnknownOneFallsBackToTheDefault) {
  const auto names = backend_->input_device_names();
  EXPECT_THAT(names, Contains(RIG_MICROPHONE));
  EXPECT_THAT(names, Not(Contains("Monitor of Null Output")));

  LogCapture log;
  for (const std::string device : {RIG_MICROPHONE, "No Such Microphone"}) {
    Heard heard(1);
    const auto stream = backend_->open_input({RATE, 1, device}, heard.callback());
    stream->start();
    EXPECT_TRUE(eventually([&] { return heard.frames() > 0; })) << device;
    stream->close();
  }
  const auto lines = log.lines();
  EXPECT_THAT(
      lines,
      Contains(HasSubstr("\"No Such Microphone\" not found; recording from the default device")));
  EXPECT_THAT(lines, Not(Contains(HasSubstr(RIG_MICROPHONE))));
}

}  // namespace
}  // namespace tovira
