// SPDX-License-Identifier: Apache-2.0
// KeptFilters.h - the filters of the record sets a state served before, kept
// so that the next record set's filters find their checked names, and the
// storage of those names, again. Internal to QelDbAccess.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include <afx.h>

#include "ColumnName.h"
#include "SqlBuilder.h"

namespace QelDb {

// Callers build a record set per query, mostly of a shape they used before:
// a filter added in the place where the record set before had the same one
// takes that one over, its name checked already; one on a column some
// earlier filter named takes that name's storage. The kept filters stand
// apart from the record set's own (QueryShape::aFilters), so no kept filter
// can ever reach a query.
class KeptFilters {
public:
    // Kept filters in place and spare names each: the library's own queries
    // filter on one column of two, a caller's query has a few filters, and
    // each entry is one short name, so eight serve every shape in use while
    // the kept state stays a few hundred bytes whatever the history, and a
    // name is looked for among eight at most.
    static constexpr std::size_t kKept = 8;

    // The filter kept in place k moves to the end of aActive, which holds k
    // filters, when it is the same filter; false otherwise. aActive has room
    // for it whenever as many filters were used before, so this allocates
    // nothing then.
    bool TakeSame(std::vector<IntFilter>& aActive, LPCTSTR lpszColumn, CompareOp eOperator, FilterJoin eType)
    {
        const std::size_t k = aActive.size();
        if (k >= m_aInPlace.size())
            return false;
        IntFilter& kept = m_aInPlace[k];
        if (kept.eOperator != eOperator || kept.eType != eType || kept.strColumn.IsEmpty() ||
            lpszColumn == nullptr || !SameSpelling(kept.strColumn, lpszColumn))
            return false;
        aActive.push_back(std::move(kept));
        kept.strColumn.Empty();
        return true;
    }

    // The filters kept from place k on will not be taken in place: their
    // names become spares.
    void GiveUpFrom(std::size_t k) noexcept
    {
        for (std::size_t i = k; i < m_aInPlace.size(); ++i)
            KeepName(m_aInPlace[i].strColumn);
        if (k < m_aInPlace.size())
            m_aInPlace.erase(m_aInPlace.begin() + static_cast<std::ptrdiff_t>(k), m_aInPlace.end());
    }

    // A spare name equal to lpszColumn, checked when it was first given,
    // now the caller's; empty when there is none.
    CString TakeName(LPCTSTR lpszColumn) noexcept
    {
        if (lpszColumn != nullptr) {
            for (CString& strSpare : m_astrSpares) {
                if (!strSpare.IsEmpty() && SameSpelling(strSpare, lpszColumn))
                    return std::move(strSpare);
            }
        }
        return CString();
    }

    // A record set is done with aActive: its filters become the ones kept in
    // place, the first kKept of them, and aActive is left empty. What was
    // kept in place before goes to the spares; a list that grew beyond kKept
    // is given back, so that one query of many filters leaves nothing large.
    void SetAside(std::vector<IntFilter>& aActive) noexcept
    {
        GiveUpFrom(0);
        for (std::size_t i = kKept; i < aActive.size(); ++i)
            KeepName(aActive[i].strColumn);
        if (aActive.size() > kKept)
            aActive.erase(aActive.begin() + static_cast<std::ptrdiff_t>(kKept), aActive.end());
        m_aInPlace.swap(aActive);
        if (aActive.capacity() > kKept)
            std::vector<IntFilter>().swap(aActive);
        if (m_aInPlace.capacity() > kKept) {
            try {
                m_aInPlace.shrink_to_fit();
            }
            catch (...) {
                // Kept large until the next time.
            }
        }
    }

    // For the tests: how many names are kept, in place and spare.
    std::size_t KeptNames() const noexcept
    {
        std::size_t n = 0;
        for (const IntFilter& filter : m_aInPlace)
            n += filter.strColumn.IsEmpty() ? 0 : 1;
        for (const CString& strSpare : m_astrSpares)
            n += strSpare.IsEmpty() ? 0 : 1;
        return n;
    }

private:
    // strName's text, when it has any, becomes a spare: in an empty entry, or
    // in place of the one kept longest.
    void KeepName(CString& strName) noexcept
    {
        if (strName.IsEmpty())
            return;
        for (CString& strSpare : m_astrSpares) {
            if (strSpare.IsEmpty()) {
                strSpare = std::move(strName);
                return;
            }
        }
        m_astrSpares[m_nNextEvicted] = std::move(strName);
        m_nNextEvicted = (m_nNextEvicted + 1) % kKept;
    }

    // A record set's filters in their places. INVARIANT: never part of a
    // query; a kept filter becomes active only by moving into the record
    // set's own list (TakeSame). DO NOT hand this list to an engine.
    std::vector<IntFilter> m_aInPlace;
    std::array<CString, kKept> m_astrSpares;
    std::size_t m_nNextEvicted = 0;
};

}  // namespace QelDb
