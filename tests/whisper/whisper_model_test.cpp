// WhisperModel on the real tiny checkpoint: the checks at load, the self-attention cache, the
// cancel flag and the limits of a sequence.
#include "whisper/models/whisper_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "test_files.h"
#include "whisper/checkpoint/model_error.h"
#include "whisper/ops/parallel.h"

namespace tovira::whisper {
namespace {

namespace fs = std::filesystem;

// The prefix <|startoftranscript|><|en|><|transcribe|><|notimestamps|> and three text tokens.
const std::vector<int> TOKENS = {50258, 50259, 50359, 50363, 440, 24094, 6292};

// A log-mel with some structure (a stand-in for speech; the values stay in the model's range).
std::vector<float> patterned_mel(int n_mels, int frames) {
  std::vector<float> mel(static_cast<std::size_t>(n_mels) * frames);
  for (int b = 0; b < n_mels; ++b) {
    for (int t = 0; t < frames; ++t) {
      mel[static_cast<std::size_t>(b) * frames + t] =
          0.6f * std::sin(0.05f * t + 0.3f * b) * std::cos(0.011f * t) - 0.2f;
    }
  }
  return mel;
}

class WhisperModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto dir = testing::test_model_dir();
    if (!dir) {
      return;
    }
    ops::set_thread_count(2);
    model_ = WhisperModel::load(*dir).release();
    model_->encode(patterned_mel(80, 3000), 3000);
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  void SetUp() override {
    if (model_ == nullptr) {
      GTEST_SKIP() << "TOVIRA_TEST_MODEL_DIR is not set";
    }
    model_->reset_sequence();
  }
  static WhisperModel* model_;
};
WhisperModel* WhisperModelTest::model_ = nullptr;

std::vector<float> copy(std::span<const float> s) {
  return {s.begin(), s.end()};
}

// The largest difference between the logits of `tokens` fed at once and fed as the prompt (4)
// followed by one token at a time.
double batch_against_steps(WhisperModel& model, const std::vector<int>& tokens) {
  model.reset_sequence();
  const auto whole = copy(model.decode(tokens));
  model.reset_sequence();
  auto stepped = copy(model.decode(std::span(tokens).first(4)));
  for (std::size_t i = 4; i < tokens.size(); ++i) {
    const auto row = model.decode(std::span(tokens).subspan(i, 1));
    stepped.insert(stepped.end(), row.begin(), row.end());
  }
  EXPECT_EQ(stepped.size(), whole.size());
  EXPECT_EQ(whole.size(), tokens.size() * model.dims().vocab_size);
  double worst = 0;
  for (std::size_t i = 0; i < std::min(whole.size(), stepped.size()); ++i) {
    worst = std::max(worst, double(std::abs(whole[i] - stepped[i])));
  }
  return worst;
}

TEST_F(WhisperModelTest, TokensOneByOneThroughTheCacheGiveTheLogitsOfTheWholeSequence) {
  EXPECT_LT(batch_against_steps(*model_, TOKENS), 1e-3);
  EXPECT_EQ(model_->sequence_length(), static_cast<int>(TOKENS.size()));
  // Longer than one pass of the decoder's rows: the batch goes in chunks.
  std::vector<int> long_sequence = TOKENS;
  for (int i = 0; i < 70; ++i) {
    long_sequence.push_back(300 + 7 * i);
  }
  EXPECT_LT(batch_against_steps(*model_, long_sequence), 1e-3);
}

TEST_F(WhisperModelTest, ASetCancelFlagStopsEncodeAndDecode) {
  std::atomic<bool> cancel{true};
  model_->set_cancel_flag(&cancel);
  EXPECT_THROW(model_->decode(TOKENS), Cancelled);
  EXPECT_THROW(model_->encode(patterned_mel(80, 3000), 3000), Cancelled);
  model_->set_cancel_flag(nullptr);
  // A cancelled encode leaves no window behind to decode against.
  EXPECT_THROW(model_->decode(TOKENS), std::logic_error);
  model_->encode(patterned_mel(80, 3000), 3000);
  EXPECT_NO_THROW(model_->decode(TOKENS));
}

TEST_F(WhisperModelTest, RejectsWhatDoesNotFit) {
  EXPECT_THROW(model_->encode(patterned_mel(80, 3001), 3001), std::invalid_argument);
  EXPECT_THROW(model_->encode(patterned_mel(80, 3002), 3002), std::invalid_argument);
  EXPECT_THROW(model_->encode(patterned_mel(80, 100), 200), std::invalid_argument);
  const std::vector<int> bad = {50258, model_->dims().vocab_size};
  EXPECT_THROW(model_->decode(bad), std::out_of_range);
  const std::vector<int> many(model_->dims().max_target_positions, 440);
  model_->decode(std::span(many).first(many.size() - 1));
  EXPECT_NO_THROW(model_->decode(std::span(many).first(1)));
  EXPECT_THROW(model_->decode(std::span(many).first(1)), std::length_error);
}

TEST_F(WhisperModelTest, AShorterWindowEncodesToHalfAsManyPositions) {
  model_->encode(patterned_mel(80, 1000), 1000);
  EXPECT_EQ(model_->encoder_output().rows, 500);
  EXPECT_EQ(model_->decode(TOKENS).size(), TOKENS.size() * model_->dims().vocab_size);
  model_->encode(patterned_mel(80, 3000), 3000);
  EXPECT_EQ(model_->encoder_output().rows, 1500);
}

// The stored encoder positions are Whisper's sinusoids: sin then cos over log-spaced timescales
// from 1 to 10000; the model uses the stored values, this shows what they are.
TEST_F(WhisperModelTest, TheEncoderPositionsAreTheSinusoids) {
  const int d = model_->dims().d_model;
  const int positions = model_->dims().max_source_positions;
  const auto stored = model_->file().f32("model.encoder.embed_positions.weight", {positions, d});
  const int half = d / 2;
  const double increment = std::log(10000.0) / (half - 1);
  double worst = 0;
  for (int t = 0; t < positions; ++t) {
    for (int i = 0; i < half; ++i) {
      const double angle = t * std::exp(-increment * i);
      worst = std::max(worst, std::abs(stored[t * d + i] - std::sin(angle)));
      worst = std::max(worst, std::abs(stored[t * d + half + i] - std::cos(angle)));
    }
  }
  // They were made in single precision: angles up to 1500 radians carry ~1e-4 of rounding.
  EXPECT_LT(worst, 1e-3);
}

// A copy of the checkpoint folder whose config.json has `field` set to `value`.
fs::path folder_with(const testing::ScratchDir& scratch, const fs::path& model_dir,
                     const std::string& field, int value) {
  nlohmann::json config;
  std::ifstream(model_dir / "config.json") >> config;
  config[field] = value;
  scratch.write("config.json", config.dump());
  fs::create_symlink(model_dir / "model.safetensors", scratch.path() / "model.safetensors");
  return scratch.path();
}

struct ConfigCase {
  const char* field;
  int value;
  const char* message_part;
};

TEST(WhisperModelLoad, ATensorOrDimensionThatDoesNotFitIsAModelErrorNamingIt) {
  const auto dir = testing::test_model_dir();
  if (!dir) {
    GTEST_SKIP() << "TOVIRA_TEST_MODEL_DIR is not set";
  }
  for (const ConfigCase c :
       {ConfigCase{"d_model", 576, "model.encoder.conv1.weight"},
        ConfigCase{"encoder_ffn_dim", 1024, "model.encoder.layers.0.fc1.weight"},
        ConfigCase{"decoder_layers", 5, "model.decoder.layers.4."},
        ConfigCase{"vocab_size", 51864, "model.decoder.embed_tokens.weight"},
        ConfigCase{"decoder_attention_heads", 5, "decoder_attention_heads"}}) {
    SCOPED_TRACE(c.field);
    const testing::ScratchDir scratch;
    try {
      WhisperModel::load(folder_with(scratch, *dir, c.field, c.value));
      ADD_FAILURE() << "loaded";
    } catch (const ModelError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tovira::whisper
