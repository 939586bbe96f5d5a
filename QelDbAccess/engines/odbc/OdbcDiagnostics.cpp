// SPDX-License-Identifier: Apache-2.0
// OdbcDiagnostics.cpp - the ODBC engine's error messages and their scrubbing.
#include "OdbcDiagnostics.h"

#include "../../internal/ValueRules.h"

#include <algorithm>
#include <string>
#include <utility>

namespace QelDb {

namespace {

// The tags drivers and the driver manager put before their words
// ("[ma-3.1.15][10.11.19-MariaDB]Table ...", "[unixODBC][Driver Manager]...")
// name software and versions, not what went wrong: they go, unless nothing
// else is left.
tstring_view WithoutLeadingTags(tstring_view message)
{
    tstring_view rest = message;
    // Each pass takes off one closed tag, so "[a][b] Table" leaves " Table"; a bracket that never
    // closes ends the loop and stays in the text.
    while (!rest.empty() && rest.front() == u'[') {
        const std::size_t end = rest.find(u']');
        if (end == tstring_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    std::size_t blank = 0;
    while (blank < rest.size() && (rest[blank] == u' ' || rest[blank] == u'\t'))
        ++blank;
    rest.remove_prefix(blank);
    return rest.empty() ? message : rest;
}

}  // namespace

tstring TidyDriverMessage(tstring_view message)
{
    tstring text;
    for (const TCHAR ch : WithoutLeadingTags(message)) {
        const bool bBlank = ch == u' ' || ch == u'\n' || ch == u'\r' || ch == u'\t';
        // A run of blanks becomes one space and leading ones vanish: "a\r\n b" gives "a b".
        if (!bBlank)
            text += ch;
        else if (!text.empty() && text.back() != u' ')
            text += u' ';
    }
    // Spaces and semicolons go in any mix, since ReadDiagnostics puts its own "; " between
    // records.
    while (!text.empty() && (text.back() == u' ' || text.back() == u';'))
        text.pop_back();
    return text;
}

Diagnostics ReadDiagnostics(SQLSMALLINT nHandleType, SQLHANDLE hHandle, SQLRETURN nRet)
{
    Diagnostics diag;
    std::vector<SQLWCHAR> message(512);
    // Records count from 1, and the first call that does not succeed ends the list; the cap bounds
    // the loop whatever the driver answers.
    for (SQLSMALLINT nRecord = 1; nRecord <= 32; ++nRecord) {
        SQLWCHAR state[6] = {};
        SQLINTEGER nNative = 0;
        SQLSMALLINT nLength = 0;
        SQLRETURN rc = SQLGetDiagRecW(nHandleType, hHandle, nRecord, state, &nNative, message.data(),
                                      static_cast<SQLSMALLINT>(message.size()), &nLength);
        // The length leaves out the terminator, so a text of 512 units in a buffer of 512 is
        // already cut short. Reading a record does not consume it, so the same number is asked for
        // again with room for all of it.
        if (rc == SQL_SUCCESS_WITH_INFO && static_cast<std::size_t>(nLength) >= message.size()) {
            message.resize(static_cast<std::size_t>(nLength) + 1);
            rc = SQLGetDiagRecW(nHandleType, hHandle, nRecord, state, &nNative, message.data(),
                                static_cast<SQLSMALLINT>(message.size()), &nLength);
        }
        if (!SQL_SUCCEEDED(rc))
            break;
        // Keeps the view inside the buffer, whatever length the driver reports: a negative one
        // counts as 0.
        const std::size_t nUsed = std::min(static_cast<std::size_t>(std::max<SQLSMALLINT>(nLength, 0)), message.size() - 1);
        const CString strState(reinterpret_cast<LPCTSTR>(state), 5);
        const tstring text =
            TidyDriverMessage(tstring_view(reinterpret_cast<const TCHAR*>(message.data()), nUsed));

        if (nRecord == 1) {
            diag.strSqlState = strState;
            diag.nNativeError = static_cast<long>(nNative);
        } else {
            diag.strText += _T("; ");
        }
        diag.strText += _T("[") + strState + _T("] ");
        diag.strText += CString(reinterpret_cast<LPCTSTR>(text.data()), static_cast<int>(text.size()));
    }
    // Reached when not even the first record could be read, as with an invalid handle; the state
    // then stays empty and the native error 0.
    if (diag.strText.IsEmpty())
        diag.strText = _T("the driver gave no diagnostics (return code ") + Decimal(nRet) + _T(")");
    return diag;
}

[[noreturn]] void ThrowOdbc(const CString& strWhat, SQLSMALLINT nHandleType, SQLHANDLE hHandle, SQLRETURN nRet,
                            const Secrets& secrets, LPCTSTR lpszState)
{
    // Must come before any other call on this handle, which would discard its records.
    const Diagnostics diag = ReadDiagnostics(nHandleType, hHandle, nRet);
    // Only the driver's text is scrubbed; strWhat goes out as given, so callers keep secrets out
    // of it.
    AfxThrowDBException(strWhat + _T(": ") + secrets.Scrub(diag.strText),
                        lpszState != nullptr ? CString(lpszState) : diag.strSqlState, diag.nNativeError);
}

}  // namespace QelDb
