#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/wav.h"
#include "common/log.h"
#include "fake_capture.h"
#include "wav_reader.h"

namespace tovira {
namespace {

using testing::Act;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeBackend;
using testing::FakeDevice;
using ::testing::HasSubstr;
using testing::parse_wav;

constexpr double GENEROUS_LIMIT = 10.0;  // seconds; time limits that a healthy fake never reaches
constexpr double SHORT_LIMIT = 0.3;      // seconds; the limits a hanging fake runs into
constexpr double SLACK = 1.0;            // seconds a loaded machine may add to a waited-out limit

std::int16_t to_pcm16_of_block(int block) {
  return to_pcm16(static_cast<float>(block) / 1000.0F);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_sink([this](std::string_view line) {
      const std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
    recorder_ = make_recorder();
  }

  void TearDown() override {
    device_->release();
    recorder_.reset();
    set_log_sink({});
  }

  std::unique_ptr<AudioRecorder> make_recorder(int channels = 1,
                                               double start_limit = GENEROUS_LIMIT,
                                               double stop_limit = GENEROUS_LIMIT) {
    AudioRecorderOptions options;
    options.backend = std::make_shared<FakeBackend>(device_);
    options.channels = channels;
    options.start_time_limit = start_limit;
    options.stop_time_limit = stop_limit;
    return std::make_unique<AudioRecorder>(options);
  }

  std::vector<std::string> log() {
    const std::lock_guard lock(log_mutex_);
    return log_;
  }

  // Feeds `frames` mono frames of `value` to the newest stream.
  void feed(std::size_t frames, float value) {
    device_->feed(stream_count(), std::vector<float>(frames, value), frames);
  }

  // Feeds blocks of `frames` whose samples are all the block's number (1, 2, ...) / 1000.
  void feed_numbered(std::size_t count, std::size_t frames) {
    for (std::size_t block = 1; block <= count; ++block) {
      feed(frames, static_cast<float>(block) / 1000.0F);
    }
  }

  std::size_t stream_count() {
    const std::lock_guard lock(device_->mutex);
    return device_->callbacks.size();
  }

  // Frames and first sample of the recent WAV (the first sample tells which block it starts at).
  std::pair<std::size_t, std::int16_t> recent(double seconds) {
    const auto wav = recorder_->get_recent_wav_bytes(seconds);
    if (!wav) return {0, 0};
    const auto parsed = parse_wav(*wav);
    EXPECT_TRUE(parsed.canonical);
    return {parsed.samples.size(), parsed.samples.empty() ? 0 : parsed.samples.front()};
  }

  // Waits (generously) for the level monitor to reach `stage`; its status then.
  LevelMonitorStatus wait_for_monitor(LevelMonitorStatus::Stage stage) {
    LevelMonitorStatus status = recorder_->level_monitor_status();
    for (int i = 0; i < 1000 && status.stage != stage; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      status = recorder_->level_monitor_status();
    }
    return status;
  }

  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
  std::unique_ptr<AudioRecorder> recorder_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(RecorderTest, OpensOneMonoStreamAt16kHz) {
  ASSERT_TRUE(recorder_->start_recording());
  EXPECT_EQ(device_->format.sample_rate, 16000);
  EXPECT_EQ(device_->format.channels, 1);
  EXPECT_TRUE(device_->made("start#1"));
}

// The chosen device reaches the backend at the next start, as the options or a later change name
// it; the backend's list is passed on as it is.
TEST_F(RecorderTest, ChosenInputDeviceIsOpenedFromTheNextStart) {
  device_->device_names = {"Built-in Microphone", "USB Headset"};
  EXPECT_THAT(recorder_->input_device_names(), ElementsAre("Built-in Microphone", "USB Headset"));

  ASSERT_TRUE(recorder_->start_recording());
  EXPECT_EQ(device_->format.device, "");
  recorder_->set_input_device("USB Headset");
  EXPECT_EQ(device_->format.device, "");  // the running stream stays on its device
  recorder_->cancel_recording();
  ASSERT_TRUE(recorder_->start_recording());
  EXPECT_EQ(device_->format.device, "USB Headset");
  recorder_->cancel_recording();
  recorder_->set_input_device("");
  ASSERT_TRUE(recorder_->start_recording());
  EXPECT_EQ(device_->format.device, "");
  recorder_->cancel_recording();

  AudioRecorderOptions options;
  options.backend = std::make_shared<FakeBackend>(device_);
  options.input_device = "Built-in Microphone";
  AudioRecorder chosen(options);
  ASSERT_TRUE(chosen.start_recording());
  EXPECT_EQ(device_->format.device, "Built-in Microphone");
}

// Warming up happens on a thread of its own: a caller on the UI thread is never held up, even by
// a library that takes forever, and a failure is one log line.
TEST_F(RecorderTest, WarmUpReturnsAtOnceAndItsFailureIsLogged) {
  device_->prepare = Act::hang;
  recorder_->warm_up();
  ASSERT_TRUE(device_->wait_for_call("prepare"));
  ASSERT_TRUE(recorder_->start_recording());
  recorder_->cancel_recording();

  auto failing = std::make_shared<FakeDevice>();
  failing->prepare = Act::fail;
  AudioRecorder other({std::make_shared<FakeBackend>(failing)});
  other.warm_up();
  ASSERT_TRUE(failing->wait_for_call("prepare"));
  for (int i = 0; i < 200 && log().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_THAT(log(), ElementsAre("Error preparing the audio device: Device unavailable"));
}

TEST_F(RecorderTest, StopWithoutStartReturnsNothingAndPrintsNothing) {
  EXPECT_FALSE(recorder_->stop_recording());
  recorder_->cancel_recording();
  EXPECT_TRUE(log().empty());
  EXPECT_TRUE(device_->calls.empty());
}

TEST_F(RecorderTest, SecondStartIsRefusedAndTheRecordingGoesOn) {
  ASSERT_TRUE(recorder_->start_recording());
  feed(100, 0.25F);
  EXPECT_FALSE(recorder_->start_recording());
  feed(50, 0.25F);
  EXPECT_EQ(stream_count(), 1U);
  const auto wav = recorder_->stop_recording();
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->size(), 44U + 2 * 150);
  ASSERT_TRUE(device_->wait_for_call("close#1"));
  const std::lock_guard lock(device_->mutex);
  EXPECT_THAT(device_->calls,
              ElementsAre("open#1", "start#1", "deliver_pending#1", "stop#1", "close#1"));
}

TEST_F(RecorderTest, StopBeforeAnyBufferReturnsNothingAndEmptiesTheBuffers) {
  ASSERT_TRUE(recorder_->start_recording());
  EXPECT_FALSE(recorder_->stop_recording());
  EXPECT_TRUE(device_->wait_for_call("close#1"));
  EXPECT_TRUE(log().empty());
  // The stream is gone: a buffer that still arrives from it is not kept for the next recording.
  ASSERT_TRUE(recorder_->start_recording());
  device_->feed(1, std::vector<float>(10, 0.5F), 10);
  EXPECT_FALSE(recorder_->get_recent_wav_bytes(1.0));
  EXPECT_FALSE(recorder_->stop_recording());
}

TEST_F(RecorderTest, TwentyBlocksOf800FramesGive32044Bytes) {
  ASSERT_TRUE(recorder_->start_recording());
  for (int i = 0; i < 20; ++i)
    feed(800, 0.5F);
  const auto wav = recorder_->stop_recording();
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->size(), 32044U);
  const auto parsed = parse_wav(*wav);
  EXPECT_TRUE(parsed.canonical);
  EXPECT_EQ(parsed.channels, 1);
  EXPECT_EQ(parsed.sample_rate, 16000U);
  EXPECT_EQ(parsed.data_size, 32000U);
  EXPECT_EQ(parsed.samples.front(), 16383);
}

// The virtual microphone delivers 139 and 21 frames alternating; nothing may assume a size.
TEST_F(RecorderTest, IrregularBlocksAreJoinedSampleForSample) {
  ASSERT_TRUE(recorder_->start_recording());
  std::vector<std::int16_t> expected;
  for (int block = 0; block < 400; ++block) {
    const std::size_t frames = block % 2 == 0 ? 139 : 21;
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      samples[i] = static_cast<float>((expected.size() * 7) % 2000) / 1000.0F - 1.0F;
      expected.push_back(to_pcm16(samples[i]));
    }
    device_->feed(1, samples, frames);
  }
  const auto wav = recorder_->stop_recording();
  ASSERT_TRUE(wav);
  const auto parsed = parse_wav(*wav);
  EXPECT_TRUE(parsed.canonical);
  EXPECT_EQ(parsed.samples.size(), 200U * 160U);
  EXPECT_EQ(parsed.samples, expected);
}

// What the stream still holds back at the stop is the end of the last word: it is in the
// recording, after everything delivered before it; a failure to take it costs only that part.
TEST_F(RecorderTest, WhatTheStreamHoldsBackAtTheStopEndsTheRecording) {
  struct Case {
    const char* name;
    Act deliver;
    std::size_t frames;
    float last;  // the recording's last sample
  };
  for (const Case& c : {Case{"handed over", Act::succeed, 300, 0.5F},
                        Case{"the stream fails to hand it over", Act::fail, 200, 0.25F}}) {
    SCOPED_TRACE(c.name);
    device_->deliver_pending = c.deliver;
    ASSERT_TRUE(recorder_->start_recording());
    feed(200, 0.25F);
    device_->held_back.assign(100, 0.5F);
    const auto wav = recorder_->stop_recording();
    ASSERT_TRUE(wav);
    const auto parsed = parse_wav(*wav);
    ASSERT_EQ(parsed.samples.size(), c.frames);
    EXPECT_EQ(parsed.samples.front(), to_pcm16(0.25F));
    EXPECT_EQ(parsed.samples.back(), to_pcm16(c.last));
    device_->held_back.clear();
  }
  EXPECT_THAT(log(), Contains(HasSubstr("the end of the recording could not be taken")));
}

TEST_F(RecorderTest, LevelsAreRmsAndPeakOfTheLastNonEmptyBlock) {
  ASSERT_TRUE(recorder_->start_recording());
  device_->feed(1, {0.5F, -0.5F, 0.5F, -0.5F}, 4);
  EXPECT_EQ(recorder_->get_level(), (std::pair<double, double>{0.5, 0.5}));
  device_->feed(1, {0.0F, 0.3F, -0.4F}, 3);
  const auto [rms, peak] = recorder_->get_level();
  EXPECT_NEAR(rms, std::sqrt((0.09 + 0.16) / 3), 1e-6);
  EXPECT_NEAR(peak, 0.4, 1e-6);

  // A buffer of zero frames is kept but moves neither the levels nor the history.
  device_->feed(1, {}, 0);
  EXPECT_NEAR(recorder_->get_level().second, 0.4, 1e-6);
  EXPECT_EQ(recorder_->get_level_history().size(), 2U);
}

TEST_F(RecorderTest, StereoLevelsUseTheMeanOfTheChannelsAndRecentAudioIsMono) {
  recorder_ = make_recorder(2);
  ASSERT_TRUE(recorder_->start_recording());
  EXPECT_EQ(device_->format.channels, 2);
  // Frames (0.6, 0.2) and (-0.2, -0.6) mix to 0.4 and -0.4.
  device_->feed(1, {0.6F, 0.2F, -0.2F, -0.6F}, 2);
  const auto [rms, peak] = recorder_->get_level();
  EXPECT_NEAR(rms, 0.4, 1e-6);
  EXPECT_NEAR(peak, 0.4, 1e-6);

  const auto recent = parse_wav(*recorder_->get_recent_wav_bytes(1.0));
  EXPECT_EQ(recent.channels, 1);
  EXPECT_EQ(recent.samples, (std::vector<std::int16_t>{13106, -13106}));

  const auto whole = parse_wav(*recorder_->stop_recording());
  EXPECT_EQ(whole.channels, 2);
  EXPECT_EQ(whole.byte_rate, 64000U);
  EXPECT_EQ(whole.samples.size(), 4U);
}

TEST_F(RecorderTest, HistoryKeepsTheLast48ValuesOldestFirst) {
  ASSERT_TRUE(recorder_->start_recording());
  std::vector<double> fed;
  for (int block = 1; block <= 49; ++block) {
    const float value = static_cast<float>(block) / 100.0F;
    feed(10, value);
    fed.push_back(value);
  }
  const auto history = recorder_->get_level_history();
  ASSERT_EQ(history.size(), 48U);
  for (std::size_t i = 0; i < 48; ++i)
    EXPECT_NEAR(history[i], fed[i + 1], 1e-6);
}

// The history spans the same time whatever buffers the device delivers: small ones give a level
// each, larger ones a level for each near-equal part of at most a level block. So do the bars
// drawn from it and the rolling window, which is measured in frames.
TEST_F(RecorderTest, HistoryAndRollingWindowSpanTheSameTimeForAnyBufferSize) {
  struct Case {
    std::size_t buffer_frames;
    std::size_t buffers_for_history;  // buffers that fill the 48 levels exactly
  };
  const Case cases[] = {{80, 48}, {480, 8}, {40, 48}, {512, 48 / 7 + 1}};
  for (const Case& c : cases) {
    recorder_ = make_recorder();
    ASSERT_TRUE(recorder_->start_recording());
    // Each buffer ramps from quiet to loud, so the parts' levels rise within it.
    std::vector<float> ramp(c.buffer_frames);
    for (std::size_t i = 0; i < ramp.size(); ++i)
      ramp[i] = static_cast<float>(i + 1) / static_cast<float>(ramp.size());
    for (std::size_t i = 0; i + 1 < c.buffers_for_history; ++i)
      device_->feed(stream_count(), ramp, ramp.size());
    EXPECT_LT(recorder_->get_level_history().size(), AudioRecorder::LEVEL_HISTORY_SIZE)
        << c.buffer_frames;
    device_->feed(stream_count(), ramp, ramp.size());
    const auto history = recorder_->get_level_history();
    ASSERT_EQ(history.size(), AudioRecorder::LEVEL_HISTORY_SIZE) << c.buffer_frames;
    const std::size_t parts = (c.buffer_frames + AudioRecorder::LEVEL_BLOCK_FRAMES - 1) /
                              AudioRecorder::LEVEL_BLOCK_FRAMES;
    const double level_seconds = static_cast<double>(c.buffer_frames) / parts / 16000.0;
    EXPECT_GE(level_seconds * AudioRecorder::LEVEL_HISTORY_SIZE, 0.12) << c.buffer_frames;
    EXPECT_LE(level_seconds * AudioRecorder::LEVEL_HISTORY_SIZE, 0.24) << c.buffer_frames;
    if (parts > 1) {
      EXPECT_LT(history[history.size() - 2], history.back()) << c.buffer_frames;
      EXPECT_NEAR(recorder_->get_level().second, 1.0, 1e-6) << c.buffer_frames;
    }

    // Eight seconds of rolling window, less than one buffer short at most.
    for (std::size_t fed = 0; fed < 10 * 16000; fed += c.buffer_frames)
      device_->feed(stream_count(), ramp, ramp.size());
    const auto frames = recent(100.0).first;
    EXPECT_LE(frames, 8U * 16000U) << c.buffer_frames;
    EXPECT_GT(frames, 8U * 16000U - c.buffer_frames) << c.buffer_frames;
    recorder_->cancel_recording();
  }
}

TEST_F(RecorderTest, LevelsOutliveAStopButNotTheNextStartOrACancel) {
  ASSERT_TRUE(recorder_->start_recording());
  feed(10, 0.5F);
  ASSERT_TRUE(recorder_->stop_recording());
  EXPECT_EQ(recorder_->get_level(), (std::pair<double, double>{0.5, 0.5}));
  EXPECT_EQ(recorder_->get_level_history().size(), 1U);

  ASSERT_TRUE(recorder_->start_recording());
  EXPECT_EQ(recorder_->get_level(), (std::pair<double, double>{0.0, 0.0}));
  EXPECT_TRUE(recorder_->get_level_history().empty());

  feed(10, 0.5F);
  recorder_->cancel_recording();
  EXPECT_EQ(recorder_->get_level(), (std::pair<double, double>{0.0, 0.0}));
  EXPECT_TRUE(recorder_->get_level_history().empty());
  EXPECT_TRUE(device_->wait_for_call("close#2"));
}

TEST_F(RecorderTest, RollingWindowHolds250BlocksOf512AndDropsTheOldestAtThe251st) {
  ASSERT_TRUE(recorder_->start_recording());
  feed_numbered(250, 512);
  auto [frames, first] = recent(20.0);
  EXPECT_EQ(frames, 128000U);
  EXPECT_EQ(first, to_pcm16_of_block(1));
  feed(512, 251.0F / 1000.0F);
  std::tie(frames, first) = recent(20.0);
  EXPECT_EQ(frames, 128000U);
  EXPECT_EQ(first, to_pcm16_of_block(2));
}

TEST_F(RecorderTest, RecentAudioIsTheFewestNewestBlocksReachingTheRequest) {
  ASSERT_TRUE(recorder_->start_recording());
  feed_numbered(267, 600);  // ten seconds and a bit

  // 64000 frames need 107 blocks of 600: 64200 frames, from block 161 on.
  const auto [frames, first] = recent(4.0);
  EXPECT_EQ(frames, 64200U);
  EXPECT_EQ(first, to_pcm16_of_block(161));
  EXPECT_EQ(recorder_->get_recent_wav_bytes(4.0)->size(), 44U + 2 * 64200);

  // More than the window holds: the whole window, 213 blocks within 128000 frames.
  EXPECT_EQ(recent(20.0).first, 213U * 600);
  EXPECT_EQ(recent(std::numeric_limits<double>::infinity()).first, 213U * 600);
  // Less than one frame: the newest block alone.
  EXPECT_EQ(recent(1e-5), (std::pair<std::size_t, std::int16_t>{600, to_pcm16_of_block(267)}));
}

TEST_F(RecorderTest, RecentAudioIsNothingWhenIdleOrForABadLength) {
  EXPECT_FALSE(recorder_->get_recent_wav_bytes(4.0));
  ASSERT_TRUE(recorder_->start_recording());
  EXPECT_FALSE(recorder_->get_recent_wav_bytes(4.0));  // empty window
  feed(600, 0.1F);
  for (const double bad : {0.0, -1.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(recorder_->get_recent_wav_bytes(bad)) << bad;
  }
  EXPECT_TRUE(recorder_->get_recent_wav_bytes(4.0));
  ASSERT_TRUE(recorder_->stop_recording());
  EXPECT_FALSE(recorder_->get_recent_wav_bytes(4.0));
}

TEST_F(RecorderTest, ShorterLimitTrimsAtTheNextBlockAndBadLimitsChangeNothing) {
  ASSERT_TRUE(recorder_->start_recording());
  feed_numbered(200, 512);  // 6.4 seconds
  for (const double bad : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN()}) {
    recorder_->set_rolling_buffer_seconds(bad);
  }
  feed(512, 0.2F);
  EXPECT_EQ(recent(20.0).first, 201U * 512);

  recorder_->set_rolling_buffer_seconds(2.0);
  EXPECT_EQ(recent(20.0).first, 201U * 512);  // trimmed only by the next block
  feed(512, 0.2F);
  EXPECT_EQ(recent(20.0).first, 62U * 512);  // 31744 <= 32000 < 63 blocks

  // The limit outlives the recording.
  ASSERT_TRUE(recorder_->stop_recording());
  ASSERT_TRUE(recorder_->start_recording());
  feed_numbered(100, 512);
  EXPECT_EQ(recent(20.0).first, 62U * 512);
}

TEST_F(RecorderTest, LimitShorterThanABlockLeavesTheWindowEmpty) {
  recorder_->set_rolling_buffer_seconds(0.001);  // 16 frames
  ASSERT_TRUE(recorder_->start_recording());
  feed(139, 0.3F);
  feed(21, 0.3F);
  EXPECT_FALSE(recorder_->get_recent_wav_bytes(1.0));
  // The whole recording keeps everything.
  EXPECT_EQ(recorder_->stop_recording()->size(), 44U + 2 * 160);
}

TEST_F(RecorderTest, StatusFlagsArePrintedWhetherOrNotRecording) {
  struct Case {
    CaptureStatusFlags status;
    const char* line;
  };
  const Case cases[] = {
      {capture_status::INPUT_OVERFLOW, "Audio status: input overflow"},
      {capture_status::INPUT_UNDERFLOW | capture_status::INPUT_OVERFLOW,
       "Audio status: input underflow, input overflow"},
      {0x40, "Audio status: flags 0x40"},
  };
  ASSERT_TRUE(recorder_->start_recording());
  for (const Case& c : cases)
    device_->feed(1, {0.1F}, 1, c.status);
  ASSERT_TRUE(recorder_->stop_recording());
  device_->feed(1, {0.1F}, 1, capture_status::INPUT_OVERFLOW);  // idle now
  device_->feed(1, {0.1F}, 1, 0);
  EXPECT_THAT(log(), ElementsAre(cases[0].line, cases[1].line, cases[2].line,
                                 "Audio status: input overflow"));
}

// --- Failures of the device ---

TEST_F(RecorderTest, DeviceThatCannotBeOpenedFailsTheStartAndLeavesTheRecorderIdle) {
  device_->open = Act::fail;
  EXPECT_FALSE(recorder_->start_recording());
  EXPECT_THAT(log(), ElementsAre("Error starting recording: Device unavailable"));
  EXPECT_FALSE(recorder_->get_recent_wav_bytes(1.0));
  EXPECT_FALSE(recorder_->stop_recording());

  device_->open = Act::succeed;
  EXPECT_TRUE(recorder_->start_recording());
}

TEST_F(RecorderTest, StreamThatCannotBeStartedIsReleased) {
  device_->start = Act::fail;
  EXPECT_FALSE(recorder_->start_recording());
  EXPECT_THAT(log(), ElementsAre("Error starting recording: Device unavailable"));
  EXPECT_TRUE(device_->wait_for_call("close#1"));
  device_->start = Act::succeed;
  EXPECT_TRUE(recorder_->start_recording());
}

// The recording is the caller's as soon as it stops; the device's troubles come afterwards, in
// the log, and the next recording opens a stream of its own.
TEST_F(RecorderTest, FailedStopStillReturnsTheRecordingAndTheNextStartGetsAFreshStream) {
  ASSERT_TRUE(recorder_->start_recording());
  feed(100, 0.5F);
  device_->stop = Act::fail;
  device_->abort = Act::fail;
  device_->failure_text = "Stream is stuck";
  const auto wav = recorder_->stop_recording();
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->size(), 244U);
  ASSERT_TRUE(device_->wait_for_call("abort#1"));

  device_->stop = Act::succeed;
  device_->abort = Act::succeed;
  ASSERT_TRUE(recorder_->start_recording());
  EXPECT_EQ(stream_count(), 2U);
  EXPECT_FALSE(recorder_->stop_recording());  // nothing of the first recording is left
}

TEST_F(RecorderTest, CancelDiscardsEverythingAndIgnoresFailures) {
  ASSERT_TRUE(recorder_->start_recording());
  feed(100, 0.5F);
  device_->stop = Act::fail;
  recorder_->cancel_recording();
  EXPECT_TRUE(log().empty());
  EXPECT_FALSE(recorder_->stop_recording());
  EXPECT_FALSE(recorder_->get_recent_wav_bytes(1.0));
  device_->stop = Act::succeed;
  ASSERT_TRUE(recorder_->start_recording());
  feed(10, 0.5F);
  EXPECT_EQ(recorder_->stop_recording()->size(), 44U + 20);
}

// --- The recorder never hangs its caller ---

TEST_F(RecorderTest, StartThatHangsTimesOutWithoutBlockingTheNextRecording) {
  recorder_ = make_recorder(1, SHORT_LIMIT, SHORT_LIMIT);
  device_->start = Act::hang;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(recorder_->start_recording());
  EXPECT_LT(seconds_since(began), SHORT_LIMIT + SLACK);
  EXPECT_THAT(log(), ElementsAre("Error starting recording: the audio device did not start "
                                 "within 0.3 seconds"));

  // The first stream is still stuck; the next one works.
  device_->start = Act::succeed;
  ASSERT_TRUE(recorder_->start_recording());
  feed(100, 0.5F);
  EXPECT_EQ(recorder_->stop_recording()->size(), 244U);

  // Once its call returns, the abandoned stream is closed, and what it delivers is not kept.
  device_->release();
  EXPECT_TRUE(device_->wait_for_call("close#1"));
  ASSERT_TRUE(recorder_->start_recording());
  device_->feed(1, std::vector<float>(10, 0.5F), 10);
  EXPECT_FALSE(recorder_->stop_recording());
}

// A vanished device: stopping waits for as long as it lasts. Neither the release nor the next
// press waits for it (a wait would last the whole minute), and the stream is closed once its
// stop returns.
TEST_F(RecorderTest, StopThatHangsNeitherDelaysTheRecordingNorTheNextStart) {
  constexpr double MINUTE = 60.0;
  recorder_ = make_recorder(1, GENEROUS_LIMIT, MINUTE);
  ASSERT_TRUE(recorder_->start_recording());
  feed(100, 0.5F);
  device_->stop = Act::hang;
  auto stopped = std::async(std::launch::async, [&] { return recorder_->stop_recording(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::duration<double>(GENEROUS_LIMIT)),
            std::future_status::ready);
  const auto wav = stopped.get();
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->size(), 244U);
  ASSERT_TRUE(device_->wait_for_call("stop#1"));

  auto started = std::async(std::launch::async, [&] { return recorder_->start_recording(); });
  ASSERT_EQ(started.wait_for(std::chrono::duration<double>(GENEROUS_LIMIT)),
            std::future_status::ready);
  EXPECT_TRUE(started.get());
  EXPECT_EQ(stream_count(), 2U);
  EXPECT_FALSE(device_->made("close#1"));

  device_->release();
  EXPECT_TRUE(device_->wait_for_call("close#1"));
  EXPECT_TRUE(log().empty());
}

// Table: whichever step of ending a stream hangs for good, the recording comes back, later
// recordings work, a cancel returns, and the log says what stuck.
TEST_F(RecorderTest, StreamThatWillNotEndAtAllBlocksNeitherStopNorStartNorCancel) {
  struct Case {
    const char* name;
    Act stop, abort, close;
    const char* logged;
  };
  const Case cases[] = {
      {"stop and abort hang", Act::hang, Act::hang, Act::succeed,
       "Error closing the audio stream: the audio device did not stop within 0.3 seconds"},
      {"close hangs", Act::succeed, Act::succeed, Act::hang,
       "Error closing the audio stream: the audio device did not close within 0.3 seconds"},
  };
  for (const Case& c : cases) {
    device_ = std::make_shared<FakeDevice>();
    set_log_sink([this](std::string_view line) {
      const std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
    {
      const std::lock_guard lock(log_mutex_);
      log_.clear();
    }
    recorder_ = make_recorder(1, GENEROUS_LIMIT, SHORT_LIMIT);
    ASSERT_TRUE(recorder_->start_recording()) << c.name;
    feed(100, 0.5F);
    device_->stop = c.stop;
    device_->abort = c.abort;
    device_->close = c.close;
    const auto wav = recorder_->stop_recording();
    ASSERT_TRUE(wav) << c.name;
    EXPECT_EQ(wav->size(), 244U) << c.name;

    // The next press opens its own stream while the first is still stuck.
    device_->stop = device_->abort = device_->close = Act::succeed;
    ASSERT_TRUE(recorder_->start_recording()) << c.name;
    EXPECT_EQ(stream_count(), 2U) << c.name;
    feed(10, 0.5F);
    EXPECT_EQ(recorder_->stop_recording()->size(), 64U) << c.name;
    ASSERT_TRUE(device_->wait_for_call("close#2")) << c.name;

    device_->stop = c.stop;
    device_->abort = c.abort;
    device_->close = c.close;
    ASSERT_TRUE(recorder_->start_recording()) << c.name;
    recorder_->cancel_recording();  // returns at once: the stream ends in the background

    // Only now, after everything above returned, does the stuck stream give up.
    bool logged = false;
    for (int i = 0; i < 200 && !logged; ++i) {
      const auto lines = log();
      logged = std::find(lines.begin(), lines.end(), c.logged) != lines.end();
      if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(logged) << c.name;
    device_->release();
    recorder_.reset();
  }
}

// Press and release run on threads of their own: a release that comes while the press is still
// opening the device must stop the stream that the press opens, not find nothing to stop.
TEST_F(RecorderTest, StopDuringAStartWaitsForItAndStopsItsStream) {
  device_->start = Act::hang;
  auto started = std::async(std::launch::async, [&] { return recorder_->start_recording(); });
  ASSERT_TRUE(device_->wait_for_call("start#1"));
  auto stopped = std::async(std::launch::async, [&] { return recorder_->stop_recording(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  device_->release();
  EXPECT_TRUE(started.get());
  EXPECT_FALSE(stopped.get());  // no buffer arrived
  EXPECT_TRUE(device_->wait_for_call("stop#1"));
  EXPECT_TRUE(device_->wait_for_call("close#1"));
  EXPECT_FALSE(recorder_->get_recent_wav_bytes(1.0));
}

// --- The level monitor of the settings window ---

using Stage = LevelMonitorStatus::Stage;

// Two seconds of listening leave nothing behind: the dictation pressed for afterwards holds only
// what came after the press, from the very stream that was listening, and the stream goes back to
// listening when the dictation ends.
TEST_F(RecorderTest, MonitorHearsLevelsKeepsNoAudioAndLendsItsStreamToADictation) {
  recorder_->start_level_monitor("");
  ASSERT_EQ(wait_for_monitor(Stage::Listening).stage, Stage::Listening);
  EXPECT_EQ(device_->format.device, "");
  for (int i = 0; i < 40; ++i)
    feed(800, 0.5F);
  EXPECT_EQ(recorder_->get_level(), (std::pair<double, double>{0.5, 0.5}));
  EXPECT_FALSE(recorder_->get_recent_wav_bytes(1.0));
  std::vector<float> copied;
  EXPECT_EQ(recorder_->copy_frames_since(0, copied), 0U);
  EXPECT_FALSE(recorder_->stop_recording());

  ASSERT_TRUE(recorder_->start_recording());
  EXPECT_EQ(stream_count(), 1U) << "the listening stream records";
  EXPECT_EQ(recorder_->get_level(), (std::pair<double, double>{0.0, 0.0}));
  feed(10, 0.25F);
  const auto wav = recorder_->stop_recording();
  ASSERT_TRUE(wav);
  const auto parsed = parse_wav(*wav);
  EXPECT_EQ(parsed.samples, std::vector<std::int16_t>(10, to_pcm16(0.25F)));

  EXPECT_EQ(recorder_->level_monitor_status().stage, Stage::Listening);
  feed(80, 0.125F);
  EXPECT_EQ(recorder_->get_level(), (std::pair<double, double>{0.125, 0.125}));
  EXPECT_FALSE(recorder_->get_recent_wav_bytes(1.0));
  EXPECT_EQ(recorder_->copy_frames_since(0, copied), 0U);
  ASSERT_TRUE(recorder_->start_recording());
  feed(20, 0.25F);
  recorder_->cancel_recording();  // a cancel hands the stream back too
  EXPECT_FALSE(device_->made("stop#1"));
  EXPECT_EQ(stream_count(), 1U);

  // The window closes during a dictation: its end leaves no stream open.
  ASSERT_TRUE(recorder_->start_recording());
  recorder_->stop_level_monitor();
  EXPECT_EQ(recorder_->level_monitor_status().stage, Stage::Off);
  // Time for the monitor's thread to find the dictation running, so the stop is what must close.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  feed(10, 0.25F);
  EXPECT_EQ(recorder_->stop_recording()->size(), 44U + 20);
  ASSERT_TRUE(device_->wait_for_call("close#1"));
  const auto before = recorder_->get_level();
  feed(80, 0.75F);  // late from the closed stream
  EXPECT_EQ(recorder_->get_level(), before);
  const std::lock_guard lock(device_->mutex);
  // Each dictation's end takes what the stream held back; the cancel does not.
  EXPECT_THAT(device_->calls, ElementsAre("open#1", "start#1", "deliver_pending#1",
                                          "deliver_pending#1", "stop#1", "close#1"));
}

// Dictations record from their own device: a monitor on another one makes way and reopens when
// the dictation ends; one that stops meanwhile (the window closed) leaves no stream open.
TEST_F(RecorderTest, ADictationOnAnotherDeviceTakesOverAndTheMonitorResumesAfterIt) {
  recorder_->set_input_device("USB Headset");
  recorder_->start_level_monitor("Built-in Microphone");
  ASSERT_EQ(wait_for_monitor(Stage::Listening).stage, Stage::Listening);
  feed(80, 0.5F);

  ASSERT_TRUE(recorder_->start_recording());
  EXPECT_EQ(stream_count(), 2U);
  EXPECT_EQ(device_->format.device, "USB Headset");
  ASSERT_TRUE(device_->wait_for_call("close#1"));
  device_->feed(1, std::vector<float>(80, 0.9F), 80);  // late from the monitor's stream
  feed(10, 0.25F);
  EXPECT_EQ(recorder_->stop_recording()->size(), 44U + 20) << "nothing of the monitor's stream";

  ASSERT_TRUE(device_->wait_for_call("start#3"));
  EXPECT_EQ(device_->format.device, "Built-in Microphone");
  EXPECT_EQ(wait_for_monitor(Stage::Listening).stage, Stage::Listening);
  EXPECT_TRUE(device_->wait_for_call("close#2"));

  ASSERT_TRUE(recorder_->start_recording());
  recorder_->stop_level_monitor();  // the window closes during the dictation
  feed(10, 0.25F);
  EXPECT_EQ(recorder_->stop_recording()->size(), 44U + 20);
  EXPECT_TRUE(device_->wait_for_call("close#4"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stream_count(), 4U) << "nothing reopens for a monitor no longer wanted";
}

TEST_F(RecorderTest, ChoosingAnotherMicrophoneSwitchesTheMonitorToIt) {
  recorder_->start_level_monitor("Mic A");
  ASSERT_EQ(wait_for_monitor(Stage::Listening).stage, Stage::Listening);
  feed(80, 0.5F);
  recorder_->start_level_monitor("Mic B");
  ASSERT_TRUE(device_->wait_for_call("close#1"));
  ASSERT_EQ(wait_for_monitor(Stage::Listening).stage, Stage::Listening);
  EXPECT_EQ(stream_count(), 2U);
  EXPECT_EQ(device_->format.device, "Mic B");
  EXPECT_EQ(recorder_->get_level(), (std::pair<double, double>{0.0, 0.0})) << "not Mic A's level";
  recorder_->start_level_monitor("Mic B");  // the window shown again on the same choice
  EXPECT_EQ(wait_for_monitor(Stage::Listening).stage, Stage::Listening);
  EXPECT_EQ(stream_count(), 2U);
}

// A microphone that cannot be opened is named with the reason; dictations still try it, and one
// that gets it lends it back to the monitor.
TEST_F(RecorderTest, AMicrophoneThatCannotBeOpenedGivesTheMonitorItsReason) {
  device_->open = Act::fail;
  recorder_->start_level_monitor("");
  const LevelMonitorStatus status = wait_for_monitor(Stage::Off);
  EXPECT_EQ(status.stage, Stage::Off);
  EXPECT_EQ(status.failure, "Device unavailable");
  EXPECT_THAT(log(), ElementsAre("Error opening the microphone for its level: Device unavailable"));

  device_->open = Act::succeed;
  ASSERT_TRUE(recorder_->start_recording());
  feed(10, 0.25F);
  ASSERT_TRUE(recorder_->stop_recording());
  EXPECT_EQ(recorder_->level_monitor_status().stage, Stage::Listening);
  EXPECT_FALSE(device_->made("stop#2"));
}

// The window asks on the UI thread: neither asking nor reading the status waits for a device that
// hangs (this one until the test lets it go), and what was asked last is what is carried out.
TEST_F(RecorderTest, AMonitorOpeningAHangingDeviceNeverHoldsUpItsCaller) {
  device_->start = Act::hang;
  recorder_->start_level_monitor("Mic A");
  ASSERT_TRUE(device_->wait_for_call("start#1"));
  auto asked = std::async(std::launch::async, [&] {
    const LevelMonitorStatus opening = recorder_->level_monitor_status();
    recorder_->start_level_monitor("Mic B");
    recorder_->stop_level_monitor();
    static_cast<void>(recorder_->get_level());
    return opening.stage;
  });
  ASSERT_EQ(asked.wait_for(std::chrono::duration<double>(GENEROUS_LIMIT)),
            std::future_status::ready);
  EXPECT_EQ(asked.get(), Stage::Opening);

  device_->start = Act::succeed;
  device_->release();
  EXPECT_TRUE(device_->wait_for_call("close#1"));
  EXPECT_EQ(recorder_->level_monitor_status().stage, Stage::Off);
  EXPECT_FALSE(recorder_->level_monitor_status().failure);
  ASSERT_TRUE(recorder_->start_recording());
  EXPECT_EQ(stream_count(), 2U) << "Mic B was never opened";
  feed(10, 0.25F);
  EXPECT_EQ(recorder_->stop_recording()->size(), 44U + 20);
}

// A recorder dropped while listening (the program ending with the window open) closes the stream.
TEST_F(RecorderTest, ARecorderEndedWhileListeningClosesItsStream) {
  recorder_->start_level_monitor("");
  ASSERT_EQ(wait_for_monitor(Stage::Listening).stage, Stage::Listening);
  recorder_.reset();
  EXPECT_TRUE(device_->wait_for_call("close#1"));
}

}  // namespace
}  // namespace tovira
