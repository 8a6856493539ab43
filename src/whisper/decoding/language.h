#pragma once

#include <atomic>
#include <string>

#include "whisper/decoding/special_tokens.h"
#include "whisper/models/speech_model.h"

namespace tovira::whisper {

struct DetectedLanguage {
  std::string code;  // "en"
  int token = 0;     // id of <|en|>
};

// One decoder step on <|startoftranscript|> over the encoded window; the language whose token has
// the largest logit wins, every other token aside. Needs a multilingual vocabulary.
DetectedLanguage detect_language(SpeechModel& model, const SpecialTokens& tokens,
                                 const std::atomic<bool>* cancel);

}  // namespace tovira::whisper
