#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace tovira {

// The captured blocks of one recording. Samples live in fixed-size chunks, so appending a block
// never moves what is already stored and costs one small allocation now and then (a chunk holds
// about four seconds); a block is a run of whole frames, remembered by where it starts.
class BlockStore {
 public:
  explicit BlockStore(int channels);

  [[nodiscard]] int channels() const { return channels_; }
  [[nodiscard]] std::size_t block_count() const { return blocks_.size(); }
  [[nodiscard]] bool empty() const { return blocks_.empty(); }
  [[nodiscard]] std::size_t frames_of(std::size_t block) const { return blocks_[block].frames; }
  // Frames of all blocks from `first` to the newest.
  [[nodiscard]] std::size_t frames_from(std::size_t first) const;
  [[nodiscard]] std::size_t total_frames() const { return stored_samples_ / channels_; }

  // Copies a block of `frames` whole frames (frames × channels samples) in as the newest block.
  void append(const float* samples, std::size_t frames);
  // Forgets every block; keeps the first chunk so the next recording starts without allocating.
  void clear();
  // Allocates the first chunk ahead of the first block.
  void reserve();

  // Calls visit(const float* run, std::size_t count) over the samples of blocks `first` to the
  // newest, in time order, in as few runs as the chunks allow.
  template <typename Visit>
  void for_each_run(std::size_t first, Visit&& visit) const {
    if (first >= blocks_.size()) {
      return;
    }
    std::size_t at = blocks_[first].first_sample;
    while (at < stored_samples_) {
      const std::size_t offset = at % CHUNK_SAMPLES;
      const std::size_t count = std::min(CHUNK_SAMPLES - offset, stored_samples_ - at);
      visit(chunks_[at / CHUNK_SAMPLES].get() + offset, count);
      at += count;
    }
  }

  // Copies the samples of blocks `first` to the newest into one run.
  [[nodiscard]] std::vector<float> join_from(std::size_t first) const;

  static constexpr std::size_t CHUNK_SAMPLES = std::size_t{1} << 16U;

 private:
  struct Block {
    std::size_t first_sample;
    std::size_t frames;
  };

  int channels_;
  std::vector<std::unique_ptr<float[]>> chunks_;  // NOLINT(*-avoid-c-arrays)
  std::deque<Block> blocks_;
  std::size_t stored_samples_ = 0;
};

}  // namespace tovira
