/*
 * Checks isWithinStage on both sides of stageEnd: the end second itself still counts as inside,
 * the next does not.
 */
#include <gtest/gtest.h>

#include "program.hpp"

namespace {

TEST(IsWithinStage, HoldsThroughTheLastSecondOfTheStage) {
    EXPECT_EQ(stageEnd, 1795219200);  // 2026-11-21 00:00:00 UTC
    EXPECT_TRUE(isWithinStage(0));
    EXPECT_TRUE(isWithinStage(1795219199));
    EXPECT_TRUE(isWithinStage(1795219200));
    EXPECT_FALSE(isWithinStage(1795219201));
    EXPECT_FALSE(isWithinStage(1800000000));
}

}  // namespace
