// SPDX-License-Identifier: Apache-2.0
// FuzzCheck.h - a property of a fuzz target that must hold for every input.
#pragma once

#include <cstdio>
#include <cstdlib>

// Aborts, so that libFuzzer keeps the input that broke the property.
#define QEL_FUZZ_CHECK(condition)                                                       \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                               \
        }                                                                               \
    } while (false)
