// SPDX-License-Identifier: Apache-2.0
// afxdb.h - the record-set base of the platform's database classes.
#pragma once

#include "afx.h"

// Fetch types of CRecordset::Move, with the values ODBC gives them.
#ifndef SQL_FETCH_NEXT
#define SQL_FETCH_NEXT 1
#endif
#ifndef SQL_FETCH_FIRST
#define SQL_FETCH_FIRST 2
#endif
#ifndef SQL_FETCH_LAST
#define SQL_FETCH_LAST 3
#endif
#ifndef SQL_FETCH_PRIOR
#define SQL_FETCH_PRIOR 4
#endif
#ifndef SQL_FETCH_ABSOLUTE
#define SQL_FETCH_ABSOLUTE 5
#endif
#ifndef SQL_FETCH_RELATIVE
#define SQL_FETCH_RELATIVE 6
#endif

// CRecordset: cursor state shared by every record set. It knows no database;
// derived classes open a cursor and implement Move over it.
class QEL_AFX_API CRecordset : public CObject {
public:
    ~CRecordset() override;

    CRecordset(const CRecordset&) = delete;
    CRecordset& operator=(const CRecordset&) = delete;

    BOOL IsOpen() const noexcept { return m_bOpen; }
    BOOL IsEOF() const noexcept { return m_bEOF; }
    BOOL IsBOF() const noexcept { return m_bBOF; }

    // Moves the cursor. The base class has no cursor: it raises CDBException.
    virtual void Move(long nRows, WORD wFetchType = SQL_FETCH_RELATIVE);
    void MoveNext() { Move(1, SQL_FETCH_NEXT); }

    // Releases the cursor; the base class only resets its state.
    virtual void Close();

protected:
    CRecordset() noexcept = default;

    // For derived classes: record where the cursor stands.
    void SetCursorState(BOOL bOpen, BOOL bBOF, BOOL bEOF) noexcept
    {
        m_bOpen = bOpen;
        m_bBOF = bBOF;
        m_bEOF = bEOF;
    }

private:
    BOOL m_bOpen = FALSE;
    // Closed and never-opened record sets stand at end of data, so a loop over
    // one runs no rows.
    BOOL m_bBOF = TRUE;
    BOOL m_bEOF = TRUE;
};
