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
        {"plain", _T("DSN=x;PWD=hunter2"), _T("login hunter2 failed for 'hunter2'"), _T("login *** failed for '***'")},
        {"key in any case", _T("DSN=x;password=hunter2"), _T("pw hunter2"), _T("pw ***")},
        {"braced, as written and as quoted back", _T("DSN=x;PWD={pa;ss}}word}"), _T("pa;ss}word or {pa;ss}}word}"),
         _T("*** or {***}")},
        {"one inside another leaves no trace", _T("PWD=hunter;Password=hunter22"), _T("hunter22 hunter"),
         _T("*** ***")},
        {"driver-specific keys", _T("DSN=x;SSLPassword=kEy-pass;PWD2=second-factor"),
         _T("bad kEy-pass, then second-factor"), _T("bad ***, then ***")},
        {"passed on to the client library", _T("Driver=x;pqopt={password=s3cr3t-pq sslmode=require}"),
         _T("options s3cr3t-pq"), _T("options ***")},
        {"no password", _T("DSN=x;UID=qel"), _T("user qel"), _T("user qel")},
        {"empty password", _T("DSN=x;PWD="), _T("nothing"), _T("nothing")},
        // A short value is no word of the message's: cutting it would maim
        // the text and show which letters the password has. Quoted back as
        // key=value it is masked by its key all the same.
        {"one letter", _T("DSN=x;PWD=a"), _T("a connection to a server at a port failed"),
         _T("a connection to a server at a port failed")},
        {"short word", _T("DSN=x;PWD=user"), _T("no user 'qel'; user=qel;PWD=user;Password = user"),
         _T("no user 'qel'; user=qel;PWD=***;Password = ***")},
        {"part of a longer word", _T("DSN=x;PWD=server"), _T("servers at server2 refuse; server down"),
         _T("servers at server2 refuse; *** down")},
        {"options quoted back", _T("Driver=x;pqopt={password=ab}"),
         _T("bad option pqopt={password=ab}; password=ab host=db password='a b'"),
         _T("bad option pqopt=***; password=*** host=db password=***")},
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
