#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "whisper/checkpoint/model_config.h"
#include "whisper/models/speech_model.h"
#include "whisper/tokenizer/tokenizer.h"

// A small vocabulary laid out as Whisper's is (text, then the special tokens, then 1501
// timestamps), a tokenizer over it, and a speech model that plays back scripted logits.
namespace tovira::whisper::testing {

namespace vocab {
inline constexpr int BLANK = 3;
inline constexpr int BANNED = 7;  // in suppress_tokens
inline constexpr int EOT = 100;
inline constexpr int SOT = 101;
inline constexpr int EN = 102;
inline constexpr int DE = 103;
inline constexpr int FR = 104;
inline constexpr int TRANSLATE = 105;
inline constexpr int TRANSCRIBE = 106;
inline constexpr int PREV = 107;
inline constexpr int NO_SPEECH = 108;
inline constexpr int NO_TIMESTAMPS = 109;
inline constexpr int TS_BEGIN = 110;  // <|0.00|>
inline constexpr int SIZE = TS_BEGIN + 1501;
constexpr int ts(double seconds) {
  return TS_BEGIN + static_cast<int>(seconds * 50 + 0.5);
}
}  // namespace vocab

inline GenerationConfig multilingual_config() {
  using namespace vocab;
  GenerationConfig config;
  config.suppress_tokens = {BANNED, SOT, TRANSLATE, TRANSCRIBE, PREV, NO_SPEECH};
  config.begin_suppress_tokens = {BLANK, EOT};
  config.decoder_start_token_id = SOT;
  config.eos_token_id = EOT;
  config.no_timestamps_token_id = NO_TIMESTAMPS;
  config.prev_sot_token_id = PREV;
  config.lang_to_id = {{"<|en|>", EN}, {"<|de|>", DE}, {"<|fr|>", FR}};
  config.task_to_id = {{"transcribe", TRANSCRIBE}, {"translate", TRANSLATE}};
  config.is_multilingual = true;
  return config;
}

inline GenerationConfig english_only_config() {
  auto config = multilingual_config();
  config.lang_to_id.clear();
  config.task_to_id.clear();
  config.is_multilingual = false;
  return config;
}

inline ModelDimensions fake_dims() {
  ModelDimensions dims;
  dims.num_mel_bins = 2;
  dims.vocab_size = vocab::SIZE;
  return dims;
}

// Text token i reads " w<i>"; encode() takes such words back.
class FakeTokenizer : public Tokenizer {
 public:
  std::string decode(const std::vector<int>& ids) const override {
    std::string text;
    for (const int id : ids) {
      if (id < vocab::EOT) text += " w" + std::to_string(id);
    }
    return text;
  }
  std::vector<int> encode(std::string_view text) const override {
    std::vector<int> ids;
    for (std::size_t at = text.find('w'); at != std::string_view::npos;
         at = text.find('w', at + 1)) {
      ids.push_back(std::stoi(std::string(text.substr(at + 1, 3))));
    }
    return ids;
  }
  std::optional<int> token_id(std::string_view token) const override {
    static const std::map<std::string, int, std::less<>> specials = {
        {"<|endoftext|>", vocab::EOT},
        {"<|startoftranscript|>", vocab::SOT},
        {"<|en|>", vocab::EN},
        {"<|de|>", vocab::DE},
        {"<|fr|>", vocab::FR},
        {"<|translate|>", vocab::TRANSLATE},
        {"<|transcribe|>", vocab::TRANSCRIBE},
        {"<|startofprev|>", vocab::PREV},
        {"<|nocaptions|>", vocab::NO_SPEECH},
        {"<|notimestamps|>", vocab::NO_TIMESTAMPS},
        {"<|0.00|>", vocab::TS_BEGIN}};
    const auto found = specials.find(token);
    if (found == specials.end()) return std::nullopt;
    return found->second;
  }
  int first_special_id() const override { return vocab::EOT; }
  int vocab_size() const override { return vocab::SIZE; }
};

// Logits set by token; every other token's logit is 0.
using Row = std::map<int, float>;

struct ScriptContext {
  int window = 0;              // encode() calls before this one
  std::vector<int> prefix;     // up to and including the last prefix token
  std::vector<int> generated;  // tokens fed after the prefix
};

// Plays back logits: `at_sot` for the position of <|startoftranscript|> (language and no-speech),
// `step` for each generated position. Not cancellable itself, so tests show the decoding loop's
// own checks.
class ScriptedModel : public SpeechModel {
 public:
  std::function<Row(const ScriptContext&)> step = [](const ScriptContext& context) {
    return context.generated.empty() ? Row{{5, 20.0F}} : Row{{vocab::EOT, 20.0F}};
  };
  std::function<Row(int window)> at_sot = [](int) { return Row{{vocab::EN, 10.0F}}; };
  std::function<void(int call)> on_decode;  // before each decode() call, numbered from 1

  // Per window: the prefix each sequence started with, and the first mel value encoded.
  std::vector<std::vector<int>> prefixes;
  std::vector<float> encoded_first_values;
  int decode_calls = 0;

  const ModelDimensions& dims() const override { return dims_; }
  ModelDimensions& dims_for_tests() { return dims_; }
  void encode(std::span<const float> mel, int /*frames*/) override {
    encoded_first_values.push_back(mel.empty() ? 0.0F : mel[0]);
  }
  void reset_sequence() override { fed_.clear(); }
  std::span<const float> decode(std::span<const int> tokens) override {
    if (on_decode) on_decode(decode_calls + 1);
    ++decode_calls;
    if (fed_.empty()) prefixes.emplace_back(tokens.begin(), tokens.end());
    logits_.assign(tokens.size() * static_cast<std::size_t>(vocab::SIZE), 0.0F);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      fed_.push_back(tokens[i]);
      const Row row = row_for_fed();
      for (const auto& [id, logit] : row)
        logits_[i * vocab::SIZE + id] = logit;
    }
    return logits_;
  }

 private:
  static bool is_prefix_token(int id) {
    return id == vocab::SOT || id == vocab::EN || id == vocab::DE || id == vocab::FR ||
           id == vocab::TRANSCRIBE || id == vocab::NO_TIMESTAMPS;
  }
  Row row_for_fed() const {
    const int window = static_cast<int>(encoded_first_values.size()) - 1;
    if (fed_.back() == vocab::SOT) return at_sot(window);
    const auto last_prefix = std::find_if(fed_.rbegin(), fed_.rend(), is_prefix_token);
    ScriptContext context;
    context.window = window;
    context.prefix.assign(fed_.begin(), last_prefix.base());
    context.generated.assign(last_prefix.base(), fed_.end());
    return step(context);
  }

  ModelDimensions dims_ = fake_dims();
  std::vector<int> fed_;
  std::vector<float> logits_;
};

// A log-mel of fake_dims()' two bins whose every value is its frame's index, so that an encoded
// window shows where it starts.
inline std::vector<float> frame_index_mel(int frames) {
  const auto width = static_cast<std::size_t>(frames);
  std::vector<float> mel(2 * width);
  for (std::size_t i = 0; i < mel.size(); ++i)
    mel[i] = static_cast<float>(i % width);
  return mel;
}

// A script that plays `steps` in order, whatever was chosen, then <|endoftext|>.
inline std::function<Row(const ScriptContext&)> play(std::vector<Row> steps) {
  return [steps = std::move(steps)](const ScriptContext& context) {
    const auto at = context.generated.size();
    return at < steps.size() ? steps[at] : Row{{vocab::EOT, 20.0F}};
  };
}

}  // namespace tovira::whisper::testing
