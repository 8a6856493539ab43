/*
 * Keeps captured samples as one continuous run of floats split over equal chunks, with a deque
 * that remembers where each block begins. A sample's index alone gives its chunk and offset, so
 * blocks may straddle chunks.
 */
#include "audio/block_store.h"

#include <algorithm>

namespace tovira {

BlockStore::BlockStore(int channels) : channels_(std::max(channels, 1)) {}

std::size_t BlockStore::frames_from(std::size_t first) const {
  if (first >= blocks_.size()) {
    return 0;
  }
  return (stored_samples_ - blocks_[first].first_sample) / channels_;
}

void BlockStore::append(const float* samples, std::size_t frames) {
  std::size_t remaining = frames * channels_;
  blocks_.push_back({stored_samples_, frames});
  // With 65000 samples stored and 1000 to add, the first pass puts 536 in chunk 0 and the second
  // puts 464 in chunk 1.
  while (remaining > 0) {
    const std::size_t chunk = stored_samples_ / CHUNK_SAMPLES;
    if (chunk == chunks_.size()) {
      chunks_.push_back(std::make_unique_for_overwrite<float[]>(CHUNK_SAMPLES));  // NOLINT
    }
    const std::size_t offset = stored_samples_ % CHUNK_SAMPLES;
    const std::size_t count = std::min(CHUNK_SAMPLES - offset, remaining);
    std::copy_n(samples, count, chunks_[chunk].get() + offset);
    samples += count;
    remaining -= count;
    stored_samples_ += count;
  }
}

void BlockStore::clear() {
  // Resizing an empty store would add a null chunk that append() takes for allocated memory.
  if (chunks_.size() > 1) {
    chunks_.resize(1);
  }
  blocks_.clear();
  stored_samples_ = 0;
}

void BlockStore::reserve() {
  if (chunks_.empty()) {
    chunks_.push_back(std::make_unique_for_overwrite<float[]>(CHUNK_SAMPLES));  // NOLINT
  }
}

std::vector<float> BlockStore::join_from(std::size_t first) const {
  std::vector<float> joined;
  joined.reserve(frames_from(first) * channels_);
  for_each_run(first, [&](const float* run, std::size_t count) {
    joined.insert(joined.end(), run, run + count);
  });
  return joined;
}

}  // namespace tovira
