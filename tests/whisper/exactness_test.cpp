// Token-exact greedy transcription against the reference (transformers' generate, greedy) on
// every clip of reference_<model>.json: the same prompt, the same suppress rules, the same
// tokens. Where a token differs, the reference's two best scores at that step must be a tie
// (within TIE); and at every step, with the reference's own tokens fed back, our two best logits
// must lie within LOGIT_TOLERANCE of the reference's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "greedy_helper.h"
#include "test_files.h"
#include "whisper/checkpoint/model_config.h"
#include "whisper/frontend/log_mel.h"
#include "whisper/models/whisper_model.h"
#include "whisper/ops/parallel.h"

namespace tovira::whisper {
namespace {

namespace fs = std::filesystem;

// One executable per model; the suite's name tells them apart in CTest.
#ifndef EXACTNESS_SUITE
#define EXACTNESS_SUITE Exactness
#endif

constexpr double TIE = 1e-3;
constexpr double LOGIT_TOLERANCE = 1e-2;
const fs::path DATA = fs::path(TOVIRA_SOURCE_DIR) / "tests/whisper/data";

// The clips to run: all of them, or those named (file stems, comma-separated) in
// TOVIRA_EXACTNESS_CLIPS, or else in the build's default (a few, in the sanitizers' builds).
bool selected(const std::string& file) {
  const char* list = std::getenv("TOVIRA_EXACTNESS_CLIPS");
#ifdef TOVIRA_EXACTNESS_DEFAULT_CLIPS
  if (list == nullptr) list = TOVIRA_EXACTNESS_DEFAULT_CLIPS;
#endif
  if (list == nullptr || *list == '\0') {
    return true;
  }
  std::stringstream names(list);
  std::string name;
  while (std::getline(names, name, ',')) {
    if (fs::path(file).stem() == name) {
      return true;
    }
  }
  return false;
}

// The model, its suppress rules and the reference, shared by every clip.
struct Fixture {
  std::unique_ptr<WhisperModel> model;
  GenerationConfig generation;
  testing::SuppressRules rules;
  nlohmann::json reference;
};

Fixture* fixture() {
  static const std::unique_ptr<Fixture> shared = []() -> std::unique_ptr<Fixture> {
    const auto dir = testing::test_model_dir();
    if (!dir) {
      return nullptr;
    }
    auto f = std::make_unique<Fixture>();
    ops::set_thread_count(2);
    f->model = WhisperModel::load(*dir);
    f->generation = read_generation_config(*dir / "generation_config.json");
    f->rules.always = f->generation.suppress_tokens;
    f->rules.at_first = f->generation.begin_suppress_tokens;
    std::ifstream(DATA / ("reference_" + dir->filename().string() + ".json")) >> f->reference;
    return f;
  }();
  return shared.get();
}

std::vector<int> ids(const nlohmann::json& array) {
  return array.get<std::vector<int>>();
}

TEST(EXACTNESS_SUITE, TheSuppressRulesAreThoseTheReferenceApplied) {
  Fixture* f = fixture();
  if (f == nullptr) {
    GTEST_SKIP() << "TOVIRA_TEST_MODEL_DIR is not set";
  }
  auto sorted = [](std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto first = f->rules.always;
  first.insert(first.end(), f->rules.at_first.begin(), f->rules.at_first.end());
  EXPECT_EQ(sorted(first), sorted(ids(f->reference["suppressed_at_first_step"])));
  EXPECT_EQ(sorted(f->rules.always), sorted(ids(f->reference["suppressed_after_first_step"])));

  // No clip's raw best at the first step is a begin-suppressed token, so the clips alone would
  // not show a rule left out: logits that rank every suppressed token above the rest do.
  const int vocab = f->model->dims().vocab_size;
  std::vector<float> logits(vocab, 0.0f);
  for (const int id : first) {
    logits[id] = 10.0f + static_cast<float>(id % 7);
  }
  const int plain = 1000;  // in neither list
  ASSERT_EQ(std::count(first.begin(), first.end(), plain), 0);
  logits[plain] = 5.0f;
  std::vector<float> scratch;
  EXPECT_EQ(testing::best_two(logits, f->rules, true, scratch).token, plain);
  const auto later = testing::best_two(logits, f->rules, false, scratch);
  EXPECT_NE(std::find(f->rules.at_first.begin(), f->rules.at_first.end(), later.token),
            f->rules.at_first.end())
      << "after the first step only suppress_tokens apply";
}

TEST(EXACTNESS_SUITE, EveryClipDecodesToTheReferenceTokens) {
  Fixture* f = fixture();
  if (f == nullptr) {
    GTEST_SKIP() << "TOVIRA_TEST_MODEL_DIR is not set";
  }
  const LogMelFrontEnd front_end(f->model->dims().num_mel_bins);
  int clips = 0;
  int exact = 0;
  double worst_logit = 0;
  for (const auto& clip : f->reference["clips"]) {
    const std::string file = clip["file"];
    if (!selected(file)) {
      continue;
    }
    SCOPED_TRACE(file);
    ++clips;
    auto samples = testing::read_wav_samples(DATA / file);
    ASSERT_EQ(samples.size(), clip["samples"].get<std::size_t>());
    samples.resize(N_SAMPLES_PER_CHUNK, 0.0f);  // every clip here is shorter than a window
    f->model->encode(front_end.compute(samples), N_FRAMES_PER_CHUNK);

    const auto prompt = ids(clip["prompt_ids"]);
    const auto expected = ids(clip["generated_ids"]);
    const auto& top2 = clip["top2"];
    const int eos = f->generation.eos_token_id;
    const int max_length = f->reference["generate_options"]["max_length"];

    // Free running: our own argmax fed back.
    const auto got = testing::greedy_decode(*f->model, prompt, f->rules, eos, max_length).tokens;
    const auto split = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    if (split.first == got.end() && split.second == expected.end()) {
      ++exact;
    } else {
      const auto step = static_cast<std::size_t>(split.second - expected.begin());
      ASSERT_LT(step, top2.size()) << "one sequence is a prefix of the other";
      const double margin = top2[step][1].get<double>() - top2[step][3].get<double>();
      EXPECT_LT(margin, TIE) << "token " << step << ": " << *split.first
                             << " where the reference has " << *split.second
                             << ", whose lead over the second best is " << margin;
      std::printf("[ differs  ] %s at token %zu, a tie (%.2g) in the reference\n", file.c_str(),
                  step, margin);
    }

    // Teacher forced: the reference's tokens fed back, its two best scores at every step.
    const auto forced =
        testing::greedy_decode(*f->model, prompt, f->rules, eos, max_length, expected);
    ASSERT_EQ(forced.steps.size(), top2.size());
    for (std::size_t k = 0; k < top2.size(); ++k) {
      const auto& s = forced.steps[k];
      const double best = top2[k][1];
      const double second = top2[k][3];
      const double diff = std::max(std::abs(s.best - best), std::abs(s.second - second));
      worst_logit = std::max(worst_logit, diff);
      EXPECT_LT(diff, LOGIT_TOLERANCE)
          << "token " << k << ": best two " << s.best << ", " << s.second
          << " where the reference has " << best << ", " << second;
      if (best - second >= TIE) {
        EXPECT_EQ(s.token, top2[k][0].get<int>()) << "token " << k;
      }
    }
  }
  std::printf("[ exactness] %d of %d clips token-exact; largest difference of a top-2 logit %.3g\n",
              exact, clips, worst_logit);
  EXPECT_GT(clips, 0) << "no clip selected";
}

}  // namespace
}  // namespace tovira::whisper
