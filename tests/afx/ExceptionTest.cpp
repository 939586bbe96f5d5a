// SPDX-License-Identifier: Apache-2.0
#include <afxdb.h>

#include <gtest/gtest.h>

namespace {

// Checks what the database exceptions carry and how their text is handed out, and that a recordset
// without a cursor reports its state and throws when moved.
TEST(CDBException, CarriesMessageStateAndNativeCode)
{
    try {
        AfxThrowDBException(_T("Cannot open table 'PLUGINS': no such table \u00E9"), _T("42S02"), 1);
        FAIL() << "no exception";
    } catch (const CException& e) {
        // Caught as the base class; the cast to a reference throws if the object is of another
        // type, which fails the test.
        const auto& db = dynamic_cast<const CDBException&>(e);
        EXPECT_EQ(db.m_strError, _T("Cannot open table 'PLUGINS': no such table \u00E9"));
        EXPECT_EQ(db.m_strSqlState, _T("42S02"));
        EXPECT_EQ(db.m_nNativeError, 1);
        EXPECT_STREQ(e.what(), "Cannot open table 'PLUGINS': no such table \xC3\xA9");
    }
}

TEST(CException, GetErrorMessageTruncatesAndTerminates)
{
    const CDBException e(_T("abcdef"));
    // Filled with ones, so the terminator after "abc" must come from the call.
    TCHAR buffer[4] = {1, 1, 1, 1};
    EXPECT_TRUE(e.GetErrorMessage(buffer, 4));
    EXPECT_EQ(CString(buffer), _T("abc"));
    // With size 0 not even the terminator fits.
    EXPECT_FALSE(e.GetErrorMessage(buffer, 0));
}

class CursorlessRecordset : public CRecordset {};

TEST(CRecordset, WithoutCursorStandsAtEndAndRefusesToMove)
{
    CursorlessRecordset rs;
    EXPECT_TRUE(rs.IsEOF());
    EXPECT_FALSE(rs.IsOpen());
    EXPECT_THROW(rs.MoveNext(), CDBException);
}

}  // namespace
