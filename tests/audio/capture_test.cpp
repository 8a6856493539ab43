// Real capture through the rig's virtual microphone: whatever is played to the sink vmic_feed is
// what the default input hears, through PortAudio or (built so) through PulseAudio's client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/portaudio/portaudio_backend.h"
#if TOVIRA_CAPTURE_THROUGH_PULSE
#include "audio/pulse/pulse_backend.h"
#endif
#include "audio/wav.h"
#include "common/log.h"
#include "common/process.h"
#include "wav_reader.h"

namespace tovira {
namespace {

// The live preview skips audio whose peak is below this (and whose RMS is below 0.0015).
constexpr double PREVIEW_PEAK_GATE = 0.012;

struct Loudness {
  double peak = 0.0;
  double loudest_rms = 0.0;  // of the loudest 100 ms
};

Loudness loudness(const std::vector<std::int16_t>& samples) {
  Loudness result;
  constexpr std::size_t WINDOW = 1600;
  for (std::size_t start = 0; start + WINDOW <= samples.size(); start += WINDOW / 2) {
    double squares = 0.0;
    for (std::size_t i = start; i < start + WINDOW; ++i) {
      const double value = samples[i] / 32767.0;
      squares += value * value;
      result.peak = std::max(result.peak, std::abs(value));
    }
    result.loudest_rms = std::max(result.loudest_rms, std::sqrt(squares / WINDOW));
  }
  return result;
}

std::string rig_dir() {
  const char* pulse = std::getenv("PULSE_SERVER");
  const char* dir = std::getenv("TOVIRA_RIG_DIR");
  if (pulse == nullptr || *pulse == '\0' || dir == nullptr) return {};
  return dir;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void sleep_for(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The suite's name tells the two builds' results apart.
#if TOVIRA_CAPTURE_THROUGH_PULSE
#define CAPTURE_SUITE PulseRecorderCaptureTest
std::shared_ptr<CaptureBackend> capture_backend() {
  return make_pulse_backend();
}
// The rig's microphone as the server describes it.
constexpr const char* RIG_DEVICE = "Remapped Monitor of Null Output";
#else
#define CAPTURE_SUITE CaptureTest
std::shared_ptr<CaptureBackend> capture_backend() {
  return make_portaudio_backend();
}
// PortAudio's ALSA device that leads to the sound server.
constexpr const char* RIG_DEVICE = "pulse";
#endif

// One recorder for every test, as the program has: later tests use the device after earlier ones.
// It is the product's, with more time for the device: under the thread sanitizer on a loaded
// machine opening it alone can take longer than the product's five seconds.
AudioRecorder& mic() {
  static AudioRecorder instance([] {
    AudioRecorderOptions options{capture_backend()};
    options.start_time_limit = 60.0;
    options.stop_time_limit = 30.0;
    return options;
  }());
  return instance;
}

TEST(CAPTURE_SUITE, SpeechOnTheMicrophoneIsRecordedWellAboveTheSilenceGate) {
  const std::string dir = rig_dir();
  ASSERT_FALSE(dir.empty()) << "needs the test rig's sound server: run under scripts/with-rig";
  const std::string speech = dir + "/audio_capture_speech.wav";
  const auto made =
      process::run({"flite", "-voice", "kal16", "-t",
                    "Please send the quarterly report to the whole team today.", "-o", speech},
                   60.0);
  ASSERT_TRUE(made.succeeded()) << made.failure.value_or("") << made.standard_error;

  ASSERT_TRUE(mic().start_recording());
  sleep_for(0.3);
  auto played = std::async(std::launch::async, [&] {
    return process::run({"paplay", "-d", "vmic_feed", speech}, 60.0);
  });
  // While it plays, the live levels and the preview snapshots hear it too. The level is only the
  // newest buffer's, so it is read often; a snapshot costs more (it encodes seconds of audio, very
  // slowly under a sanitizer) and is taken twice a second.
  double loudest_level = 0.0;
  std::optional<WavBytes> snapshot;
  auto next_snapshot = std::chrono::steady_clock::now();
  while (played.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    loudest_level = std::max(loudest_level, mic().get_level().second);
    if (std::chrono::steady_clock::now() < next_snapshot) {
      continue;
    }
    if (auto recent = mic().get_recent_wav_bytes(2.6)) snapshot = std::move(recent);
    next_snapshot = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  }
  const auto outcome = played.get();
  sleep_for(0.3);
  const auto wav = mic().stop_recording();
  ASSERT_TRUE(outcome.succeeded()) << outcome.failure.value_or("") << outcome.standard_error;
  ASSERT_TRUE(wav);

  const auto parsed = testing::parse_wav(*wav);
  EXPECT_TRUE(parsed.canonical);
  EXPECT_EQ(parsed.format, 1);
  EXPECT_EQ(parsed.channels, 1);
  EXPECT_EQ(parsed.sample_rate, 16000U);
  EXPECT_EQ(parsed.bits, 16);
  const double seconds = static_cast<double>(parsed.samples.size()) / 16000.0;
  EXPECT_GT(seconds, 1.5);
  EXPECT_LT(seconds, 60.0);
  const Loudness heard = loudness(parsed.samples);
  EXPECT_GT(heard.peak, 10 * PREVIEW_PEAK_GATE);
  EXPECT_GT(heard.loudest_rms, 10 * 0.0015);
  EXPECT_GT(loudest_level, 10 * PREVIEW_PEAK_GATE);
  EXPECT_EQ(mic().get_level_history().size(), AudioRecorder::LEVEL_HISTORY_SIZE);

  ASSERT_TRUE(snapshot);
  const auto preview = testing::parse_wav(*snapshot);
  EXPECT_TRUE(preview.canonical);
  EXPECT_LE(preview.samples.size(), 128000U);
}

// The same device again, after a cancel: nothing is played, so the capture stays under the gate.
TEST(CAPTURE_SUITE, RecordingsFollowEachOtherAndSilenceStaysUnderTheGate) {
  ASSERT_FALSE(rig_dir().empty())
      << "needs the test rig's sound server: run under scripts/with-rig";
  ASSERT_TRUE(mic().start_recording());
  sleep_for(0.3);
  mic().cancel_recording();
  EXPECT_TRUE(mic().get_level_history().empty());

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(mic().start_recording()) << "round " << round;
    EXPECT_FALSE(mic().start_recording());
    sleep_for(1.0);
    const auto wav = mic().stop_recording();
    ASSERT_TRUE(wav) << "round " << round;
    const auto parsed = testing::parse_wav(*wav);
    EXPECT_TRUE(parsed.canonical);
    EXPECT_GT(parsed.samples.size(), 1600U);
    EXPECT_LT(loudness(parsed.samples).peak, PREVIEW_PEAK_GATE);
  }
}

// The rig's sound server is an input device by name; a name that is not there records from the
// default device and says so.
TEST(CAPTURE_SUITE, InputDevicesAreListedAndAnUnknownOneFallsBackToTheDefault) {
  ASSERT_FALSE(rig_dir().empty())
      << "needs the test rig's sound server: run under scripts/with-rig";
  const auto names = mic().input_device_names();
  EXPECT_THAT(names, ::testing::Contains(RIG_DEVICE));

  std::vector<std::string> logged;
  std::mutex log_mutex;
  set_log_sink([&](std::string_view line) {
    const std::lock_guard lock(log_mutex);
    logged.emplace_back(line);
  });
  for (const std::string device : {RIG_DEVICE, "No Such Microphone"}) {
    mic().set_input_device(device);
    ASSERT_TRUE(mic().start_recording()) << device;
    sleep_for(0.3);
    const auto wav = mic().stop_recording();
    ASSERT_TRUE(wav) << device;
    EXPECT_GT(testing::parse_wav(*wav).samples.size(), 1600U) << device;
  }
  mic().set_input_device("");
  set_log_sink({});
  EXPECT_THAT(logged, ::testing::Contains(::testing::HasSubstr(
                          "\"No Such Microphone\" not found; recording from the default")));
}

// The settings window's level monitor on the real device: a tone played to the microphone moves
// the level with nothing kept, and a press meanwhile records the tone from the listening stream.
TEST(CAPTURE_SUITE, TheLevelMonitorHearsTheMicrophoneAndADictationRecordsFromItsStream) {
  const std::string dir = rig_dir();
  ASSERT_FALSE(dir.empty()) << "needs the test rig's sound server: run under scripts/with-rig";
  constexpr double PI = 3.14159265358979323846;
  std::vector<float> tone(4 * 16000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] =
        static_cast<float>(0.4 * std::sin(2.0 * PI * 440.0 * static_cast<double>(i) / 16000.0));
  const std::string tone_file = dir + "/audio_capture_tone.wav";
  const WavBytes tone_wav = encode_wav(tone.data(), tone.size(), 1, 16000);
  std::ofstream(tone_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(tone_wav.data()),
             static_cast<std::streamsize>(tone_wav.size()));

  mic().set_input_device("");
  mic().start_level_monitor("");
  for (int i = 0;
       i < 6000 && mic().level_monitor_status().stage != LevelMonitorStatus::Stage::Listening; ++i)
    sleep_for(0.01);
  ASSERT_EQ(mic().level_monitor_status().stage, LevelMonitorStatus::Stage::Listening)
      << mic().level_monitor_status().failure.value_or("");

  auto played = std::async(std::launch::async, [&] {
    return process::run({"paplay", "-d", "vmic_feed", tone_file}, 60.0);
  });
  // Pressed once the tone is heard, so the second recorded lies well within its four.
  double loudest_before_press = 0.0;
  const auto began = std::chrono::steady_clock::now();
  while (loudest_before_press <= 10 * PREVIEW_PEAK_GATE && seconds_since(began) < 30.0 &&
         played.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    loudest_before_press = std::max(loudest_before_press, mic().get_level().second);
  }
  EXPECT_FALSE(mic().get_recent_wav_bytes(1.0)) << "listening keeps nothing";
  ASSERT_TRUE(mic().start_recording());
  sleep_for(1.0);
  const auto wav = mic().stop_recording();
  const auto outcome = played.get();
  ASSERT_TRUE(outcome.succeeded()) << outcome.failure.value_or("") << outcome.standard_error;
  EXPECT_EQ(mic().level_monitor_status().stage, LevelMonitorStatus::Stage::Listening);
  mic().stop_level_monitor();

  EXPECT_GT(loudest_before_press, 10 * PREVIEW_PEAK_GATE);
  ASSERT_TRUE(wav);
  const auto parsed = testing::parse_wav(*wav);
  const double seconds = static_cast<double>(parsed.samples.size()) / 16000.0;
  EXPECT_GT(seconds, 0.8);
  EXPECT_LT(seconds, 1.5) << "nothing of the listening before the press";
  EXPECT_GT(loudness(parsed.samples).peak, 10 * PREVIEW_PEAK_GATE);
}

}  // namespace
}  // namespace tovira
