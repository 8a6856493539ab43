#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovira::whisper {

// The merge rules of merges.txt over raw bytes: a piece starts as its single bytes, and the
// adjacent pair of lowest rank is merged (everywhere in the piece) until no pair has a rank.
class BytePairMerges {
 public:
  // Rank = order of adding, from 0.
  void add(std::string_view left, std::string_view right);
  std::size_t size() const { return ranks_.size(); }
  std::vector<std::string> apply(std::string_view piece) const;

 private:
  static std::string key(std::string_view left, std::string_view right);
  std::unordered_map<std::string, int> ranks_;
};

}  // namespace tovira::whisper
