#include <gtest/gtest.h>

#include "platform/memory_map.h"

TEST(MemoryMap, EngineAndProgramDoNotOverlap) {
  using namespace farlim::memory_map;
  EXPECT_LT(kDefsSegment * 16u + 0x10000u, kProgramPsp * 16u);
  EXPECT_FALSE(is_private(kDefsSegment * 16u));
  EXPECT_TRUE(is_private(kProgramImage * 16u));
}
