// SPDX-License-Identifier: Apache-2.0
// ColumnNameTest.cpp - how a caller's name finds a result column: ASCII
// letters in any case, every other unit exactly, and what a matcher learns
// never making another name match.
#include <string>

#include <QelDbAccess/internal/ColumnName.h>

#include "TestSupport.h"

namespace {

struct NameCase {
    const char* pszWhat;
    tstring engine;           // as the engine names the column
    const TCHAR* pszCaller;   // as the caller asks for it
    bool bExactly;            // IsExactly
    bool bMatches;            // MatchAndLearn
};

const NameCase kNameCases[] = {
    {"Exact", _T("PluginName"), _T("PluginName"), true, true},
    {"OtherCaseThroughout", _T("PluginName"), _T("PLUGINNAME"), false, true},
    {"LowerCaseOfEngine", _T("PLUGINNAME"), _T("pluginname"), false, true},
    {"Prefix", _T("PluginName"), _T("Plugin"), false, false},
    {"PrefixInOtherCase", _T("PluginName"), _T("PLUGIN"), false, false},
    {"Empty", _T("PluginName"), _T(""), false, false},
    {"Longer", _T("PluginName"), _T("PluginNameX"), false, false},
    {"LongerInOtherCase", _T("PluginName"), _T("PLUGINNAMEX"), false, false},
    {"LongerByABlank", _T("PluginName"), _T("PluginName "), false, false},
    {"OneUnitOff", _T("PluginName"), _T("PluginNamf"), false, false},
    {"DigitsAndUnderscore", _T("A_1"), _T("a_1"), false, true},
    // Neighbours of the letters in ASCII differ by the same bit, but are no letters.
    {"AtIsNoBacktick", _T("a@"), _T("a`"), false, false},
    {"BracketIsNoBrace", _T("a["), _T("a{"), false, false},
    {"CaretIsNoTilde", _T("a^"), _T("a~"), false, false},
    // Only ASCII letters fold.
    {"AccentedLetterDoesNotFold", _T("caf\u00E9"), _T("CAF\u00C9"), false, false},
    {"AsciiPartOfAccentedFolds", _T("caf\u00E9"), _T("CAF\u00E9"), false, true},
    {"DotlessIIsNoI", _T("\u0131d"), _T("Id"), false, false},
    {"KelvinSignIsNoK", _T("k"), _T("\u212A"), false, false},
    {"FullwidthIsNoAscii", _T("a"), _T("\uFF21"), false, false},
    {"SharpSIsNoDoubleS", _T("stra\u00DFe"), _T("STRASSE"), false, false},
    // A name holding a NUL: the caller's name ends at its own first NUL, so
    // nothing reads past it and nothing matches.
    {"NulInEngineNameCallerStopsThere", tstring(_T("a\0b"), 3), _T("a"), false, false},
    {"NulInEngineNameCallerInOtherCase", tstring(_T("a\0b"), 3), _T("A"), false, false},
    {"NulInEngineNameCallerGoesOn", tstring(_T("a\0b"), 3), _T("ab"), false, false},
    {"NulFirstInEngineName", tstring(_T("\0a"), 2), _T(""), false, false},
};

std::string Text(const tstring& s)
{
    return CString(s.c_str(), static_cast<int>(s.size())).ToUtf8();
}

QelDb::ColumnName Named(const tstring& engine)
{
    QelDb::ColumnName name;
    name.Assign(CString(engine.c_str(), static_cast<int>(engine.size())));
    return name;
}

TEST(ColumnName, FindsTheColumnByAsciiLettersInAnyCaseAndEveryOtherUnitExactly)
{
    for (const NameCase& c : kNameCases) {
        SCOPED_TRACE(c.pszWhat);
        QelDb::ColumnName name = Named(c.engine);
        EXPECT_EQ(name.IsExactly(c.pszCaller), c.bExactly);
        EXPECT_EQ(name.MatchAndLearn(c.pszCaller), c.bMatches);
        // Asked again, with whatever the first match learnt.
        EXPECT_EQ(name.MatchAndLearn(c.pszCaller), c.bMatches);
        EXPECT_EQ(name.IsExactly(c.pszCaller), c.bExactly);
    }
}

// A spelling learnt in other case: every name of the table still gets the
// same answer, and the engine's own spelling stays the exact one.
TEST(ColumnName, WhatIsLearntMakesNoOtherNameMatch)
{
    for (const NameCase& c : kNameCases) {
        SCOPED_TRACE(c.pszWhat);
        QelDb::ColumnName name = Named(c.engine);
        tstring other = c.engine;
        for (TCHAR& ch : other)
            ch = (ch >= 'a' && ch <= 'z') ? static_cast<TCHAR>(ch - 'a' + 'A') : AfxFoldAscii(ch);
        const bool bOtherMatches = c.engine.find(_T('\0')) == tstring::npos;
        EXPECT_EQ(name.MatchAndLearn(other.c_str()), bOtherMatches) << Text(other);
        EXPECT_EQ(name.MatchAndLearn(c.pszCaller), c.bMatches);
        EXPECT_EQ(name.IsExactly(c.pszCaller), c.bExactly);
        if (bOtherMatches) {
            EXPECT_TRUE(name.IsExactly(c.engine.c_str()));
            EXPECT_TRUE(name.MatchAndLearn(c.engine.c_str()));
        }
    }
}

// Each position of a name in the other case, alone, and each position cut
// or lengthened there: found, never found, never exactly.
TEST(ColumnName, OtherCaseAtEachPositionMatchesCutOrLongerNever)
{
    const tstring engine = _T("Archive_ServerId9");
    for (std::size_t i = 0; i < engine.size(); ++i) {
        SCOPED_TRACE(i);
        QelDb::ColumnName name = Named(engine);
        tstring other = engine;
        const TCHAR ch = other[i];
        const bool bLetter = AfxFoldAscii(ch) != ch || (ch >= 'a' && ch <= 'z');
        other[i] = (ch >= 'a' && ch <= 'z') ? static_cast<TCHAR>(ch - 'a' + 'A') : AfxFoldAscii(ch);
        EXPECT_EQ(name.IsExactly(other.c_str()), !bLetter);
        EXPECT_TRUE(name.MatchAndLearn(other.c_str()));
        EXPECT_TRUE(name.MatchAndLearn(engine.c_str()));
        EXPECT_FALSE(name.MatchAndLearn(engine.substr(0, i).c_str()));
        EXPECT_FALSE(name.MatchAndLearn(other.substr(0, i).c_str()));
        EXPECT_FALSE(name.MatchAndLearn((other + _T("x")).c_str()));
        EXPECT_FALSE(name.MatchAndLearn((engine.substr(0, i) + _T("#") + engine.substr(i + 1)).c_str()));
    }
}

TEST(SameSpelling, ComparesUnitForUnitUpToTheCallersTerminator)
{
    const CString strName(_T("PLUGINS"));
    EXPECT_TRUE(QelDb::SameSpelling(strName, _T("PLUGINS")));
    EXPECT_FALSE(QelDb::SameSpelling(strName, _T("plugins")));
    EXPECT_FALSE(QelDb::SameSpelling(strName, _T("PLUGIN")));
    EXPECT_FALSE(QelDb::SameSpelling(strName, _T("PLUGINS_")));
    EXPECT_FALSE(QelDb::SameSpelling(strName, _T("")));
}

}  // namespace
