// SPDX-License-Identifier: Apache-2.0
// ColumnName.h - the one matcher of names: a caller's column name against a
// result column's, and a caller's table or filter name against a checked one.
// Internal to QelDbAccess.
#pragma once

#include <cassert>

#include <afx.h>

namespace QelDb {

// How many leading units of strName lpszColumn has, four a step while they
// last, as names are short and compared on every read.
inline int SameUnits(const CString& strName, LPCTSTR lpszColumn) noexcept
{
    // INVARIANT: strName holds no NUL. Then a unit of lpszColumn equal to one
    // of strName is no terminator, so each unit of lpszColumn is read only
    // after the one before matched, never past its end. DO NOT call this for
    // a name that may hold one (ColumnName watches for that itself).
    assert(strName.View().find(_T('\0')) == tstring_view::npos);
    LPCTSTR lpszName = strName.GetString();
    const int nLength = strName.GetLength();
    int i = 0;
    for (; i + 4 <= nLength; i += 4) {
        if (lpszColumn[i] != lpszName[i])
            return i;
        if (lpszColumn[i + 1] != lpszName[i + 1])
            return i + 1;
        if (lpszColumn[i + 2] != lpszName[i + 2])
            return i + 2;
        if (lpszColumn[i + 3] != lpszName[i + 3])
            return i + 3;
    }
    while (i < nLength && lpszColumn[i] == lpszName[i])
        ++i;
    return i;
}

// lpszName is strName unit for unit. For names checked as plain identifiers,
// which hold no NUL: table and filter names.
inline bool SameSpelling(const CString& strName, LPCTSTR lpszName) noexcept
{
    const int nLength = strName.GetLength();
    return SameUnits(strName, lpszName) == nLength && lpszName[nLength] == 0;
}

// A result column's name as its engine gave it, and how callers find it:
// ASCII letters without regard to case, any other unit exactly (no other
// letters fold), never reading past the caller's terminator. Two entry
// points: IsExactly only compares, MatchAndLearn compares and learns.
class ColumnName {
public:
    const CString& Text() const noexcept { return m_strName; }

    // The engine's name of the column at an open; what was learnt of the
    // previous name goes.
    void Assign(const CString& strName)
    {
        m_strName = strName;
        m_bHasNul = strName.View().find(_T('\0')) != tstring_view::npos;
        m_strSpelling.Empty();
    }

    // Only compares: lpszColumn is the engine's name unit for unit. Changes
    // nothing; the test of the paths that take a value without a call.
    bool IsExactly(LPCTSTR lpszColumn) const noexcept
    {
        // A caller's name ends at its first NUL, so never equals one holding a NUL.
        return !m_bHasNul && SameSpelling(m_strName, lpszColumn);
    }

    // Compares without regard to ASCII case, and keeps the caller's spelling
    // when it matched in another case, so that a caller that spells a name
    // otherwise, as it does on every row, is compared unit for unit on the
    // rows after. The spelling learnt is compared first, then the engine's
    // units, then the rest folded, out of line.
    bool MatchAndLearn(LPCTSTR lpszColumn) noexcept
    {
        if (m_bHasNul)
            return MatchesFolded(lpszColumn, 0);
        const int nSpelling = m_strSpelling.GetLength();
        if (nSpelling != 0 && SameSpelling(m_strSpelling, lpszColumn))
            return true;
        const int nLength = m_strName.GetLength();
        const int i = SameUnits(m_strName, lpszColumn);
        if (i == nLength)
            return lpszColumn[i] == 0;
        return FoldAndLearn(lpszColumn, i);
    }

private:
    // From unit i on, where the names first differ, ASCII case aside.
    [[gnu::noinline]] bool MatchesFolded(LPCTSTR lpszColumn, int i) const noexcept
    {
        LPCTSTR lpszName = m_strName.GetString();
        const int nLength = m_strName.GetLength();
        for (; i < nLength; ++i) {
            const TCHAR ch = lpszColumn[i];
            if (ch == 0)
                return false;   // the caller's name is shorter, or stops at the engine's NUL
            if (ch != lpszName[i] && AfxFoldAscii(ch) != AfxFoldAscii(lpszName[i]))
                return false;
        }
        return lpszColumn[nLength] == 0;
    }

    [[gnu::noinline]] bool FoldAndLearn(LPCTSTR lpszColumn, int i) noexcept
    {
        if (!MatchesFolded(lpszColumn, i))
            return false;
        try {
            m_strSpelling = lpszColumn;
        }
        catch (...) {
            // Not kept: the next row folds again.
        }
        return true;
    }

    CString m_strName;
    // So that no comparison unit for unit is made with it (see SameUnits).
    bool m_bHasNul = false;
    // The caller's spelling when it differs from the engine's in case only
    // (lower-case names of a server, upper-case ones of the caller); same
    // length as m_strName, compared unit for unit with no folding.
    CString m_strSpelling;
};

}  // namespace QelDb
