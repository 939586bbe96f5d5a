// SPDX-License-Identifier: Apache-2.0
// What.h - what a PostgreSQL statement was doing, for the message of its
// failure.
#pragma once

#include <afx.h>

#include "../../internal/SqlBuilder.h"

namespace QelDb {
namespace Pg {

// What a statement was doing, for the message of its failure: put together
// only when one is raised, so that a query that goes well builds no text.
class What {
public:
    What(LPCTSTR lpszDoing, const CString& strDescription, const CString* pstrSql = nullptr) noexcept
        : m_lpszDoing(lpszDoing), m_strDescription(strDescription), m_pstrSql(pstrSql)
    {
    }
    // The query of a record set, whose text is formed only for the message.
    What(LPCTSTR lpszDoing, const CString& strDescription, const QueryShape* pShape) noexcept
        : m_lpszDoing(lpszDoing), m_strDescription(strDescription), m_pShape(pShape)
    {
    }

    // "Cannot run query 'SELECT ...' on PostgreSQL database '...'"
    CString Text() const
    {
        CString strText(m_lpszDoing);
        if (m_pstrSql != nullptr)
            strText += _T(" '") + *m_pstrSql + _T("'");
        else if (m_pShape != nullptr)
            strText += _T(" '") + m_pShape->Sql() + _T("'");
        return strText + _T(" on ") + m_strDescription;
    }

private:
    LPCTSTR m_lpszDoing;
    const CString& m_strDescription;
    const CString* m_pstrSql = nullptr;
    const QueryShape* m_pShape = nullptr;
};

}  // namespace Pg
}  // namespace QelDb
