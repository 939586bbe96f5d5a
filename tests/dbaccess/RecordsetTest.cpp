// RecordsetTest.cpp - CDynamicRecordset over real SQLite tables.
#include <algorithm>
#include <climits>
#include <vector>

#include <QelDbAccess/DynamicRecordset.h>

#include "TestDatabase.h"

namespace {

using Op = CMultiFilterRecordset::ParamCompOperator;
using Type = CMultiFilterRecordset::FilterType;
constexpr Type kAnd = CMultiFilterRecordset::filterAnd;
constexpr Type kOr = CMultiFilterRecordset::filterOr;

constexpr LPCTSTR kPlugins =
    _T("CREATE TABLE PLUGINS (ID INTEGER, NAME TEXT, TYPE INTEGER, GUID TEXT,")
    _T(" ARCHIVELOCATIONID INTEGER, ARCHIVE_SERVERID INTEGER);")
    _T("INSERT INTO PLUGINS VALUES (1, 'alpha', 10, '{A}', 0, 0);")
    _T("INSERT INTO PLUGINS VALUES (2, 'beta', 20, '{B}', 0, 0);")
    _T("INSERT INTO PLUGINS VALUES (3, 'gamma', 10, '{C}', 0, 0);")
    _T("INSERT INTO PLUGINS VALUES (4, 'delta', 30, '{D}', 0, 0);")
    _T("INSERT INTO PLUGINS VALUES (5, 'epsilon', -5, '{E}', 0, 0);");

class PluginsTable : public ::testing::Test {
protected:
    TestDatabase m_file{kPlugins};
    CQelDatabase& Db() { return m_file.Db(); }
};

TEST_F(PluginsTable, ReadsMatchingRowsColumnByColumn)
{
    CDynamicRecordset rs(_T("PLUGINS"), &Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.AddFilterInt(_T("TYPE"), 10, CMultiFilterRecordset::opEqual, kAnd);
    ASSERT_TRUE(rs.OpenForwardOnly(nullptr));
    EXPECT_TRUE(rs.IsOpen());

    struct Row {
        int nId;
        CString strName;
        int nType;
        CString strGuid;
    };
    std::vector<Row> rows;
    while (!rs.IsEOF()) {
        Row row;
        row.nId = rs.GetColDataInt(_T("ID"), nullptr);
        row.strName = rs.GetColDataString(_T("NAME"), nullptr);
        row.nType = rs.GetColDataInt(_T("TYPE"), nullptr);
        row.strGuid = rs.GetColDataString(_T("GUID"), nullptr);
        rows.push_back(row);
        rs.Move(1, SQL_FETCH_NEXT);
    }
    rs.Close();
    EXPECT_FALSE(rs.IsOpen());
    EXPECT_TRUE(rs.IsEOF());

    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.nId < b.nId; });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].nId, 1);
    EXPECT_EQ(rows[0].strName, _T("alpha"));
    EXPECT_EQ(rows[0].nType, 10);
    EXPECT_EQ(rows[0].strGuid, _T("{A}"));
    EXPECT_EQ(rows[1].nId, 3);
    EXPECT_EQ(rows[1].strName, _T("gamma"));
    EXPECT_EQ(rows[1].strGuid, _T("{C}"));
}

TEST_F(PluginsTable, NoMatchStandsAtEndRightAfterOpen)
{
    CDynamicRecordset rs(_T("PLUGINS"), &Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.AddFilterInt(_T("TYPE"), 99, CMultiFilterRecordset::opEqual, kAnd);
    ASSERT_TRUE(rs.OpenForwardOnly(nullptr));
    EXPECT_TRUE(rs.IsOpen());
    EXPECT_TRUE(rs.IsEOF());
    EXPECT_TRUE(rs.IsBOF());
}

struct FilterCase {
    const char* pszName;
    std::vector<Filter> filters;
    std::vector<int> ids;
};

void PrintTo(const FilterCase& c, std::ostream* os)
{
    *os << c.pszName;
}

class Filters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Filters, DeliverExactlyTheMatchingRows)
{
    TestDatabase file(kPlugins);
    EXPECT_EQ(Ids(file.Db(), GetParam().filters), GetParam().ids);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Filters,
    ::testing::Values(
        FilterCase{"None", {}, {1, 2, 3, 4, 5}},
        FilterCase{"Equal", {{_T("TYPE"), 10, CMultiFilterRecordset::opEqual, kAnd}}, {1, 3}},
        FilterCase{"NotEqual", {{_T("TYPE"), 10, CMultiFilterRecordset::opNotEqual, kAnd}}, {2, 4, 5}},
        FilterCase{"Less", {{_T("TYPE"), 20, CMultiFilterRecordset::opLess, kAnd}}, {1, 3, 5}},
        FilterCase{"LessOrEqual", {{_T("TYPE"), 20, CMultiFilterRecordset::opLessOrEqual, kAnd}}, {1, 2, 3, 5}},
        FilterCase{"Greater", {{_T("TYPE"), 10, CMultiFilterRecordset::opGreater, kAnd}}, {2, 4}},
        FilterCase{"GreaterOrEqual", {{_T("TYPE"), 20, CMultiFilterRecordset::opGreaterOrEqual, kAnd}}, {2, 4}},
        FilterCase{"NegativeValue", {{_T("TYPE"), -5, CMultiFilterRecordset::opEqual, kAnd}}, {5}},
        FilterCase{"NoRowMatches", {{_T("TYPE"), 99, CMultiFilterRecordset::opEqual, kAnd}}, {}},
        FilterCase{"IntMinBound", {{_T("TYPE"), INT_MIN, CMultiFilterRecordset::opGreater, kAnd}}, {1, 2, 3, 4, 5}},
        FilterCase{"LowerCaseColumn", {{_T("type"), 30, CMultiFilterRecordset::opEqual, kAnd}}, {4}},
        FilterCase{"TwoAnded",
                   {{_T("TYPE"), 10, CMultiFilterRecordset::opEqual, kAnd},
                    {_T("ID"), 1, CMultiFilterRecordset::opGreater, kAnd}},
                   {3}},
        FilterCase{"TwoOred",
                   {{_T("TYPE"), 20, CMultiFilterRecordset::opEqual, kAnd},
                    {_T("TYPE"), 30, CMultiFilterRecordset::opEqual, kOr}},
                   {2, 4}},
        // ID > 2 AND (TYPE = 30 OR TYPE = 10): without the grouping the
        // query would let rows 1 through as well.
        FilterCase{"OrGroupAfterAnd",
                   {{_T("ID"), 2, CMultiFilterRecordset::opGreater, kAnd},
                    {_T("TYPE"), 30, CMultiFilterRecordset::opEqual, kAnd},
                    {_T("TYPE"), 10, CMultiFilterRecordset::opEqual, kOr}},
                   {3, 4}},
        FilterCase{"SameColumnRange",
                   {{_T("ID"), 2, CMultiFilterRecordset::opGreaterOrEqual, kAnd},
                    {_T("ID"), 4, CMultiFilterRecordset::opLess, kAnd}},
                   {2, 3}}),
    [](const ::testing::TestParamInfo<FilterCase>& caseInfo) { return std::string(caseInfo.param.pszName); });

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
        SCOPED_TRACE(Utf8(pszName));
        const CDBException e = CatchDbException([&] { CDynamicRecordset rs(pszName, &Db()); });
        EXPECT_TRUE(Contains(e.m_strError, "table name"));

        CDynamicRecordset rs(_T("PLUGINS"), &Db());
        EXPECT_THROW(rs.AddFilterInt(pszName, 1, CMultiFilterRecordset::opEqual, kAnd), CDBException);
        if (*pszName != 0) {   // an empty list binds every column
            EXPECT_THROW(rs.AddAllColumnsToSet(pszName), CDBException);
        }
        EXPECT_THROW(rs.AddAllColumnsToSet((CString(_T("ID, ")) + pszName).GetString()), CDBException);
    }
    EXPECT_THROW(CDynamicRecordset(nullptr, &Db()), CDBException);
    EXPECT_THROW(CDynamicRecordset(CString(_T('A'), 129), &Db()), CDBException);
    EXPECT_EQ(Ids(Db(), {}).size(), 5u);
}

TEST_F(PluginsTable, BoundColumnsAreTheOnlyOnesReadable)
{
    CDynamicRecordset rs(_T("PLUGINS"), &Db());
    rs.AddAllColumnsToSet(_T(" ID ,GUID"));
    rs.AddFilterInt(_T("ID"), 2, CMultiFilterRecordset::opEqual, kAnd);
    rs.OpenForwardOnly(nullptr);
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.GetColDataInt(_T("ID"), nullptr), 2);
    EXPECT_EQ(rs.GetColDataString(_T("GUID"), nullptr), _T("{B}"));
    const CDBException e = CatchDbException([&] { rs.GetColDataString(_T("NAME"), nullptr); });
    EXPECT_TRUE(Contains(e.m_strError, "'NAME'"));
    EXPECT_TRUE(Contains(e.m_strError, "no such column"));
}

TEST_F(PluginsTable, UnknownBoundColumnFailsAtOpen)
{
    CDynamicRecordset rs(_T("PLUGINS"), &Db());
    rs.AddAllColumnsToSet(_T("ID,NOPE"));
    const CDBException e = CatchDbException([&] { rs.OpenForwardOnly(nullptr); });
    EXPECT_TRUE(Contains(e.m_strError, "NOPE"));
    EXPECT_FALSE(rs.IsOpen());
}

TEST(CDynamicRecordset, ColumnNamesIgnoreCase)
{
    TestDatabase file(_T("CREATE TABLE plugins (id INTEGER, name TEXT, type INTEGER, guid TEXT);")
                      _T("INSERT INTO plugins VALUES (7, 'seven', 3, '{7}');"));
    CDynamicRecordset rs(_T("PLUGINS"), &file.Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.AddFilterInt(_T("TYPE"), 3, CMultiFilterRecordset::opEqual, kAnd);
    rs.OpenForwardOnly(nullptr);
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.GetColDataInt(_T("ID"), nullptr), 7);
    EXPECT_EQ(rs.GetColDataString(_T("Name"), nullptr), _T("seven"));
    EXPECT_EQ(rs.GetColDataString(_T("GUID"), nullptr), _T("{7}"));
    EXPECT_THROW(rs.GetColDataInt(_T("IDX"), nullptr), CDBException);
    EXPECT_THROW(rs.GetColDataInt(_T("I"), nullptr), CDBException);
}

TEST(CDynamicRecordset, NullReadsAsZeroAndEmpty)
{
    TestDatabase file(_T("CREATE TABLE PLUGINS (ID INTEGER, NAME TEXT, TYPE INTEGER, GUID TEXT);")
                      _T("INSERT INTO PLUGINS VALUES (NULL, NULL, 1, NULL);"));
    CDynamicRecordset rs(_T("PLUGINS"), &file.Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.GetColDataInt(_T("ID"), nullptr), 0);
    EXPECT_EQ(rs.GetColDataString(_T("NAME"), nullptr), CString());
    EXPECT_EQ(rs.GetColDataString(_T("GUID"), nullptr), CString());
}

struct IntCase {
    const char* pszName;
    const TCHAR* pszLiteral;   // SQL literal stored in a column without type
    bool bOk;
    int nValue;                // when bOk
    const char* pszWhy;        // part of the message otherwise
};

void PrintTo(const IntCase& c, std::ostream* os)
{
    *os << c.pszName;
}

class IntValues : public ::testing::TestWithParam<IntCase> {};

// Integers are read exactly or refused with the column named, never cut short.
TEST_P(IntValues, ReadExactlyOrRaiseNamingColumn)
{
    const IntCase& c = GetParam();
    TestDatabase file((CString(_T("CREATE TABLE PLUGINS (ID, VALUE); INSERT INTO PLUGINS VALUES (1, ")) +
                       c.pszLiteral + _T(");"))
                          .GetString());
    CDynamicRecordset rs(_T("PLUGINS"), &file.Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    ASSERT_FALSE(rs.IsEOF());
    if (c.bOk) {
        EXPECT_EQ(rs.GetColDataInt(_T("VALUE"), nullptr), c.nValue);
        return;
    }
    const CDBException e = CatchDbException([&] { rs.GetColDataInt(_T("VALUE"), nullptr); });
    EXPECT_TRUE(Contains(e.m_strError, "column 'VALUE' of table 'PLUGINS'"));
    EXPECT_TRUE(Contains(e.m_strError, c.pszWhy));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntValues,
    ::testing::Values(
        IntCase{"Max", _T("2147483647"), true, INT_MAX, ""},
        IntCase{"Min", _T("-2147483648"), true, INT_MIN, ""},
        IntCase{"Zero", _T("0"), true, 0, ""},
        IntCase{"Null", _T("NULL"), true, 0, ""},
        IntCase{"DecimalText", _T("'42'"), true, 42, ""},
        IntCase{"NegativeText", _T("'-7'"), true, -7, ""},
        IntCase{"IntegralReal", _T("7.0"), true, 7, ""},
        IntCase{"AboveMax", _T("2147483648"), false, 0, "32-bit"},
        IntCase{"BelowMin", _T("-2147483649"), false, 0, "32-bit"},
        IntCase{"Large", _T("5000000000"), false, 0, "32-bit"},
        IntCase{"TextBeyond64Bits", _T("'99999999999999999999'"), false, 0, "32-bit"},
        IntCase{"HugeReal", _T("1e20"), false, 0, "32-bit"},
        IntCase{"Fraction", _T("7.5"), false, 0, "not an integer"},
        IntCase{"TextWithSuffix", _T("'7x'"), false, 0, "not an integer"},
        IntCase{"TextWithFraction", _T("'4.0'"), false, 0, "not an integer"},
        IntCase{"TextWithSpace", _T("' 7'"), false, 0, "not an integer"},
        IntCase{"EmptyText", _T("''"), false, 0, "not an integer"},
        IntCase{"Blob", _T("X'07'"), false, 0, "not an integer"}),
    [](const ::testing::TestParamInfo<IntCase>& caseInfo) { return std::string(caseInfo.param.pszName); });

TEST(CDynamicRecordset, ColumnReadBothWaysInOneRow)
{
    TestDatabase file(_T("CREATE TABLE PLUGINS (ID, NAME); INSERT INTO PLUGINS VALUES (-12, '42');"));
    CDynamicRecordset rs(_T("PLUGINS"), &file.Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.GetColDataInt(_T("ID"), nullptr), -12);
    EXPECT_EQ(rs.GetColDataString(_T("ID"), nullptr), _T("-12"));
    EXPECT_EQ(rs.GetColDataString(_T("NAME"), nullptr), _T("42"));
    EXPECT_EQ(rs.GetColDataInt(_T("NAME"), nullptr), 42);
}

struct TextCase {
    const char* pszName;
    const TCHAR* pszExpression;   // SQL expression stored as NAME
    tstring expected;      // exact UTF-16 units
};

void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.pszName;
}

class TextValues : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextValues, ArriveAsExactUtf16)
{
    const TextCase& c = GetParam();
    TestDatabase file((CString(_T("CREATE TABLE PLUGINS (ID INTEGER, NAME TEXT); INSERT INTO PLUGINS VALUES (1, ")) +
                       c.pszExpression + _T(");"))
                          .GetString());
    CDynamicRecordset rs(_T("PLUGINS"), &file.Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    ASSERT_FALSE(rs.IsEOF());
    const CString& name = rs.GetColDataString(_T("NAME"), nullptr);
    EXPECT_EQ(tstring(name.View()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextValues,
    ::testing::Values(TextCase{"Empty", _T("''"), _T("")},
                      TextCase{"EmbeddedNul", _T("'a' || char(0) || 'b'"), tstring(_T("a\0b"), 3)},
                      TextCase{"Latin", _T("'Gr\u00FC\u00DFe \u20AC'"), _T("Gr\u00FC\u00DFe \u20AC")},
                      TextCase{"Astral", _T("char(128512) || 'x'"), _T("\xD83D\xDE00x")},
                      TextCase{"AstralLiteral", _T("'\U0001F600\U00010348'"), _T("\U0001F600\U00010348")}),
    [](const ::testing::TestParamInfo<TextCase>& caseInfo) { return std::string(caseInfo.param.pszName); });

// A record set that cannot open raises: it is never mistaken for an empty result.
TEST(CDynamicRecordset, MissingTableRaisesInsteadOfEndOfData)
{
    TestDatabase file(_T("CREATE TABLE OTHER (ID INTEGER);"));
    CDynamicRecordset rs(_T("PLUGINS"), &file.Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.AddFilterInt(_T("TYPE"), 1, CMultiFilterRecordset::opEqual, kAnd);
    const CDBException e = CatchDbException([&] { rs.OpenForwardOnly(nullptr); });
    EXPECT_TRUE(Contains(e.m_strError, "no such table: PLUGINS"));
    EXPECT_FALSE(rs.IsOpen());
}

TEST(CDynamicRecordset, NullNeverOpenedOrClosedDatabaseRaises)
{
    TestDatabase file(kPlugins);
    CQelDatabase neverOpened;
    CQelDatabase closed;
    closed.OpenEx(file.Connect());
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
        CDynamicRecordset rs(_T("PLUGINS"), c.pDb);
        rs.AddAllColumnsToSet(nullptr);
        const CDBException e = CatchDbException([&] { rs.OpenForwardOnly(nullptr); });
        EXPECT_TRUE(Contains(e.m_strError, "table 'PLUGINS'"));
        EXPECT_TRUE(Contains(e.m_strError, c.pszWhy));
        EXPECT_FALSE(rs.IsOpen());
    }
}

TEST_F(PluginsTable, OpenSetOutlivesItsDatabase)
{
    CQelDatabase db;
    db.OpenEx(m_file.Connect());
    CDynamicRecordset rs(_T("PLUGINS"), &db);
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    db.Close();
    int nRows = 0;
    for (; !rs.IsEOF(); rs.Move(1, SQL_FETCH_NEXT)) {
        EXPECT_FALSE(rs.GetColDataString(_T("NAME"), nullptr).IsEmpty());
        ++nRows;
    }
    EXPECT_EQ(nRows, 5);
    EXPECT_THROW(rs.OpenForwardOnly(nullptr), CDBException);
}

TEST_F(PluginsTable, MovesOnlyForwardWhileThereAreRows)
{
    CDynamicRecordset rs(_T("PLUGINS"), &Db());
    rs.AddAllColumnsToSet(nullptr);
    EXPECT_THROW(rs.Move(1, SQL_FETCH_NEXT), CDBException);   // not open yet
    EXPECT_THROW(rs.GetColDataInt(_T("ID"), nullptr), CDBException);

    rs.AddFilterInt(_T("TYPE"), 10, CMultiFilterRecordset::opLessOrEqual, kAnd);   // IDs 1, 3, 5
    rs.OpenForwardOnly(nullptr);
    EXPECT_THROW(rs.Move(1, SQL_FETCH_PRIOR), CDBException);
    EXPECT_THROW(rs.Move(-1, SQL_FETCH_RELATIVE), CDBException);
    EXPECT_THROW(rs.Move(0, SQL_FETCH_RELATIVE), CDBException);
    EXPECT_THROW(rs.Move(2, SQL_FETCH_NEXT), CDBException);
    ASSERT_FALSE(rs.IsEOF());
    rs.Move(2, SQL_FETCH_RELATIVE);
    ASSERT_FALSE(rs.IsEOF());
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
    const CString first = rs.GetColDataString(_T("NAME"), nullptr);
    const int nFirstId = rs.GetColDataInt(_T("ID"), nullptr);
    rs.Move(1, SQL_FETCH_NEXT);
    ASSERT_FALSE(rs.IsEOF());
    const CString second = rs.GetColDataString(_T("NAME"), nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first, nFirstId == 1 ? _T("alpha") : _T("gamma"));
    EXPECT_EQ(second, nFirstId == 1 ? _T("gamma") : _T("alpha"));
}

// Reopening, or opening the same query with another value, must not see the
// previous open's bindings or position.
TEST_F(PluginsTable, ReopenAndRepeatedQueriesSeeTheirOwnValues)
{
    CDynamicRecordset rs(_T("PLUGINS"), &Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.AddFilterInt(_T("TYPE"), 10, CMultiFilterRecordset::opEqual, kAnd);
    rs.OpenForwardOnly(nullptr);
    rs.Move(1, SQL_FETCH_NEXT);
    rs.OpenForwardOnly(nullptr);   // reopens from the first row
    int nRows = 0;
    for (; !rs.IsEOF(); rs.Move(1, SQL_FETCH_NEXT))
        ++nRows;
    EXPECT_EQ(nRows, 2);

    for (int nType : {10, 20, 30, 10, -5, 99})
        EXPECT_EQ(Ids(Db(), {{_T("TYPE"), nType, CMultiFilterRecordset::opEqual, kAnd}}).size(),
                  nType == 10 ? 2u : nType == 99 ? 0u : 1u)
            << nType;
}

TEST_F(PluginsTable, SameQueryOpenTwiceAtOnce)
{
    CDynamicRecordset a(_T("PLUGINS"), &Db());
    CDynamicRecordset b(_T("PLUGINS"), &Db());
    for (CDynamicRecordset* rs : {&a, &b}) {
        rs->AddAllColumnsToSet(nullptr);
        rs->AddFilterInt(_T("TYPE"), 0, CMultiFilterRecordset::opGreater, kAnd);
    }
    a.OpenForwardOnly(nullptr);
    a.Move(1, SQL_FETCH_NEXT);
    b.OpenForwardOnly(nullptr);
    std::vector<int> idsA;
    std::vector<int> idsB;
    while (!a.IsEOF() || !b.IsEOF()) {
        for (auto [rs, ids] : {std::pair{&a, &idsA}, std::pair{&b, &idsB}}) {
            if (!rs->IsEOF()) {
                ids->push_back(rs->GetColDataInt(_T("ID"), nullptr));
                rs->Move(1, SQL_FETCH_NEXT);
            }
        }
    }
    std::sort(idsA.begin(), idsA.end());
    std::sort(idsB.begin(), idsB.end());
    EXPECT_EQ(idsB, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(idsA.size(), 3u);   // one row was skipped before the loop
}

// A query that comes again may reuse its prepared statement; a column added
// in between must still be found by name.
TEST(CDynamicRecordset, ColumnAddedBetweenOpensIsSeen)
{
    TestDatabase file(_T("CREATE TABLE PLUGINS (ID INTEGER, NAME TEXT); INSERT INTO PLUGINS VALUES (1, 'one');"));
    const auto readColumn = [&](LPCTSTR pszColumn) {
        CDynamicRecordset rs(_T("PLUGINS"), &file.Db());
        rs.AddAllColumnsToSet(nullptr);
        rs.OpenForwardOnly(nullptr);
        return rs.IsEOF() ? CString(_T("(no row)")) : rs.GetColDataString(pszColumn, nullptr);
    };
    EXPECT_EQ(readColumn(_T("NAME")), _T("one"));
    file.Db().ExecuteSQL(_T("ALTER TABLE PLUGINS ADD COLUMN GUID TEXT DEFAULT '{1}'"));
    EXPECT_EQ(readColumn(_T("GUID")), _T("{1}"));
    EXPECT_EQ(readColumn(_T("NAME")), _T("one"));
}

// An open cursor holds a read lock on the file; a record set destroyed
// without Close must drop it, or the writer below would time out.
TEST_F(PluginsTable, DestroyingOpenSetReleasesItsCursor)
{
    CQelDatabase writer;
    writer.OpenEx(m_file.Connect());
    for (bool bClose : {false, true}) {
        {
            CDynamicRecordset rs(_T("PLUGINS"), &Db());
            rs.AddAllColumnsToSet(nullptr);
            rs.OpenForwardOnly(nullptr);
            ASSERT_FALSE(rs.IsEOF());
            if (bClose)
                rs.Close();
        }
        EXPECT_NO_THROW(writer.ExecuteSQL(_T("UPDATE PLUGINS SET ARCHIVELOCATIONID = ARCHIVELOCATIONID + 1")));
    }
}

}  // namespace
