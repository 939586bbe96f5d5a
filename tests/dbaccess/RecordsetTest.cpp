// SPDX-License-Identifier: Apache-2.0
// RecordsetTest.cpp - what CDynamicRecordset decides itself, whatever engine
// answers: names refused before they reach SQL, handles that cannot serve, and
// forward-only moves, over a registry on the built-in SQLite engine. What the
// engines deliver is pinned by the engine suite (tests/conformance).
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <QelDbAccess/DynamicRecordset.h>

#include "EngineDatabase.h"

namespace {

using Op = CMultiFilterRecordset::ParamCompOperator;
using Type = CMultiFilterRecordset::FilterType;
constexpr Type kAnd = CMultiFilterRecordset::filterAnd;

// GoogleTest builds a new fixture for every test, so each one starts with its own registry of
// these five rows. The tests lean on their values: IDs run from 1 to 5 without a gap, IDs 1 and 3
// share TYPE 10, and ID 5 has a negative TYPE.
class PluginsTable : public ::testing::Test {
protected:
    EngineDatabase m_registry{BuiltInEngine(),
                              {{1, _T("alpha"), 10, _T("{A}")},
                               {2, _T("beta"), 20, _T("{B}")},
                               {3, _T("gamma"), 10, _T("{C}")},
                               {4, _T("delta"), 30, _T("{D}")},
                               {5, _T("epsilon"), -5, _T("{E}")}}};
    CQelDatabase& Db() { return m_registry.Db(); }
};

// The recordset is never opened here, so the refusal has to come from AddFilterInt itself and not
// from the engine running a statement.
TEST_F(PluginsTable, UnknownOperatorIsRefused)
{
    CDynamicRecordset rs(_T("PLUGINS"), &Db());
    EXPECT_THROW(rs.AddFilterInt(_T("ID"), 1, static_cast<Op>(6), kAnd), CDBException);
    EXPECT_THROW(rs.AddFilterInt(_T("ID"), 1, static_cast<Op>(7), kAnd), CDBException);
}

// Names go into SQL text, so anything but a plain identifier is refused
// wherever a name enters, and nothing reaches the database.
TEST_F(PluginsTable, NamesThatAreNoPlainIdentifierAreRefused)
{
    static const TCHAR* const kNames[] = {
        _T("PLUGINS; DROP TABLE PLUGINS"),
        _T("1abc"),
        _T("a b"),
        _T(""),
        _T("PLUGINS--"),
        _T("\"PLUGINS\""),
        _T("[PLUGINS]"),
        _T("main.PLUGINS"),
        _T("ID=1 OR 1"),
        _T("caf\u00E9"),
        _T("A\tB"),
    };
    for (const TCHAR* pszName : kNames) {
        SCOPED_TRACE(CString(pszName).ToUtf8());
        // The constructor already checks the table name, so no recordset exists to open under a
        // bad one.
        const CDBException e = CatchDbException([&] { CDynamicRecordset rs(pszName, &Db()); });
        EXPECT_TRUE(Contains(e.m_strError, "table name"));

        // A valid table name here leaves the filter or column name as the only reason for the
        // throws below.
        CDynamicRecordset rs(_T("PLUGINS"), &Db());
        EXPECT_THROW(rs.AddFilterInt(pszName, 1, CMultiFilterRecordset::opEqual, kAnd), CDBException);
        if (*pszName != 0) {   // an empty list binds every column
            EXPECT_THROW(rs.AddAllColumnsToSet(pszName), CDBException);
        }
        // A good name in front shows that the check goes past the first entry of the list. With
        // the empty name the list is "ID, ", which is refused although a wholly empty list is not.
        EXPECT_THROW(rs.AddAllColumnsToSet((CString(_T("ID, ")) + pszName).GetString()), CDBException);
    }
    EXPECT_THROW(CDynamicRecordset(nullptr, &Db()), CDBException);
    // All 129 characters are plain letters, so only the length can be the reason for the refusal.
    EXPECT_THROW(CDynamicRecordset(CString(_T('A'), 129), &Db()), CDBException);
    // The five rows are still there after names such as the one carrying DROP TABLE.
    EXPECT_EQ(Ids(Db(), {}).size(), 5u);
}

TEST_F(PluginsTable, NullNeverOpenedOrClosedDatabaseRaises)
{
    CQelDatabase neverOpened;
    CQelDatabase closed;
    // Opened with the fixture's own connect string and then closed, to tell a handle that once
    // worked from one that never did.
    closed.OpenEx(m_registry.Connect());
    closed.Close();
    struct {
        const char* pszName;
        CQelDatabase* pDb;
        const char* pszWhy;
    } const cases[] = {
        {"null", nullptr, "no database"},
        {"never opened", &neverOpened, "not open"},
        {"closed", &closed, "not open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Neither the constructor nor AddAllColumnsToSet raises for an unusable handle: the error
        // comes at OpenForwardOnly, and its text must give both the table and the reason.
        CDynamicRecordset rs(_T("PLUGINS"), c.pDb);
        rs.AddAllColumnsToSet(nullptr);
        const CDBException e = CatchDbException([&] { rs.OpenForwardOnly(nullptr); });
        EXPECT_TRUE(Contains(e.m_strError, "table 'PLUGINS'"));
        EXPECT_TRUE(Contains(e.m_strError, c.pszWhy));
        EXPECT_FALSE(rs.IsOpen());
    }
}

TEST_F(PluginsTable, MovesOnlyForwardWhileThereAreRows)
{
    CDynamicRecordset rs(_T("PLUGINS"), &Db());
    rs.AddAllColumnsToSet(nullptr);
    EXPECT_THROW(rs.Move(1, SQL_FETCH_NEXT), CDBException);   // not open yet
    EXPECT_THROW(rs.GetColDataInt(_T("ID"), nullptr), CDBException);

    rs.AddFilterInt(_T("TYPE"), 10, CMultiFilterRecordset::opLessOrEqual, kAnd);   // IDs 1, 3, 5
    rs.OpenForwardOnly(nullptr);
    // These four refused moves must also leave the row where it is. With three rows matching, the
    // relative move by 2 further down lands on the third only if it starts from the first; had one
    // of the refused moves advanced, it would end at EOF.
    EXPECT_THROW(rs.Move(1, SQL_FETCH_PRIOR), CDBException);
    EXPECT_THROW(rs.Move(-1, SQL_FETCH_RELATIVE), CDBException);
    EXPECT_THROW(rs.Move(0, SQL_FETCH_RELATIVE), CDBException);
    EXPECT_THROW(rs.Move(2, SQL_FETCH_NEXT), CDBException);
    ASSERT_FALSE(rs.IsEOF());
    rs.Move(2, SQL_FETCH_RELATIVE);
    ASSERT_FALSE(rs.IsEOF());
    // Stepping off the third row is allowed and sets EOF; it is the next move, begun at EOF, that
    // raises.
    rs.Move(1, SQL_FETCH_NEXT);
    EXPECT_TRUE(rs.IsEOF());

    const CDBException e = CatchDbException([&] { rs.Move(1, SQL_FETCH_NEXT); });
    EXPECT_TRUE(Contains(e.m_strError, "past the last row"));
    EXPECT_THROW(rs.GetColDataString(_T("NAME"), nullptr), CDBException);
    rs.Close();
    EXPECT_THROW(rs.Move(1, SQL_FETCH_NEXT), CDBException);
}

TEST_F(PluginsTable, RelativeMoveBeyondLastRowStopsAtEnd)
{
    CDynamicRecordset rs(_T("PLUGINS"), &Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    // Ten is more than the five rows hold. A move that starts on a row and runs out stops at EOF
    // without raising, unlike one that starts there.
    rs.Move(10, SQL_FETCH_RELATIVE);
    EXPECT_TRUE(rs.IsEOF());
}

TEST_F(PluginsTable, CopiesOfValuesStayWhenTheRowMoves)
{
    CDynamicRecordset rs(_T("PLUGINS"), &Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.AddFilterInt(_T("TYPE"), 10, CMultiFilterRecordset::opEqual, kAnd);
    rs.OpenForwardOnly(nullptr);
    ASSERT_FALSE(rs.IsEOF());
    // Held across the Move below, so the value must not change with the row.
    const CString first = rs.GetColDataString(_T("NAME"), nullptr);
    const int nFirstId = rs.GetColDataInt(_T("ID"), nullptr);
    rs.Move(1, SQL_FETCH_NEXT);
    ASSERT_FALSE(rs.IsEOF());
    const CString second = rs.GetColDataString(_T("NAME"), nullptr);
    EXPECT_NE(first, second);
    // No sort order is set, so either row may come first and the ID read with it decides what is
    // expected: after ID 1, "alpha" then "gamma"; after ID 3, the reverse.
    EXPECT_EQ(first, nFirstId == 1 ? _T("alpha") : _T("gamma"));
    EXPECT_EQ(second, nFirstId == 1 ? _T("gamma") : _T("alpha"));
}

// Callers need not read the same columns in the same order in every row, nor
// pass a name from the same place: each read gives the column it names.
TEST_F(PluginsTable, EveryReadGivesTheColumnItNamesWhateverTheOrderOfEarlierRows)
{
    enum Column { kId, kName, kType, kGuid };
    struct Read {
        LPCTSTR lpszName;   // as the caller spells it
        Column column;
    };
    // The reads of each row, in order.
    const std::vector<std::vector<Read>> kRows = {
        {{_T("ID"), kId}, {_T("NAME"), kName}, {_T("TYPE"), kType}, {_T("GUID"), kGuid}},
        {{_T("GUID"), kGuid}, {_T("TYPE"), kType}, {_T("NAME"), kName}, {_T("ID"), kId}},
        {{_T("ID"), kId}, {_T("TYPE"), kType}},
        {{_T("id"), kId}, {_T("Name"), kName}, {_T("GUID"), kGuid}, {_T("type"), kType}, {_T("NAME"), kName}},
        {{_T("ID"), kId}, {_T("NAME"), kName}, {_T("TYPE"), kType}, {_T("GUID"), kGuid}},
    };
    // These three arrays repeat the fixture's rows, indexed by ID - 1, and must change along with
    // them.
    const LPCTSTR kNames[] = {_T("alpha"), _T("beta"), _T("gamma"), _T("delta"), _T("epsilon")};
    const int kTypes[] = {10, 20, 10, 30, -5};
    const LPCTSTR kGuids[] = {_T("{A}"), _T("{B}"), _T("{C}"), _T("{D}"), _T("{E}")};

    CDynamicRecordset rs(_T("PLUGINS"), &Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    TCHAR szName[16] = {};   // odd rows pass every name from this one buffer, rewritten before each read
    for (std::size_t nRow = 0; nRow < kRows.size(); ++nRow) {
        SCOPED_TRACE(nRow);
        ASSERT_FALSE(rs.IsEOF());
        // A failed lookup in the middle of the walk must not disturb the reads that follow it in
        // the same row.
        if (nRow == 2) {
            EXPECT_THROW(rs.GetColDataInt(_T("NOPE"), nullptr), CDBException);
        }
        int nId = 0;
        // Values are collected first and compared after the loop, because the row's ID, which
        // selects the expected ones, may be read last, as in the second list.
        std::vector<std::pair<Column, CString>> got;   // text columns' values, and TYPE's
        for (const Read& read : kRows[nRow]) {
            LPCTSTR lpszName = read.lpszName;
            if (nRow % 2 == 1) {
                // The + 1 copies the terminator too. Every name then arrives at the same address
                // with different text, so a lookup that went by the pointer would return the wrong
                // column.
                std::copy(lpszName, lpszName + CString(lpszName).GetLength() + 1, szName);
                lpszName = szName;
            }
            if (read.column == kId)
                nId = rs.GetColDataInt(lpszName, nullptr);
            else if (read.column == kType)
                got.emplace_back(kType, CString::FromUtf8(std::to_string(rs.GetColDataInt(lpszName, nullptr))));
            else
                got.emplace_back(read.column, rs.GetColDataString(lpszName, nullptr));
        }
        // ASSERT rather than EXPECT: an ID outside 1 to 5 must end the test before it is used as
        // an index. A list in kRows without an ID read would leave 0 and stop here.
        ASSERT_GE(nId, 1);
        ASSERT_LE(nId, 5);
        // ID 4, for example, gives index 3: "delta", 30 and "{D}".
        const std::size_t i = static_cast<std::size_t>(nId - 1);
        for (const auto& [column, strValue] : got) {
            SCOPED_TRACE(static_cast<int>(column));
            const CString strExpected = column == kName   ? CString(kNames[i])
                                        : column == kGuid ? CString(kGuids[i])
                                                          : CString::FromUtf8(std::to_string(kTypes[i]));
            EXPECT_EQ(strValue, strExpected);
        }
        rs.Move(1, SQL_FETCH_NEXT);
    }
    // Holds because kRows has one list per row of the fixture, so the fifth Move steps off the
    // last row.
    EXPECT_TRUE(rs.IsEOF());
}

}  // namespace
