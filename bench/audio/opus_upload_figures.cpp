// Prints what Ogg Opus uploads cost and save: bytes per second of speech against the WAV's, the
// encoding left at the release (the live encoder's finish) against encoding the whole file then,
// and whether the stream decodes back (with opus-tools' opusdec, when installed) to the
// recording's length. Speech comes from espeak-ng when installed, else a synthetic voice.
//
//   opus_upload_figures [speech.wav]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/live_encoder.h"
#include "audio/opus_stream.h"
#include "audio/wav.h"
#include "audio/wav_decode.h"
#include "common/process.h"

namespace {

using namespace tovira;
namespace fs = std::filesystem;
constexpr int RATE = 16000;

// A path that cannot be opened yields empty bytes rather than an error, so a missing file only
// shows up later, when decoding gives no samples.
WavBytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Brings a WAV of another rate to 16 kHz, so that lengths and sample positions can be compared
// directly. A WAV that does not decode becomes an empty vector, which main takes as having no
// speech or as a failed opusdec run.
std::vector<float> at_16k(const WavBytes& wav) {
  const WavDecodeResult decoded = decode_wav(wav);
  if (!decoded.wav) return {};
  return decoded.wav->sample_rate == RATE
             ? decoded.wav->samples
             : resample(decoded.wav->samples, decoded.wav->sample_rate, RATE);
}

// Some speech: a file given, espeak-ng's, or a voiced buzz with moving formants.
std::vector<float> speech(int argc, char** argv, const fs::path& dir, std::string& source) {
  // A file given on the command line is final: if it does not decode, the empty result goes back
  // to main, with no fallback to espeak-ng or the synthetic voice.
  if (argc > 1) {
    source = argv[1];
    return at_16k(read_file(argv[1]));
  }
  const fs::path spoken = dir / "espeak.wav";
  const auto outcome = process::run(
      {"espeak-ng", "-w", spoken.string(), "-s", "160",
       "The quick brown fox jumps over the lazy dog while the committee reviews the budget for "
       "the next quarter, and everyone agrees that the new schedule starts on Monday morning."},
      30.0);
  if (outcome.succeeded()) {
    source = "espeak-ng";
    return at_16k(read_file(spoken));
  }
  source = "synthetic voice (espeak-ng not found)";
  std::vector<float> samples(RATE * 5);
  double phase = 0.0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / RATE;
    const double pitch = 120.0 + 30.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
    // The phase is summed sample by sample because the pitch glides between 90 and 150 Hz;
    // multiplying the current pitch by the elapsed time would bend the frequency away from it.
    phase += 2.0 * std::numbers::pi * pitch / RATE;
    double value = 0.0;
    // The highest harmonic is 29 * 150 = 4350 Hz, below the 8000 Hz that a 16 kHz recording can
    // hold, so nothing folds back.
    for (int h = 1; h < 30; ++h) {
      const double f = h * pitch;
      // Weights each harmonic by its distance from two resonances: one whose centre swings between
      // 400 and 1000 Hz, and a fixed one at 1800 Hz of half the height.
      const double formant =
          std::exp(-std::pow((f - 700.0 - 300.0 * std::sin(t * 3.0)) / 300.0, 2)) +
          0.5 * std::exp(-std::pow((f - 1800.0) / 400.0, 2));
      value += formant * std::sin(h * phase) / h;
    }
    // The slow factor swings the loudness between 0.2 and 1.0 three times a second, roughly like
    // syllables.
    samples[i] =
        static_cast<float>(0.3 * value * (0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 3.0 * t)));
  }
  return samples;
}

// The recording as the recorder's copy_frames_since serves it, growing block by block.
struct Growing {
  // Guards shown and stopped, which main changes while the encoder reads them through copy. The
  // samples behind all need no lock as long as nobody changes or resizes them once encoding has
  // begun.
  std::mutex mutex;
  const std::vector<float>* all = nullptr;
  std::size_t shown = 0;
  bool stopped = false;
  // Returns the total of frames shown so far, not the number copied: with 640 shown, a call from
  // 320 copies 320 frames and returns 640, and a call from 640 copies none and still returns 640.
  // Once stopped it returns 0 and hands out nothing.
  std::size_t copy(std::size_t first, std::vector<float>& out) {
    const std::lock_guard lock(mutex);
    out.clear();
    if (stopped) return 0;
    if (first < shown)
      out.assign(all->begin() + static_cast<std::ptrdiff_t>(first),
                 all->begin() + static_cast<std::ptrdiff_t>(shown));
    return shown;
  }
};

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir =
      fs::temp_directory_path() / ("tovira-opus-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string source;
  const std::vector<float> voice = speech(argc, argv, dir, source);
  if (voice.empty()) {
    std::fprintf(stderr, "no speech to encode\n");
    return 1;
  }
  const bool have_opusdec = process::run({"opusdec", "--version"}, 10.0).succeeded();
  std::printf("speech: %s, %.1f s, repeated to length; Opus %d kbit/s mono\n", source.c_str(),
              static_cast<double>(voice.size()) / RATE, OPUS_UPLOAD_BITRATE / 1000);
  std::printf("%8s %12s %12s %10s %14s %16s %s\n", "seconds", "WAV bytes", "Opus bytes", "Opus B/s",
              "finish ms", "whole-file ms", "opusdec");
  for (const int seconds : {2, 10, 30, 60}) {
    std::vector<float> recording(static_cast<std::size_t>(seconds) * RATE);
    // Repeats the voice until the recording is full; the check for an empty voice above keeps the
    // modulo from dividing by zero.
    for (std::size_t i = 0; i < recording.size(); ++i)
      recording[i] = voice[i % voice.size()];
    const WavBytes wav = encode_wav(recording.data(), recording.size(), 1, RATE);

    Growing growing;
    growing.all = &recording;
    // The source refers to growing and recording, so both are declared before the encoder and
    // outlive it.
    LiveEncoder encoder(
        {.source = [&](std::size_t first,
                       std::vector<float>& out) { return growing.copy(first, out); },
         .sample_rate = RATE,
         .channels = 1,
         .period = 0.001});
    encoder.begin();
    // 20 ms blocks as a microphone delivers them; the last 60 ms arrive only in the WAV.
    const std::size_t held_back = RATE * 6 / 100;
    // Steps by 320 frames. For 2 s, 32000 frames less the 960 held back leaves 31040, shown in 97
    // blocks.
    for (std::size_t at = 0; at + held_back < recording.size(); at += RATE / 50) {
      {
        const std::lock_guard lock(growing.mutex);
        growing.shown = std::min(at + RATE / 50, recording.size() - held_back);
      }
      // Feeds at the encoder's own pace instead of real time, and makes sure it has no backlog at
      // the release. Reading shown without the lock is fine here, as this thread alone writes it.
      while (encoder.encoded_frames() < growing.shown)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    {
      const std::lock_guard lock(growing.mutex);
      // From here copy serves nothing, so finish has to take the held-back 960 frames from the
      // WAV, as after a real release.
      growing.stopped = true;
    }
    const auto release = std::chrono::steady_clock::now();
    const auto opus = encoder.finish(wav);
    const double finish_ms = milliseconds_since(release);
    // The same WAV encoded from the start, as the cost to hold against finish_ms.
    const auto whole_start = std::chrono::steady_clock::now();
    const auto whole = encode_wav_as_opus(wav);
    const double whole_ms = milliseconds_since(whole_start);
    if (!opus || !whole) {
      std::fprintf(stderr, "encoding failed\n");
      return 1;
    }

    std::string decoded = "not installed";
    if (have_opusdec) {
      const fs::path ogg = dir / "upload.ogg";
      const fs::path back = dir / "back.wav";
      write_file(ogg, *opus);
      const auto run = process::run(
          {"opusdec", "--quiet", "--rate", "16000", ogg.string(), back.string()}, 60.0);
      // A failed opusdec run and an output that does not decode both end as no samples, and so as
      // FAILED in the table.
      const std::vector<float> samples =
          run.succeeded() ? at_16k(read_file(back)) : std::vector<float>{};
      if (samples.empty()) {
        decoded = "FAILED";
      } else {
        // Waveform correlation with the original: a lossy codec keeps speech, not every sample.
        const std::size_t n = std::min(samples.size(), recording.size());
        // The sums make a normalised correlation: 1.000 means the same waveform whatever its gain,
        // so a copy at half the volume still scores 1, while a shift in time lowers it.
        double dot = 0, a2 = 0, b2 = 0;
        for (std::size_t i = 0; i < n; ++i) {
          dot += samples[i] * recording[i];
          a2 += samples[i] * samples[i];
          b2 += recording[i] * recording[i];
        }
        char text[96];
        std::snprintf(text, sizeof text, "ok, %.3f s, correlation %.3f",
                      static_cast<double>(samples.size()) / RATE, dot / std::sqrt(a2 * b2));
        decoded = text;
      }
    }
    std::printf("%8d %12zu %12zu %10.0f %14.2f %16.2f %s\n", seconds, wav.size(), opus->size(),
                static_cast<double>(opus->size()) / seconds, finish_ms, whole_ms, decoded.c_str());
  }
  fs::remove_all(dir);
  return 0;
}
