// SPDX-License-Identifier: Apache-2.0
// OdbcDiagnostics.h - what the ODBC engine says when a call fails: the
// driver's diagnostic records as one message, with the connection string's
// secrets kept out (Secrets), since some drivers quote the connection string
// back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <afx.h>

#include "../../internal/ConnectString.h"
#include "OdbcApi.h"

namespace QelDb {

struct Diagnostics {
    CString strSqlState;   // of the first record
    long nNativeError = 0;
    CString strText;       // every record, "[SQLSTATE] text; [SQLSTATE] text"
};

// One driver message as it goes into ours: drivers end their messages with
// line breaks and stray separators, break lines within them, and put tags
// of their names and versions first.
tstring TidyDriverMessage(tstring_view message);

// The diagnostic records of a handle after a call that returned nRet.
Diagnostics ReadDiagnostics(SQLSMALLINT nHandleType, SQLHANDLE hHandle, SQLRETURN nRet);

// Raises CDBException with strWhat and the handle's diagnostics, scrubbed;
// with lpszState, that SQLSTATE instead of the driver's first one (whose
// states stay in the text).
[[noreturn]] void ThrowOdbc(const CString& strWhat, SQLSMALLINT nHandleType, SQLHANDLE hHandle, SQLRETURN nRet,
                            const Secrets& secrets, LPCTSTR lpszState = nullptr);

}  // namespace QelDb
