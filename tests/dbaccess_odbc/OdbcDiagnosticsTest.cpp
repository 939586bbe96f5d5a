// SPDX-License-Identifier: Apache-2.0
// OdbcDiagnosticsTest.cpp - the ODBC engine's messages without a driver: the
// driver's line breaks and stray separators tidied away.
#include <string>

#include <gtest/gtest.h>

#include <QelDbAccess/engines/odbc/OdbcDiagnostics.h>

#include "TestSupport.h"

namespace {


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
