// SPDX-License-Identifier: Apache-2.0
// TestMain.cpp - the main of every test program. A run counts as skipped only
// when every test that ran was skipped and nothing failed: then, and only
// then, it says so in kSkippedMark, which CTest looks for. A suite whose
// SetUpTestSuite fails also marks its tests skipped in GoogleTest's output,
// but the run has failed and is reported as failed.
#include <cstdio>

#include <gtest/gtest.h>

#include "TestMain.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    if (result == 0 && unit.Passed() && unit.skipped_test_count() > 0 && unit.successful_test_count() == 0)
        std::printf("%s\n", kSkippedMark);
    return result;
}
