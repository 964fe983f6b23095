/*
 * The engine's 64 KB definition segment must end below the program's PSP, outside private memory.
 */
#include <gtest/gtest.h>

#include "platform/machine/placement.h"

TEST(Placement, EngineAndProgramDoNotOverlap) {
  using namespace farlim::placement;
  EXPECT_LT(kDefsSegment * 16u + 0x10000u, kProgramPsp * 16u);
  EXPECT_FALSE(is_private(kDefsSegment * 16u));
  EXPECT_TRUE(is_private(kProgramImage * 16u));
}
