// SPDX-License-Identifier: Apache-2.0
// Pool.cpp - the sessions of one CQelDatabase: the first one opened with the
// pool, the others when statements find the ones there busy.
#include "Pool.h"

namespace QelDb {
namespace Pg {

Pool::Pool(std::shared_ptr<const Settings> pSettings, CString strDescription)
    : m_pSettings(std::move(pSettings)), m_strDescription(std::move(strDescription))
{
    auto pFirst = std::make_shared<Session>(m_pSettings, m_strDescription);
    {
        Lock<SessionMutex> lock(pFirst->Mutex());
        pFirst->Connect();
    }
    m_aEntries[0].pSession = std::move(pFirst);
    m_nSessions = 1;
}

Pool::Entry& Pool::ClaimOther()
{
    Lock<Mutex> lock(m_mutex);
    for (std::size_t i = 0; i < m_nSessions; ++i) {
        if (TryClaim(m_aEntries[i]))
            return m_aEntries[i];
    }
    if (m_nSessions + m_nOpening >= kMaxSessions)
        return ShareFirst();
    ++m_nOpening;
    lock.Unlock();
    std::shared_ptr<Session> pSession;
    try {
        pSession = std::make_shared<Session>(m_pSettings, m_strDescription);
        Lock<SessionMutex> sessionLock(pSession->Mutex());
        pSession->Connect();
    }
    catch (...) {
        // No further session now (the server's limit, say): share the first.
        pSession.reset();
    }
    lock.Relock();
    --m_nOpening;
    if (!pSession)
        return ShareFirst();
    Entry& entry = m_aEntries[m_nSessions++];
    entry.pSession = std::move(pSession);
    entry.nClaims.store(1, std::memory_order_relaxed);
    return entry;
}

void GiveBack(Stream& stream) noexcept
{
    if (stream.pClaim != nullptr)
        stream.pClaim->Give();
}

}  // namespace Pg
}  // namespace QelDb
