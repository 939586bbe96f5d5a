// SPDX-License-Identifier: Apache-2.0
// HandleCloses.h - how many times any CQelDatabase has been closed. Internal
// to QelDbAccess.
#pragma once

#include <atomic>
#include <cstdint>

namespace QelDb {

// Moves on every Close of any handle (destruction included), under that
// handle's lock, after its connection is taken away. A record set that took
// a handle's connection when the count stood at N may take it again without
// the handle's lock while the count still stands at N: the handle has not
// been closed since, so the connection is still the one it holds.
extern std::atomic<std::uint64_t> g_nHandleCloses;

}  // namespace QelDb
