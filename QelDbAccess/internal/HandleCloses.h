// SPDX-License-Identifier: Apache-2.0
// HandleCloses.h - how many times any CQelDatabase has been closed. Internal
// to QelDbAccess.
#pragma once

#include <atomic>
#include <cstdint>

namespace QelDb {

// Moves on every Close of any handle (destruction included), under that
// handle's lock, just after its connection is taken away: for a moment the
// count still stands where it stood while the handle held its connection.
// A record set that took a handle's connection when the count stood at N,
// the two read together under the handle's lock (ConnectionOf), may take the
// same connection again without the lock while the count still stands at N:
// the handle has not been closed since, or is being closed just now, and
// using the connection then is what a set opened a moment earlier would do.
// Read it only through RememberedConnection.
extern std::atomic<std::uint64_t> g_nHandleCloses;

}  // namespace QelDb
