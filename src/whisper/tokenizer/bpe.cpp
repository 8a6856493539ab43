/*
 * Stores merge rules by rank and applies them to one piece of text at a time. Both adding and
 * applying build their lookup string with the same key function, so the two have to change
 * together. Applying repeats a full scan and a rebuild of the parts until no adjacent pair is
 * known.
 */
#include "whisper/tokenizer/bpe.h"

#include <limits>

namespace tovira::whisper {

// "ab" + "c" gives "2:abc" and "a" + "bc" gives "1:abc".
std::string BytePairMerges::key(std::string_view left, std::string_view right) {
  // The left part's length first: the bytes alone could be split in more than one place.
  std::string joined = std::to_string(left.size());
  joined += ':';
  joined += left;
  joined += right;
  return joined;
}

void BytePairMerges::add(std::string_view left, std::string_view right) {
  // A repeated pair keeps its first rank and uses up no number.
  ranks_.emplace(key(left, right), static_cast<int>(ranks_.size()));
}

std::vector<std::string> BytePairMerges::apply(std::string_view piece) const {
  std::vector<std::string> parts;
  parts.reserve(piece.size());
  for (const char byte : piece) {
    parts.emplace_back(1, byte);
  }
  while (parts.size() > 1) {
    int best = std::numeric_limits<int>::max();
    std::size_t best_at = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const auto found = ranks_.find(key(parts[i], parts[i + 1]));
      if (found != ranks_.end() && found->second < best) {
        best = found->second;
        best_at = i;
      }
    }
    if (best == std::numeric_limits<int>::max()) {
      break;
    }
    // Every occurrence of the pair, from the left.
    const std::string left = parts[best_at];
    // Copies, since the loop below moves strings out of parts while still comparing against the
    // pair.
    const std::string right = parts[best_at + 1];
    std::vector<std::string> merged;
    merged.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i + 1 < parts.size() && parts[i] == left && parts[i + 1] == right) {
        merged.push_back(left + right);
        // Skips the right half, so merges do not overlap: "a", "a", "a" becomes "aa", "a".
        ++i;
      } else {
        merged.push_back(std::move(parts[i]));
      }
    }
    parts = std::move(merged);
  }
  return parts;
}

}  // namespace tovira::whisper
