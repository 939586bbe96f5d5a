// SPDX-License-Identifier: Apache-2.0
// SqlBuilderTest.cpp - the identifier check.
#include <QelDbAccess/internal/SqlBuilder.h>

#include "TestSupport.h"

namespace {

// Pins which names pass as plain SQL identifiers: a letter or underscore first, then letters,
// digits and underscores, 1 to 128 characters in all. IsPlainIdentifier answers with a bool,
// RequirePlainIdentifier throws a CDBException that quotes the refused name.
TEST(IsPlainIdentifier, AcceptsOnlyLettersDigitsAndUnderscores)
{
    static const TCHAR* const kPlain[] = {_T("PLUGINS"), _T("ARCHIVE_SERVERID"), _T("_x"), _T("a1"), _T("Z9_")};
    static const TCHAR* const kRefused[] = {
        _T(""), _T("1abc"), _T("a b"), _T("PLUGINS; DROP TABLE x"), _T("a-b"), _T("a.b"), _T("\"a\""),
        _T("caf\u00E9"), _T("a\u0660"), _T("x'"), _T("x\n"),
    };
    for (const TCHAR* psz : kPlain)
        EXPECT_TRUE(QelDb::IsPlainIdentifier(psz)) << CString(psz).ToUtf8();
    for (const TCHAR* psz : kRefused)
        EXPECT_FALSE(QelDb::IsPlainIdentifier(psz)) << CString(psz).ToUtf8();
    EXPECT_FALSE(QelDb::IsPlainIdentifier(nullptr));

    // Plain letters throughout, so the length alone decides: 128 passes, 129 does not.
    const CString strLongest(_T('A'), 128);
    EXPECT_TRUE(QelDb::IsPlainIdentifier(strLongest));
    const CString strTooLong(_T('A'), 129);
    EXPECT_FALSE(QelDb::IsPlainIdentifier(strTooLong));
}

TEST(RequirePlainIdentifier, NamesWhatWasRefused)
{
    const CDBException e =
        CatchDbException([] { QelDb::RequirePlainIdentifier(_T("a b"), _T("column name")); });
    EXPECT_TRUE(Contains(e.m_strError, "Invalid column name 'a b'"));
    EXPECT_NO_THROW(QelDb::RequirePlainIdentifier(_T("TYPE"), _T("column name")));
}

}  // namespace
