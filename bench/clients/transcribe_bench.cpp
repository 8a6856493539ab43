// One transcription round trip against the fake service on loopback: what the client itself
// adds (form building, the connection, parsing) for a typical and a long recording. The service
// keeps connections open as a real one does, so later requests reuse the first one's.
#include <benchmark/benchmark.h>

#include "common/bytes.h"
#include "common/service_settings.h"
#include "fake_openai.h"
#include "net/http.h"
#include "refine/refine.h"
#include "transcribe/transcribe.h"

namespace {

using tovira::testing::FakeOpenAIServer;

constexpr int KEEP_ALIVE_SECONDS = 5;

// 16-bit mono at 16 kHz: 32000 bytes per second after the 44-byte header.
tovira::WavBytes recording(double seconds) {
  tovira::WavBytes wav(44 + static_cast<std::size_t>(seconds * 32000), 0);
  for (std::size_t i = 44; i < wav.size(); ++i)
    wav[i] = static_cast<std::uint8_t>(i * 31);
  return wav;
}

void BM_TranscriptionRoundTrip(benchmark::State& state) {
  FakeOpenAIServer server(0, KEEP_ALIVE_SECONDS);
  const tovira::ServiceSettings settings{"bench-key", server.base_url(), "whisper-bench", "r"};
  const tovira::WavBytes wav = recording(static_cast<double>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovira::transcribe_audio_with(settings, "en", wav, std::nullopt, {}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wav.size()));
  state.SetLabel(std::to_string(state.range(0)) + " s of audio");
}
BENCHMARK(BM_TranscriptionRoundTrip)->Arg(4)->Arg(60)->Unit(benchmark::kMillisecond);

// The same upload over a new connection each time and over a kept one: what keeping it spares
// on loopback, where a handshake costs least (to a distant https service it spares round trips).
void BM_UploadConnection(benchmark::State& state) {
  FakeOpenAIServer server(0, KEEP_ALIVE_SECONDS);
  const bool keep = state.range(0) != 0;
  const tovira::WavBytes wav = recording(4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovira::net::post_multipart(
        server.base_url() + "/audio/transcriptions", {}, {{"model", "whisper-bench"}},
        {"file", "recording.wav", "audio/wav", &wav}, {.keep_connection = keep}));
  }
  state.SetLabel(keep ? "kept connection" : "new connection");
}
BENCHMARK(BM_UploadConnection)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RefineRoundTrip(benchmark::State& state) {
  FakeOpenAIServer server(0, KEEP_ALIVE_SECONDS);
  const tovira::ServiceSettings settings{"bench-key", server.base_url(), "w", "refine-bench"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovira::refine_text_with(
        settings,
        "so this is a fairly ordinary dictated sentence of about twenty words that "
        "someone might say into the microphone"));
  }
}
BENCHMARK(BM_RefineRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tovira::net::global_init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
