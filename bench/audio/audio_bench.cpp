// Costs on the audio thread and of turning recordings into WAV bytes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "support/idle_capture.h"

namespace tovira {
namespace {

using bench::IdleBackend;

std::unique_ptr<AudioRecorder> make_recorder() {
  AudioRecorderOptions options;
  options.backend = std::make_shared<IdleBackend>();
  return std::make_unique<AudioRecorder>(options);
}

std::vector<float> speech_like_block(std::size_t frames) {
  std::vector<float> block(frames);
  for (std::size_t i = 0; i < frames; ++i)
    block[i] = 0.3F * static_cast<float>((i * 37) % 200) / 200.0F - 0.15F;
  return block;
}

constexpr std::size_t BLOCK = 512;
constexpr std::size_t BLOCKS_PER_MINUTE = 60 * 16000 / BLOCK;

void feed(AudioRecorder& recorder, const std::vector<float>& block, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    recorder._audio_callback(block.data(), block.size(), nullptr, 0);
}

// One 512-frame buffer, as the audio thread hands it over: copy, levels, window trimming. The
// recording restarts every simulated minute so that memory stays bounded.
void BM_CallbackPerBlock(benchmark::State& state) {
  auto recorder = make_recorder();
  const auto block = speech_like_block(BLOCK);
  recorder->start_recording();
  std::size_t fed = 0;
  for (auto _ : state) {
    recorder->_audio_callback(block.data(), BLOCK, nullptr, 0);
    if (++fed == BLOCKS_PER_MINUTE) {
      state.PauseTiming();
      recorder->cancel_recording();
      recorder->start_recording();
      fed = 0;
      state.ResumeTiming();
    }
  }
  recorder->cancel_recording();
}
BENCHMARK(BM_CallbackPerBlock);

// Stopping a one-minute recording: stopping the (idle) stream, joining and encoding 960000 frames.
void BM_StopSixtySecondRecording(benchmark::State& state) {
  auto recorder = make_recorder();
  const auto block = speech_like_block(BLOCK);
  for (auto _ : state) {
    state.PauseTiming();
    recorder->start_recording();
    feed(*recorder, block, BLOCKS_PER_MINUTE);
    state.ResumeTiming();
    auto wav = recorder->stop_recording();
    benchmark::DoNotOptimize(wav);
  }
  state.SetLabel("960000 frames");
}
BENCHMARK(BM_StopSixtySecondRecording)->Unit(benchmark::kMillisecond);

// A preview snapshot of four seconds from a full eight-second window.
void BM_RecentFourSecondsOfFullWindow(benchmark::State& state) {
  auto recorder = make_recorder();
  const auto block = speech_like_block(BLOCK);
  recorder->start_recording();
  feed(*recorder, block, 10 * 16000 / BLOCK);
  for (auto _ : state) {
    auto wav = recorder->get_recent_wav_bytes(4.0);
    benchmark::DoNotOptimize(wav);
  }
  recorder->cancel_recording();
}
BENCHMARK(BM_RecentFourSecondsOfFullWindow)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovira

BENCHMARK_MAIN();
