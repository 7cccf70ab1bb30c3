// The TCP send path's cache of written frames' blocks: what it hands back,
// what it keeps, and that an idle connection gives its memory back.
#include <gtest/gtest.h>

#include <cstring>

#include "arq/arq_tcp_impl.h"

namespace {

using arq::BlockCache;

TEST(BlockCache, AFrameOfTheSameSizeGetsTheBlockBackAndABiggerOneAFreshOne) {
  BlockCache bc;
  uint32_t cap = 0;
  uint8_t *a = bc.take(16389, &cap);
  ASSERT_NE(a, nullptr);
  ASSERT_GE(cap, 16389u);
  std::memset(a, 0xab, cap);  // the whole capacity is usable
  bc.give(a, cap);
  uint32_t cap2 = 0;
  EXPECT_EQ(bc.take(16389, &cap2), a);
  EXPECT_EQ(cap2, cap);
  bc.give(a, cap2);
  // Too small for a larger frame, and far too large for a tiny one.
  uint32_t cb = 0, cc = 0;
  uint8_t *b = bc.take(65541, &cb);
  uint8_t *c = bc.take(9, &cc);
  EXPECT_NE(b, a);
  EXPECT_NE(c, a);
  EXPECT_GE(cb, 65541u);
  EXPECT_GE(cc, 9u);
  bc.give(b, cb);
  bc.give(c, cc);
  EXPECT_FALSE(bc.empty());
}

TEST(BlockCache, KeepsNoMoreThanTheQueuesCouldHoldAndEmptiesWhenIdle) {
  BlockCache bc;
  const size_t n = 1u << 20;
  std::vector<std::pair<uint8_t *, uint32_t>> held;
  for (size_t i = 0; i < BlockCache::kMaxBytes / n + 4; ++i) {
    uint32_t cap = 0;
    uint8_t *p = bc.take(n, &cap);
    ASSERT_NE(p, nullptr);
    held.push_back({p, cap});
  }
  for (auto &h : held) bc.give(h.first, h.second);  // the excess is freed (ASan sees leaks)
  EXPECT_LE(bc.bytes(), BlockCache::kMaxBytes);
  EXPECT_GT(bc.bytes(), BlockCache::kMaxBytes - 2 * n);
  // In use during a tick: kept. A tick with nothing taken: all freed.
  uint32_t cap = 0;
  uint8_t *p = bc.take(n, &cap);
  bc.give(p, cap);
  bc.age();
  EXPECT_FALSE(bc.empty());
  bc.age();
  EXPECT_TRUE(bc.empty());
}

}  // namespace
