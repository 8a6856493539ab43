// What keeping recordings on disk costs the paths a user waits on: the release (finish) and the
// press (begin) on the controller's thread, and the recorder's lock held while the writer copies.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/wav.h"
#include "recordings/recordings.h"
#include "support/idle_capture.h"

namespace tovira::recordings {
namespace {

constexpr int RATE = 16000;

using bench::IdleBackend;

std::filesystem::path bench_folder() {
  return std::filesystem::temp_directory_path() / "tovira-recordings-bench";
}

// A recording of `seconds` whose writer has taken all but its last 100 ms (its longest gap between
// visits): then the release, finish(id, whole WAV), timed alone.
void BM_FinishOnRelease(benchmark::State& state) {
  const auto seconds = static_cast<std::size_t>(state.range(0));
  const std::size_t frames = seconds * RATE;
  std::vector<float> samples(frames, 0.25F);
  const WavBytes whole = encode_wav(samples.data(), samples.size(), 1, RATE);
  std::mutex mutex;
  std::size_t available = 0;
  WriterOptions options;
  options.folder = bench_folder();
  options.period = 0.005;
  options.source = [&](std::size_t first, std::vector<float>& out) {
    const std::lock_guard lock(mutex);
    out.assign(samples.begin() + static_cast<std::ptrdiff_t>(std::min(first, available)),
               samples.begin() + static_cast<std::ptrdiff_t>(available));
    return available;
  };
  RecordingWriter writer(std::move(options));
  std::vector<double> times;
  for (auto _ : state) {
    {
      const std::lock_guard lock(mutex);
      available = frames - RATE / 10;
    }
    const auto started = writer.begin();
    writer.flush();
    {
      const std::lock_guard lock(mutex);
      available = 0;  // the recorder forgets its audio at the stop
    }
    const auto before = std::chrono::steady_clock::now();
    writer.finish(started.id, whole);
    const auto after = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double>(after - before).count());
    state.SetIterationTime(times.back());
    writer.flush();
    std::filesystem::remove(started.file.path);
  }
  // A loaded machine preempts now and then: the median and the worst say more than the mean.
  std::sort(times.begin(), times.end());
  state.counters["median_us"] = times[times.size() / 2] * 1e6;
  state.counters["max_us"] = times.back() * 1e6;
}
// Fixed iterations: each one writes the whole recording, which the timed part leaves out.
BENCHMARK(BM_FinishOnRelease)->Arg(5)->Arg(60)->Arg(600)->UseManualTime()->Iterations(30);

// The press: a new file's name and the queueing of its creation.
void BM_BeginOnPress(benchmark::State& state) {
  WriterOptions options;
  options.folder = bench_folder();
  options.source = [](std::size_t /*first*/, std::vector<float>& out) {
    out.clear();
    return std::size_t{0};
  };
  RecordingWriter writer(std::move(options));
  for (auto _ : state) {
    const auto before = std::chrono::steady_clock::now();
    const auto started = writer.begin();
    const auto after = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(after - before).count());
    writer.discard(started.id);
    writer.flush();
  }
}
BENCHMARK(BM_BeginOnPress)->UseManualTime()->Iterations(200);

// One visit of the writer to a recording `seconds` long: the frames of the last 75 ms copied
// under the recorder's lock, which the audio thread waits for meanwhile.
void BM_CopyFramesSince(benchmark::State& state) {
  const auto seconds = static_cast<std::size_t>(state.range(0));
  AudioRecorder recorder({std::make_shared<IdleBackend>()});
  recorder.start_recording();
  const std::vector<float> block(160, 0.1F);
  for (std::size_t i = 0; i < seconds * 100; ++i)
    recorder._audio_callback(block.data(), block.size(), nullptr, 0);
  const std::size_t first = seconds * RATE - RATE * 75 / 1000;
  std::vector<float> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(recorder.copy_frames_since(first, out));
  }
  recorder.cancel_recording();
}
BENCHMARK(BM_CopyFramesSince)->Arg(5)->Arg(60)->Arg(600);

}  // namespace
}  // namespace tovira::recordings

BENCHMARK_MAIN();
