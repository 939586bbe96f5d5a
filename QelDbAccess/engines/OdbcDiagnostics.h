// OdbcDiagnostics.h - what the ODBC engine says when a call fails: the
// driver's diagnostic records as one message, with the connection string's
// secrets cut out, since some drivers quote the connection string back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <afx.h>

#include "../internal/ConnectString.h"
#include "OdbcApi.h"

namespace QelDb {

// The secret values of a connection string, to be kept out of any diagnostic
// text.
class Secrets {
public:
    explicit Secrets(const ConnectString& connect);

    // strText with the value of every secret key=value masked, and every
    // secret of six units or more, as written or as it stood between braces,
    // replaced by "***" where it stands apart from the words around it.
    // Shorter values are cut nowhere else: in free text they are far likelier
    // the driver's own words than an echo, and cutting them would show them.
    CString Scrub(const CString& strText) const;

private:
    std::vector<tstring> m_asecrets;   // the longest first
};

struct Diagnostics {
    CString strSqlState;   // of the first record
    long nNativeError = 0;
    CString strText;       // every record, "[SQLSTATE] text; [SQLSTATE] text"
};

// One driver message as it goes into ours: drivers end their messages with
// line breaks and stray separators, and break lines within them.
tstring TidyDriverMessage(tstring_view message);

// The diagnostic records of a handle after a call that returned nRet.
Diagnostics ReadDiagnostics(SQLSMALLINT nHandleType, SQLHANDLE hHandle, SQLRETURN nRet);

// Raises CDBException with strWhat and the handle's diagnostics, scrubbed.
[[noreturn]] void ThrowOdbc(const CString& strWhat, SQLSMALLINT nHandleType, SQLHANDLE hHandle, SQLRETURN nRet,
                            const Secrets& secrets);

}  // namespace QelDb
