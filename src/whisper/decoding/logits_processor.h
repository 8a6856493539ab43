#pragma once

#include <span>
#include <vector>

namespace tovira::whisper {

// The plug-in point for decoding rules: each step's logits pass through the processors in order
// before a token is chosen. `generated` holds the tokens chosen so far after the prefix; `step`
// is their count (0 for the first generated token).
class LogitsProcessor {
 public:
  virtual ~LogitsProcessor() = default;
  virtual void process(std::span<float> logits, std::span<const int> generated, int step) = 0;
};

// generation_config's suppress_tokens: never chosen, at any step.
class SuppressTokens : public LogitsProcessor {
 public:
  explicit SuppressTokens(std::vector<int> ids) : ids_(std::move(ids)) {}
  void process(std::span<float> logits, std::span<const int> generated, int step) override;

 private:
  std::vector<int> ids_;
};

// generation_config's begin_suppress_tokens (a blank, <|endoftext|>): not chosen as the first
// token, so that a window does not open with a space or end before it begins.
class SuppressAtBegin : public LogitsProcessor {
 public:
  explicit SuppressAtBegin(std::vector<int> ids) : ids_(std::move(ids)) {}
  void process(std::span<float> logits, std::span<const int> generated, int step) override;

 private:
  std::vector<int> ids_;
};

struct TimestampTokens {
  int eot = 0;
  int no_timestamps = 0;
  int timestamp_begin = 0;
  int max_initial_index = 50;  // the first timestamp is at most this many 20 ms steps in
};

// The rules that keep timestamps well formed when a window is decoded with them: a window opens
// with a timestamp no later than max_initial_index; timestamps come in pairs (a segment's end and
// the next one's start) except right before <|endoftext|>; they never go back, and a segment ends
// after it starts. When the timestamps together are likelier than the best text token, a
// timestamp is forced.
class TimestampRules : public LogitsProcessor {
 public:
  explicit TimestampRules(TimestampTokens tokens) : tokens_(tokens) {}
  void process(std::span<float> logits, std::span<const int> generated, int step) override;

 private:
  TimestampTokens tokens_;
};

}  // namespace tovira::whisper
