// Word error rate of the speech engine on the reference clips as recorded (WAV) and after the
// trip through the program's own Ogg Opus upload encoding, and the bytes per second of speech
// the Opus stream takes.
//
//   opus_wer MODEL_DIR [THREADS]      (run under `taskset -c 0,1` with 2 for two cores)
//
// Each clip is encoded as the live encoder does it (OpusStream at the recording's 16 kHz and the
// upload bit rate, fed in 50 ms blocks), decoded with libopusfile (48 kHz) and brought back to
// 16 kHz with the program's own resampler, the way a service receiving the upload would hear it.
#include <opusfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/opus_stream.h"
#include "audio/wav_decode.h"
#include "whisper/whisper.h"
#include "word_error_rate.h"

namespace tovira::whisper::bench {
namespace {

namespace fs = std::filesystem;

fs::path data_dir() {
  return fs::path(TOVIRA_SOURCE_DIR) / "tests/whisper/data";
}
constexpr int SAMPLE_RATE_HZ = 16000;
constexpr int OPUS_RATE_HZ = 48000;  // libopusfile always decodes at this rate
constexpr std::size_t BLOCK_FRAMES = SAMPLE_RATE_HZ / 20;  // the live encoder's 50 ms visits

std::vector<float> read_clip(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  auto decoded = decode_wav(bytes);
  if (!decoded.wav || decoded.wav->sample_rate != SAMPLE_RATE_HZ) {
    throw std::runtime_error(path.string() + ": " +
                             (decoded.wav ? "not at 16 kHz" : decoded.error));
  }
  return std::move(decoded.wav->samples);
}

// The bit rate under test; the upload's own unless the command line names another.
int bitrate = OPUS_UPLOAD_BITRATE;

std::vector<std::uint8_t> encode_as_upload(const std::vector<float>& samples) {
  OpusStream stream(SAMPLE_RATE_HZ, bitrate);
  for (std::size_t at = 0; at < samples.size() && stream.ok(); at += BLOCK_FRAMES) {
    const std::size_t count = std::min(BLOCK_FRAMES, samples.size() - at);
    stream.append(std::span(samples).subspan(at, count));
  }
  auto bytes = stream.finish();
  if (!bytes) {
    throw std::runtime_error("the Opus encoder failed: " + stream.failure());
  }
  return std::move(*bytes);
}

struct OpusFileCloser {
  void operator()(OggOpusFile* file) const { op_free(file); }
};

// The Ogg Opus file's sound at 16 kHz, as long as the original (libopusfile drops the pre-skip).
std::vector<float> decode_upload(const std::vector<std::uint8_t>& bytes) {
  int error = 0;
  const std::unique_ptr<OggOpusFile, OpusFileCloser> file(
      op_open_memory(bytes.data(), bytes.size(), &error));
  if (!file) {
    throw std::runtime_error("libopusfile cannot open the stream (error " + std::to_string(error) +
                             ")");
  }
  if (op_channel_count(file.get(), -1) != 1) {
    throw std::runtime_error("the stream is not mono");
  }
  std::vector<float> at_48k;
  std::vector<float> buffer(OPUS_RATE_HZ / 10);
  for (;;) {
    const int read =
        op_read_float(file.get(), buffer.data(), static_cast<int>(buffer.size()), nullptr);
    if (read < 0) {
      throw std::runtime_error("libopusfile failed to decode (error " + std::to_string(read) + ")");
    }
    if (read == 0) {
      break;
    }
    at_48k.insert(at_48k.end(), buffer.begin(), buffer.begin() + read);
  }
  return resample(at_48k, OPUS_RATE_HZ, SAMPLE_RATE_HZ);
}

struct Tally {
  int errors = 0;
  int words = 0;
  [[nodiscard]] double rate() const { return words > 0 ? static_cast<double>(errors) / words : 0; }
};

struct Totals {
  Tally wav_all, opus_all, wav_en, opus_en;
  double opus_bytes = 0;
  double seconds = 0;
  double lowest_rate = 1e9;
  double highest_rate = 0;
};

void run(const fs::path& model_dir, int threads) {
  EngineOptions options;
  options.threads = threads;
  LoadResult loaded = WhisperEngine::load(model_dir, options);
  if (!loaded.engine) {
    throw std::runtime_error("the model cannot be used: " + loaded.error);
  }
  WhisperEngine& engine = *loaded.engine;
  std::printf("model %s, %d threads, Opus at %d bit/s\n", model_dir.filename().c_str(),
              engine.threads(), OPUS_UPLOAD_BITRATE);
  std::printf("  %-28s %6s %9s %9s  %s\n", "clip", "s", "WAV err", "Opus err", "Opus B/s");

  nlohmann::json clips;
  std::ifstream(data_dir() / "clips.json") >> clips;
  Totals totals;
  for (const auto& c : clips["clips"]) {
    const std::string script = c["text"];
    if (script.empty() || !c["language"].is_string()) {
      continue;  // silence and noise have no words to count
    }
    const std::string language = c["language"];
    const std::string file = c["file"];
    const auto wav = read_clip(data_dir() / file);
    const auto opus_bytes = encode_as_upload(wav);
    const auto opus = decode_upload(opus_bytes);
    const double seconds = static_cast<double>(wav.size()) / SAMPLE_RATE_HZ;

    const auto reference = normalised_words(script);
    const auto heard = [&](const std::vector<float>& samples) {
      TranscribeRequest request;
      request.samples = samples;
      request.language = language;
      return engine.transcribe(request).text;
    };
    const std::string wav_text = heard(wav);
    const std::string opus_text = heard(opus);
    const int wav_errors = word_errors(reference, normalised_words(wav_text));
    const int opus_errors = word_errors(reference, normalised_words(opus_text));
    const int words = static_cast<int>(reference.size());

    const auto add = [words](Tally& tally, int errors) {
      tally.errors += errors;
      tally.words += words;
    };
    add(totals.wav_all, wav_errors);
    add(totals.opus_all, opus_errors);
    if (language == "en") {
      add(totals.wav_en, wav_errors);
      add(totals.opus_en, opus_errors);
    }
    const double rate = static_cast<double>(opus_bytes.size()) / seconds;
    totals.opus_bytes += static_cast<double>(opus_bytes.size());
    totals.seconds += seconds;
    totals.lowest_rate = std::min(totals.lowest_rate, rate);
    totals.highest_rate = std::max(totals.highest_rate, rate);

    std::printf("  %-28s %6.2f %4d/%-4d %4d/%-4d %6.0f\n", fs::path(file).filename().c_str(),
                seconds, wav_errors, words, opus_errors, words, rate);
    if (opus_text != wav_text) {
      std::printf("      WAV:  %s\n      Opus: %s\n", wav_text.c_str(), opus_text.c_str());
    }
  }
  std::printf("word error rate, WAV:  %.3f over all %d words, %.3f over the %d English ones\n",
              totals.wav_all.rate(), totals.wav_all.words, totals.wav_en.rate(),
              totals.wav_en.words);
  std::printf("word error rate, Opus: %.3f over all %d words, %.3f over the %d English ones\n",
              totals.opus_all.rate(), totals.opus_all.words, totals.opus_en.rate(),
              totals.opus_en.words);
  std::printf(
      "Opus: %.0f bytes per second of speech over %.1f s (clips %.0f to %.0f), against the "
      "WAV's %d\n",
      totals.opus_bytes / totals.seconds, totals.seconds, totals.lowest_rate, totals.highest_rate,
      SAMPLE_RATE_HZ * 2);
}

}  // namespace
}  // namespace tovira::whisper::bench

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL_DIR [THREADS [BITRATE]]\n", argv[0]);
    return 2;
  }
  if (argc > 3) {
    tovira::whisper::bench::bitrate = std::atoi(argv[3]);
  }
  try {
    tovira::whisper::bench::run(argv[1], argc > 2 ? std::atoi(argv[2]) : 2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "opus_wer: %s\n", e.what());
    return 1;
  }
  return 0;
}
