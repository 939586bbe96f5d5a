// SPDX-License-Identifier: Apache-2.0
// TestMain.h - what the test programs' main prints when every test it ran was
// skipped; tests/CMakeLists.txt gives CTest the same text.
#pragma once

#define QEL_TEST_SKIPPED_MARK "qel-test: every test that ran was skipped"
constexpr const char* kSkippedMark = QEL_TEST_SKIPPED_MARK;
