// OdbcDiagnosticsTest.cpp - the ODBC engine's messages without a driver: the
// secrets of the connection string cut out of driver text, and the driver's
// line breaks and stray separators tidied away.
#include <string>

#include <gtest/gtest.h>

#include <QelDbAccess/engines/OdbcDiagnostics.h>

#include "TestSupport.h"

namespace {

using QelDb::ConnectString;
using QelDb::Secrets;

TEST(OdbcSecretsTest, CutsEveryPasswordOutOfDriverText)
{
    struct {
        const char* name;
        LPCTSTR connect;
        LPCTSTR text;
        LPCTSTR scrubbed;
    } const cases[] = {
        {"plain", _T("DSN=x;PWD=hunter2"), _T("login hunter2 failed for hunter2"), _T("login *** failed for ***")},
        {"key in any case", _T("DSN=x;password=hunter2"), _T("pw hunter2"), _T("pw ***")},
        {"braced, as written and as quoted back", _T("DSN=x;PWD={a;b}}c}"), _T("a;b}c or {a;b}}c}"),
         _T("*** or {***}")},
        {"one inside another leaves no trace", _T("PWD=abc;Password=abcdef"), _T("abcdef abc"), _T("*** ***")},
        {"no password", _T("DSN=x;UID=qel"), _T("user qel"), _T("user qel")},
        {"empty password", _T("DSN=x;PWD="), _T("nothing"), _T("nothing")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Secrets secrets{ConnectString(CString(c.connect))};
        EXPECT_EQ(secrets.Scrub(c.text), CString(c.scrubbed));
    }
}

TEST(OdbcDiagnosticsTest, DriverMessagesLoseLineBreaksAndTrailingSeparators)
{
    struct {
        tstring message;
        tstring tidy;
    } const cases[] = {
        {_T("could not connect\r\n\tIs the server running?\n"), _T("could not connect Is the server running?")},
        {_T("  leading and  double  blanks ;; "), _T("leading and double blanks")},
        {_T(""), _T("")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QelDb::TidyDriverMessage(c.message), c.tidy);
}

}  // namespace
