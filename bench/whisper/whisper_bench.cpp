// The speech engine's figures on a real checkpoint: encoder and decoder times beside the
// machine's own sgemm for the same shapes, utterances end to end, the real-time factor on 60 s,
// anonymous memory and the word error rate on the reference clips.
//
//   whisper_bench MODEL_DIR [THREADS]      (run under `taskset -c 0,1` with 2 for two cores)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "encoder_shapes.h"
#include "greedy_helper.h"
#include "process_memory.h"
#include "whisper/checkpoint/model_config.h"
#include "whisper/frontend/log_mel.h"
#include "whisper/models/whisper_model.h"
#include "whisper/ops/parallel.h"
#include "whisper/tokenizer/tokenizer.h"
#include "word_error_rate.h"

namespace tovira::whisper::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path DATA = fs::path(TOVIRA_SOURCE_DIR) / "tests/whisper/data";
constexpr int MAX_TOKENS = 224;  // per window, prompt included, as the product's decoder caps it

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class Transcriber {
 public:
  // Everything but the model, whose memory is measured apart.
  explicit Transcriber(const fs::path& dir)
      : generation_(read_generation_config(dir / "generation_config.json")),
        tokenizer_(Tokenizer::load(dir)),
        front_end_(read_model_dimensions(dir / "config.json").num_mel_bins) {
    rules_.always = generation_.suppress_tokens;
    rules_.at_first = generation_.begin_suppress_tokens;
  }
  void load_model(const fs::path& dir) { model_ = WhisperModel::load(dir); }

  WhisperModel& model() { return *model_; }

  // The log-mel of one window: the samples padded or cut to 30 s.
  std::vector<float> mel(std::span<const float> samples) const {
    std::vector<float> window(N_SAMPLES_PER_CHUNK, 0.0f);
    std::copy_n(samples.begin(), std::min<std::size_t>(samples.size(), window.size()),
                window.begin());
    return front_end_.compute(window);
  }

  std::vector<int> prompt(const std::string& language) const {
    std::vector<int> ids = {generation_.decoder_start_token_id};
    if (generation_.is_multilingual) {
      ids.push_back(generation_.lang_to_id.at("<|" + language + "|>"));
      ids.push_back(generation_.task_to_id.at("transcribe"));
    }
    if (generation_.no_timestamps_token_id) {
      ids.push_back(*generation_.no_timestamps_token_id);
    }
    return ids;
  }

  // mel + encode + greedy decode, 30 s window after window; the text.
  std::string transcribe(std::span<const float> samples, const std::string& language,
                         int* tokens_out = nullptr) {
    std::vector<int> text_tokens;
    const auto ids = prompt(language);
    for (std::size_t start = 0; start < std::max<std::size_t>(samples.size(), 1);
         start += N_SAMPLES_PER_CHUNK) {
      const auto window = samples.subspan(
          start, std::min<std::size_t>(N_SAMPLES_PER_CHUNK, samples.size() - start));
      model_->encode(mel(window), N_FRAMES_PER_CHUNK);
      const auto result =
          testing::greedy_decode(*model_, ids, rules_, generation_.eos_token_id, MAX_TOKENS);
      for (const int t : result.tokens) {
        if (t != generation_.eos_token_id) {
          text_tokens.push_back(t);
        }
      }
    }
    if (tokens_out != nullptr) {
      *tokens_out = static_cast<int>(text_tokens.size());
    }
    return tokenizer_->decode(text_tokens);
  }

 private:
  GenerationConfig generation_;
  std::unique_ptr<Tokenizer> tokenizer_;
  LogMelFrontEnd front_end_;
  std::unique_ptr<WhisperModel> model_;
  testing::SuppressRules rules_;
};

std::vector<float> clip(const std::string& name) {
  return testing::read_wav_samples(DATA / "clips" / name);
}

std::vector<float> first_seconds(std::vector<float> samples, double seconds) {
  samples.resize(std::min(samples.size(), static_cast<std::size_t>(seconds * SAMPLE_RATE_HZ)));
  return samples;
}

void run(const fs::path& dir, int threads) {
  ops::set_thread_count(threads);
  Transcriber engine(dir);
  const auto river = clip("en_us_long_river.wav");
  const auto thirty = first_seconds(river, 30.0);
  engine.mel(thirty);  // the front end's and the BLAS library's first-use buffers
  // Beyond this: the model, its buffers and what a transcription leaves.
  const long anon_before = status_kb("RssAnon");
  const auto load_start = Clock::now();
  engine.load_model(dir);
  WhisperModel& model = engine.model();
  const auto& dims = model.dims();
  std::printf("model %s: d_model %d, %d+%d layers, %d threads; loaded in %.1f ms\n",
              dir.filename().c_str(), dims.d_model, dims.encoder_layers, dims.decoder_layers,
              ops::thread_count(), seconds_since(load_start) * 1e3);

  // Memory first, while the process has allocated nothing else: one 30 s transcription.
  const long anon_loaded = status_kb("RssAnon");
  {
    PeakSampler sampler;
    engine.transcribe(thirty, "en");
    const long peak = sampler.stop();
    std::printf(
        "memory: RssAnon %.1f MB before the model's load, %.1f MB after; peak during a "
        "30 s transcription %.1f MB above the first figure, %.1f MB left after it "
        "(VmHWM %.1f MB, RssFile %.1f MB, mapped file %.1f MB)\n",
        anon_before / 1024.0, anon_loaded / 1024.0, (peak - anon_before) / 1024.0,
        (status_kb("RssAnon") - anon_before) / 1024.0, status_kb("VmHWM") / 1024.0,
        status_kb("RssFile") / 1024.0, model.file().mapped_bytes() / 1048576.0);
  }

  // The encoder beside the machine's sgemm on the same shapes.
  const auto mel = engine.mel(thirty);
  std::vector<double> encode_times;
  GemmYardstick gemm(encoder_gemm_shapes(dims), threads);
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    model.encode(mel, N_FRAMES_PER_CHUNK);
    encode_times.push_back(seconds_since(start));
    gemm.measure_round();
  }
  const double encode = *std::min_element(encode_times.begin(), encode_times.end());
  std::printf(
      "encoder (30 s window): %.3f s best of 5 (median %.3f s); sgemm on its shapes: "
      "%.1f GFLOP at %.1f GFLOP/s = ideal %.3f s; encoder / ideal = %.2f\n",
      encode, median(encode_times), gemm.flops() / 1e9, gemm.flops() / gemm.seconds() / 1e9,
      gemm.seconds(), encode / gemm.seconds());

  // Decoder steps after a 4-token prompt, against the encoded window.
  {
    const std::vector<int> prompt = {50258, 50259, 50359, 50363};
    model.reset_sequence();
    model.decode(prompt);
    constexpr int STEPS = 100;
    const auto start = Clock::now();
    for (int i = 0; i < STEPS; ++i) {
      const int token = 440 + i;
      model.decode(std::span(&token, 1));
    }
    std::printf("decoder: %.2f ms per token (mean of %d steps at positions 4..%d)\n",
                seconds_since(start) / STEPS * 1e3, STEPS, 4 + STEPS);
  }

  // Utterances end to end: mel + encode + greedy decode.
  struct Utterance {
    const char* what;
    std::vector<float> samples;
  };
  const std::vector<Utterance> utterances = {
      {"5 s utterance (flite_slt_dates, 5.1 s)", clip("flite_slt_dates.wav")},
      {"20 s utterance (en_us_long_river, first 20 s)", first_seconds(river, 20.0)}};
  for (const auto& u : utterances) {
    std::vector<double> times;
    int tokens = 0;
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      engine.transcribe(u.samples, "en", &tokens);
      times.push_back(seconds_since(start));
    }
    std::printf("%s: %.3f s median of 3 (%d text tokens)\n", u.what, median(times), tokens);
  }

  // 60 s: the long clip and two more, cut to 60 s, in two 30 s windows.
  {
    auto sixty = river;
    for (const char* more : {"en_us_numbers.wav", "en_us_dates.wav"}) {
      const auto m = clip(more);
      sixty.insert(sixty.end(), m.begin(), m.end());
    }
    sixty = first_seconds(sixty, 60.0);
    const auto start = Clock::now();
    engine.transcribe(sixty, "en");
    const double took = seconds_since(start);
    std::printf("60 s of audio: %.3f s, real-time factor %.3f\n", took,
                took / (static_cast<double>(sixty.size()) / SAMPLE_RATE_HZ));
  }

  // Word error rate against the clips' scripts.
  nlohmann::json clips;
  std::ifstream(DATA / "clips.json") >> clips;
  int errors_all = 0;
  int words_all = 0;
  int errors_en = 0;
  int words_en = 0;
  for (const auto& c : clips["clips"]) {
    const std::string script = c["text"];
    if (script.empty() || !c["language"].is_string()) {
      continue;
    }
    const std::string language = c["language"];
    const auto reference = normalised_words(script);
    const auto text =
        engine.transcribe(clip(fs::path(c["file"].get<std::string>()).filename()), language);
    const int errors = word_errors(reference, normalised_words(text));
    errors_all += errors;
    words_all += static_cast<int>(reference.size());
    if (language == "en") {
      errors_en += errors;
      words_en += static_cast<int>(reference.size());
    }
    std::printf("  %-28s %2d/%2d  %s\n", c["file"].get<std::string>().c_str(), errors,
                static_cast<int>(reference.size()), text.c_str());
  }
  std::printf("word error rate: %.3f over all %d words, %.3f over the %d English ones\n",
              static_cast<double>(errors_all) / words_all, words_all,
              static_cast<double>(errors_en) / words_en, words_en);
}

}  // namespace
}  // namespace tovira::whisper::bench

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL_DIR [THREADS]\n", argv[0]);
    return 2;
  }
  try {
    tovira::whisper::bench::run(argv[1], argc > 2 ? std::atoi(argv[2]) : 2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "whisper_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
