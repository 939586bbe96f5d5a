// SPDX-License-Identifier: Apache-2.0
// StatementCache.h - the prepared statements a connection keeps for the
// queries it will see again, one kind for every engine. Internal to
// QelDbAccess.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace QelDb {

// At most N statements, held by Ptr (a unique_ptr or shared_ptr), the most
// recently used last: a caller mostly repeats its last queries, so a search
// from the newest finds them first, and the one used least recently makes
// room. An engine either takes a statement out while its cursor runs and
// keeps it again afterwards (Take, Keep), or leaves it in while in use
// (Touch). The caller's lock guards it.
template <typename Ptr, std::size_t N>
class StatementCache {
public:
    static constexpr std::size_t kCapacity = N;

    // The newest entry that matches, taken out; null when there is none.
    template <typename Matches>
    Ptr Take(Matches matches)
    {
        for (auto it = m_aEntries.rbegin(); it != m_aEntries.rend(); ++it) {
            if (matches(**it)) {
                Ptr p = std::move(*it);
                m_aEntries.erase(std::next(it).base());
                return p;
            }
        }
        return Ptr();
    }

    // The newest entry that matches, now the most recently used; null when
    // there is none. The pointer stays valid until the cache next changes.
    template <typename Matches>
    const Ptr* Touch(Matches matches)
    {
        for (auto it = m_aEntries.rbegin(); it != m_aEntries.rend(); ++it) {
            if (matches(**it)) {
                if (it != m_aEntries.rbegin())
                    std::rotate(std::next(it).base(), it.base(), m_aEntries.end());
                return &m_aEntries.back();
            }
        }
        return nullptr;
    }

    // Keeps p as the most recently used, the least recently used one making
    // room; false when there was no memory for the room, p then dropped.
    bool Keep(Ptr&& p) noexcept
    {
        // INVARIANT: never more than N entries, with room for N reserved once,
        // so that keeping one allocates only the first time. DO NOT insert
        // any other way.
        if (m_aEntries.capacity() < N) {
            try {
                m_aEntries.reserve(N);
            }
            catch (...) {
                p = Ptr();
                return false;
            }
        }
        if (m_aEntries.size() >= N)
            m_aEntries.erase(m_aEntries.begin());
        m_aEntries.push_back(std::move(p));
        return true;
    }

    // The entry kept or touched last; the cache must not be empty.
    const Ptr& Newest() const noexcept { return m_aEntries.back(); }

    // The entry Keep would drop now, for an engine that must release it on
    // its server first; null while there is room.
    const Ptr* Evicted() const noexcept { return m_aEntries.size() >= N ? &m_aEntries.front() : nullptr; }

    template <typename Matches>
    void RemoveIf(Matches matches) noexcept
    {
        m_aEntries.erase(std::remove_if(m_aEntries.begin(), m_aEntries.end(),
                                        [&matches](const Ptr& p) { return matches(*p); }),
                         m_aEntries.end());
    }

    void Clear() noexcept { m_aEntries.clear(); }

private:
    std::vector<Ptr> m_aEntries;
};

}  // namespace QelDb
