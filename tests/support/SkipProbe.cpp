// SPDX-License-Identifier: Apache-2.0
// SkipProbe.cpp - a test program whose results the test main must report
// rightly: one suite fails in SetUpTestSuite, one test skips itself.
#include <gtest/gtest.h>

namespace {

class FailingSetUp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FAIL() << "the suite cannot set up"; }
};

TEST_F(FailingSetUp, NeverRuns)
{
    SUCCEED();
}

TEST(Skipping, SkipsItself)
{
    GTEST_SKIP() << "nothing to test here";
}

TEST(Passing, Passes)
{
    SUCCEED();
}

} // namespace
