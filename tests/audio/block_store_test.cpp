/*
 * Checks that sample blocks appended one after another come back joined in order, whatever their
 * sizes. Rising values from ramp() make a lost, repeated or swapped sample show up when the result
 * is compared with a plain vector. Blocks are addressed by their index from zero, and lengths are
 * counted in frames, which differ from samples in stereo.
 */
#include "audio/block_store.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tovira {
namespace {

std::vector<float> ramp(std::size_t count, float from) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), from);
  return values;
}

// Blocks of odd sizes cross the chunk boundaries; every sample must come back once, in order.
TEST(BlockStoreTest, BlocksAcrossChunkBoundariesJoinInOrder) {
  BlockStore store(1);
  std::vector<float> all;
  // The block of size 0 still counts, so the store reports seven blocks.
  const std::size_t sizes[] = {139, 21, 70000, 0, 1, BlockStore::CHUNK_SAMPLES, 4097};
  for (const std::size_t size : sizes) {
    const std::vector<float> block = ramp(size, static_cast<float>(all.size()));
    store.append(block.data(), size);
    all.insert(all.end(), block.begin(), block.end());
  }
  ASSERT_EQ(store.block_count(), std::size(sizes));
  EXPECT_EQ(store.total_frames(), all.size());
  EXPECT_EQ(store.join_from(0), all);
  // From the fifth block (the single frame) on.
  const std::size_t skipped = 139 + 21 + 70000;
  EXPECT_EQ(store.frames_from(4), all.size() - skipped);
  EXPECT_EQ(store.join_from(4), std::vector<float>(all.begin() + skipped, all.end()));
  EXPECT_TRUE(store.join_from(store.block_count()).empty());

  store.clear();
  EXPECT_TRUE(store.empty());
  EXPECT_EQ(store.total_frames(), 0U);
  // A second fill after clear() shows that nothing of the old samples returns.
  const std::vector<float> again = ramp(100000, -5.0F);
  store.append(again.data(), again.size());
  EXPECT_EQ(store.join_from(0), again);
}

TEST(BlockStoreTest, StereoBlocksCountFrames) {
  BlockStore store(2);
  const std::vector<float> block = ramp(6, 0.0F);  // three frames
  store.append(block.data(), 3);
  store.append(block.data(), 3);
  EXPECT_EQ(store.frames_of(1), 3U);
  EXPECT_EQ(store.total_frames(), 6U);
  EXPECT_EQ(store.frames_from(1), 3U);
  EXPECT_EQ(store.join_from(1), block);
}

}  // namespace
}  // namespace tovira
