// SPDX-License-Identifier: Apache-2.0
// OdbcDiagnosticsTest.cpp - the ODBC engine's messages without a driver: the
// driver's line breaks, stray separators and leading tags tidied away.
#include <string>

#include <gtest/gtest.h>

#include <QelDbAccess/engines/odbc/OdbcDiagnostics.h>

#include "TestSupport.h"

namespace {


// Feeds TidyDriverMessage fixed texts, with no connection involved. Runs of blanks and line breaks
// shrink to one blank, blanks and semicolons at the end go, and bracketed tags at the start are
// dropped one after another. A message that is nothing but a tag stays whole instead of becoming
// empty; an unclosed bracket, or one further in as in "value [7]", is ordinary text.
TEST(OdbcDiagnosticsTest, DriverMessagesLoseLineBreaksTrailingSeparatorsAndLeadingTags)
{
    struct {
        tstring message;
        tstring tidy;
    } const cases[] = {
        {_T("could not connect\r\n\tIs the server running?\n"), _T("could not connect Is the server running?")},
        {_T("  leading and  double  blanks ;; "), _T("leading and double blanks")},
        {_T(""), _T("")},
        {_T("[ma-3.1.15][10.11.19-MariaDB-0+deb12u1]Table 'reg.PLUGINS' doesn't exist"),
         _T("Table 'reg.PLUGINS' doesn't exist")},
        {_T("[unixODBC][Driver Manager] Data source name not found"), _T("Data source name not found")},
        {_T("[ma-3.1.15]"), _T("[ma-3.1.15]")},
        {_T("[unclosed tag text"), _T("[unclosed tag text")},
        {_T("value [7] out of range"), _T("value [7] out of range")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QelDb::TidyDriverMessage(c.message), c.tidy);
}

}  // namespace
