// SPDX-License-Identifier: Apache-2.0
// DynamicRecordset.h - a record set that binds its table's columns at run time
// and reads them by name.
#pragma once

#include "MultiFilterRecordset.h"

class QEL_DBACCESS_API CDynamicRecordset : public CMultiFilterRecordset {
public:
    CDynamicRecordset(LPCTSTR lpszTable, CQelDatabase* pDatabase);
    ~CDynamicRecordset() override;

    // Binds columns for the next open: null or empty binds every column of the
    // table; otherwise a comma-separated list of plain SQL identifiers.
    virtual BOOL AddAllColumnsToSet(LPCTSTR lpszColumns);

    // The value of a column of the current row, found by name without regard
    // to ASCII case (only ASCII letters fold). The reference stays valid until
    // the next move or close. For one open, each column's reads hand out the
    // same string, into which every later row's value of the column is
    // written: a caller may exchange that string's contents with a string of
    // its own (swap) to keep the text, and the next value is then written
    // into the storage it gave.
    //  - SQL NULL reads as 0 and as an empty string.
    //  - An integer outside the 32-bit range, or a value that is not an
    //    integer (text such as '7x', a fraction, a blob), raises CDBException
    //    naming the column: nothing is truncated silently.
    //  - Text arrives as exact UTF-16.
    // An unknown column, or no current row, raises CDBException.
    // lpszReserved is not used; pass null.
    int& GetColDataInt(LPCTSTR lpszColumn, LPCTSTR lpszReserved = nullptr);
    CString& GetColDataString(LPCTSTR lpszColumn, LPCTSTR lpszReserved = nullptr);
};
