// SPDX-License-Identifier: Apache-2.0
// OdbcApi.h - the driver manager's C API, for the ODBC engine's own files
// only: never included by a header of the library.
#pragma once

#include <afx.h>

// The driver manager's headers declare Windows base types of their own, and
// spell WCHAR, TCHAR and their pointers differently from afx.h: theirs are kept
// under other names. SQLWCHAR stays what the driver manager says it is.
#ifndef _WIN32
#define WCHAR QelOdbcWCHAR
#define TCHAR QelOdbcTCHAR
#define LPWSTR QelOdbcLPWSTR
#define LPCWSTR QelOdbcLPCWSTR
#define LPTSTR QelOdbcLPTSTR
#include <sql.h>
#include <sqlext.h>
#undef WCHAR
#undef TCHAR
#undef LPWSTR
#undef LPCWSTR
#undef LPTSTR
#undef BOOL   // a macro for int there; afx.h's typedef is the same type
#else
#include <windows.h>
#include <sql.h>
#include <sqlext.h>
#endif

static_assert(sizeof(SQLWCHAR) == sizeof(TCHAR), "the driver manager speaks UTF-16");
