// SPDX-License-Identifier: Apache-2.0
// SqlBuilderTest.cpp - the identifier check.
#include <QelDbAccess/internal/SqlBuilder.h>

#include "TestSupport.h"

namespace {

TEST(IsPlainIdentifier, AcceptsOnlyLettersDigitsAndUnderscores)
{
    static const TCHAR* const kPlain[] = {_T("PLUGINS"), _T("ARCHIVE_SERVERID"), _T("_x"), _T("a1"), _T("Z9_")};
    static const TCHAR* const kRefused[] = {
        _T(""), _T("1abc"), _T("a b"), _T("PLUGINS; DROP TABLE x"), _T("a-b"), _T("a.b"), _T("\"a\""),
        _T("caf\u00E9"), _T("a\u0660"), _T("x'"), _T("x\n"),
    };
    for (const TCHAR* psz : kPlain)
        EXPECT_TRUE(QelDb::IsPlainIdentifier(psz, -1)) << CString(psz).ToUtf8();
    for (const TCHAR* psz : kRefused)
        EXPECT_FALSE(QelDb::IsPlainIdentifier(psz, -1)) << CString(psz).ToUtf8();
    EXPECT_FALSE(QelDb::IsPlainIdentifier(nullptr, -1));

    const CString strLongest(_T('A'), 128);
    EXPECT_TRUE(QelDb::IsPlainIdentifier(strLongest, strLongest.GetLength()));
    const CString strTooLong(_T('A'), 129);
    EXPECT_FALSE(QelDb::IsPlainIdentifier(strTooLong, strTooLong.GetLength()));
    EXPECT_FALSE(QelDb::IsPlainIdentifier(strTooLong, -1));
    // The length given counts, so a NUL inside cannot hide a tail.
    const CString strWithNul(_T("AB\0; DROP"), 9);
    EXPECT_FALSE(QelDb::IsPlainIdentifier(strWithNul, strWithNul.GetLength()));
}

TEST(RequirePlainIdentifier, NamesWhatWasRefused)
{
    const CDBException e =
        CatchDbException([] { QelDb::RequirePlainIdentifier(_T("a b"), _T("column name")); });
    EXPECT_TRUE(Contains(e.m_strError, "Invalid column name 'a b'"));
    EXPECT_NO_THROW(QelDb::RequirePlainIdentifier(_T("TYPE"), _T("column name")));
}

}  // namespace
