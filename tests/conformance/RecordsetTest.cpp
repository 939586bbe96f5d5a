// SPDX-License-Identifier: Apache-2.0
// RecordsetTest.cpp - CDynamicRecordset on every engine: filters, values and
// names read the same whatever answers the query.
#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <iterator>
#include <numeric>
#include <utility>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <QelDbAccess/DynamicRecordset.h>
#include <Qel.Ky.Plugins/PluginManager.h>

#include "EngineDatabase.h"

namespace {

using Join = CMultiFilterRecordset::FilterType;
constexpr Join kAnd = CMultiFilterRecordset::filterAnd;
constexpr Join kOr = CMultiFilterRecordset::filterOr;

const std::vector<PluginRow> kRows = {
    {1, _T("alpha"), 10, _T("{A}")}, {2, _T("beta"), 20, _T("{B}")},     {3, _T("gamma"), 10, _T("{C}")},
    {4, _T("delta"), 30, _T("{D}")}, {5, _T("epsilon"), -5, _T("{E}")}, {6, _T("zeta"), INT_MIN, _T("{F}")},
};

// The PLUGINS table holding kRows.
void FillPlugins(EngineDatabase& database)
{
    database.CreatePlugins();
    InsertPlugins(database, kRows);
}

// rs on PLUGINS with every column and the one filter TYPE = nType, open.
void OpenOfType(CDynamicRecordset& rs, int nType)
{
    rs.AddAllColumnsToSet(nullptr);
    rs.AddFilterInt(_T("TYPE"), nType, CMultiFilterRecordset::opEqual, kAnd);
    ASSERT_TRUE(rs.OpenForwardOnly(nullptr));
}

// A one-row table V (ID, VALUE) with VALUE of the given type holding
// expression, and rs opened on it, standing on that row.
void OpenSingleValue(EngineDatabase& database, CDynamicRecordset& rs, ColumnType type, const std::string& expression)
{
    database.Exec("CREATE TABLE V (ID INTEGER, VALUE " + database.Type(type) + ")");
    database.Exec("INSERT INTO V (ID, VALUE) VALUES (1, " + expression + ")");
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    ASSERT_FALSE(rs.IsEOF());
}

// ---------------------------------------------------------------------------
// Filters
// ---------------------------------------------------------------------------

struct FilterCase {
    const char* name;
    std::vector<Filter> filters;
    std::vector<int> ids;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

const FilterCase kFilterCases[] = {
    {"None", {}, {1, 2, 3, 4, 5, 6}},
    {"Equal", {{_T("TYPE"), 10, CMultiFilterRecordset::opEqual, kAnd}}, {1, 3}},
    {"NotEqual", {{_T("TYPE"), 10, CMultiFilterRecordset::opNotEqual, kAnd}}, {2, 4, 5, 6}},
    {"Less", {{_T("TYPE"), 20, CMultiFilterRecordset::opLess, kAnd}}, {1, 3, 5, 6}},
    {"LessOrEqual", {{_T("TYPE"), 20, CMultiFilterRecordset::opLessOrEqual, kAnd}}, {1, 2, 3, 5, 6}},
    {"Greater", {{_T("TYPE"), 10, CMultiFilterRecordset::opGreater, kAnd}}, {2, 4}},
    {"GreaterOrEqual", {{_T("TYPE"), 20, CMultiFilterRecordset::opGreaterOrEqual, kAnd}}, {2, 4}},
    {"NegativeValue", {{_T("TYPE"), -5, CMultiFilterRecordset::opEqual, kAnd}}, {5}},
    {"SmallestValue", {{_T("TYPE"), INT_MIN, CMultiFilterRecordset::opEqual, kAnd}}, {6}},
    {"AboveSmallestValue", {{_T("TYPE"), INT_MIN, CMultiFilterRecordset::opGreater, kAnd}}, {1, 2, 3, 4, 5}},
    {"BelowLargestValue", {{_T("TYPE"), INT_MAX, CMultiFilterRecordset::opLess, kAnd}}, {1, 2, 3, 4, 5, 6}},
    {"NoRowMatches", {{_T("TYPE"), 99, CMultiFilterRecordset::opEqual, kAnd}}, {}},
    {"LowerCaseColumn", {{_T("type"), 30, CMultiFilterRecordset::opEqual, kAnd}}, {4}},
    {"TwoAnded",
     {{_T("TYPE"), 10, CMultiFilterRecordset::opEqual, kAnd}, {_T("ID"), 1, CMultiFilterRecordset::opGreater, kAnd}},
     {3}},
    {"TwoOred",
     {{_T("TYPE"), 20, CMultiFilterRecordset::opEqual, kAnd}, {_T("TYPE"), 30, CMultiFilterRecordset::opEqual, kOr}},
     {2, 4}},
    // The same filters as the case before, joined otherwise.
    {"TwoAndedOnOneColumn",
     {{_T("TYPE"), 20, CMultiFilterRecordset::opEqual, kAnd}, {_T("TYPE"), 30, CMultiFilterRecordset::opEqual, kAnd}},
     {}},
    // ID > 2 AND (TYPE = 30 OR TYPE = 10): ungrouped, row 1 would pass too.
    {"OrGroupAfterAnd",
     {{_T("ID"), 2, CMultiFilterRecordset::opGreater, kAnd},
      {_T("TYPE"), 30, CMultiFilterRecordset::opEqual, kAnd},
      {_T("TYPE"), 10, CMultiFilterRecordset::opEqual, kOr}},
     {3, 4}},
    {"SameColumnRange",
     {{_T("ID"), 2, CMultiFilterRecordset::opGreaterOrEqual, kAnd},
      {_T("ID"), 4, CMultiFilterRecordset::opLess, kAnd}},
     {2, 3}},
};

class FilterTest : public OnEngine<std::tuple<Engine, FilterCase>> {};

TEST_P(FilterTest, DeliversExactlyTheMatchingRows)
{
    FillPlugins(m_database);
    EXPECT_EQ(Ids(m_database.Db(), std::get<1>(GetParam()).filters), std::get<1>(GetParam()).ids);
}

INSTANTIATE_TEST_SUITE_P(Engines, FilterTest,
                         ::testing::ValuesIn(EngineCases(kFilterCases)),
                         EngineCaseName<FilterCase>);

// ---------------------------------------------------------------------------
// Integers: read exactly, or refused with the column named; never cut short.
// ---------------------------------------------------------------------------

struct IntCase {
    const char* name;
    ColumnType type;
    const char* literal;   // "" for the engine's blob of one byte
    bool ok;
    int value;             // when ok
    const char* why;       // part of the message otherwise
    bool needsLooseTypes = false;
};

void PrintTo(const IntCase& c, std::ostream* os) { *os << c.name; }

const IntCase kIntCases[] = {
    {"Max", ColumnType::Integer, "2147483647", true, INT_MAX, ""},
    {"Min", ColumnType::Integer, "-2147483648", true, INT_MIN, ""},
    {"Zero", ColumnType::Integer, "0", true, 0, ""},
    {"Null", ColumnType::Integer, "NULL", true, 0, ""},
    {"BigIntThatFits", ColumnType::BigInt, "-12", true, -12, ""},
    {"AboveMax", ColumnType::BigInt, "2147483648", false, 0, "32-bit"},
    {"BelowMin", ColumnType::BigInt, "-2147483649", false, 0, "32-bit"},
    {"BigIntMax", ColumnType::BigInt, "9223372036854775807", false, 0, "32-bit"},
    {"FiveBillion", ColumnType::BigInt, "5000000000", false, 0, "32-bit"},
    {"IntegralReal", ColumnType::Real, "7.0", true, 7, ""},
    {"NegativeIntegralReal", ColumnType::Real, "-7.0", true, -7, ""},
    {"Fraction", ColumnType::Real, "7.5", false, 0, "not an integer"},
    {"RealAboveMax", ColumnType::Real, "4294967296.0", false, 0, "32-bit"},
    {"HugeReal", ColumnType::Real, "1e20", false, 0, "32-bit"},
    {"IntegralDecimal", ColumnType::Decimal, "12.00", true, 12, ""},
    {"DecimalFraction", ColumnType::Decimal, "12.50", false, 0, "not an integer"},
    {"DigitsAsText", ColumnType::Text, "'42'", true, 42, ""},
    {"NegativeDigitsAsText", ColumnType::Text, "'-7'", true, -7, ""},
    {"TextAboveMax", ColumnType::Text, "'2147483648'", false, 0, "32-bit"},
    {"TextBeyond64Bits", ColumnType::Text, "'99999999999999999999'", false, 0, "32-bit"},
    {"TextWithSuffix", ColumnType::Text, "'7x'", false, 0, "not an integer"},
    {"TextWithFraction", ColumnType::Text, "'4.0'", false, 0, "not an integer"},
    {"TextWithSpace", ColumnType::Text, "' 7'", false, 0, "not an integer"},
    {"EmptyText", ColumnType::Text, "''", false, 0, "not an integer"},
    {"Blob", ColumnType::Blob, "", false, 0, "not an integer"},
    {"WordInIntegerColumn", ColumnType::Integer, "'zz'", false, 0, "not an integer", true},
};

// Text in an INTEGER column only where columns take any value.
bool IntCaseApplies(const Capabilities& caps, const IntCase& c)
{
    return !c.needsLooseTypes || caps.bLooseColumnTypes;
}

class IntTest : public OnEngine<std::tuple<Engine, IntCase>> {};

TEST_P(IntTest, ReadsExactlyOrRaisesNamingTheColumn)
{
    const IntCase& c = std::get<1>(GetParam());
    CDynamicRecordset rs(_T("V"), &m_database.Db());
    OpenSingleValue(m_database, rs, c.type, *c.literal != 0 ? c.literal : m_database.Blob("\x07"));
    if (HasFatalFailure())
        return;
    if (c.ok) {
        EXPECT_EQ(rs.GetColDataInt(_T("VALUE"), nullptr), c.value);
        return;
    }
    const CDBException e = CatchDbException([&] { rs.GetColDataInt(_T("VALUE"), nullptr); });
    EXPECT_TRUE(Contains(e.m_strError, "column 'VALUE' of table 'V'"));
    EXPECT_TRUE(Contains(e.m_strError, c.why));
}

INSTANTIATE_TEST_SUITE_P(Engines, IntTest,
                         ::testing::ValuesIn(EngineCases(kIntCases, IntCaseApplies)),
                         EngineCaseName<IntCase>);

// ---------------------------------------------------------------------------
// Text: exact UTF-16, however long, wherever the surrogate pairs fall.
// ---------------------------------------------------------------------------

struct TextCase {
    const char* name;
    tstring value;
    bool needsNul = false;
    bool needsPlaneSixteen = false;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

tstring Repeated(const tstring& unit, std::size_t count)
{
    tstring text;
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

const TextCase kTextCases[] = {
    {"Empty", _T("")},
    {"Ascii", _T("plain text")},
    {"Latin", _T("Gr\u00FC\u00DFe \u20AC")},
    {"ThreeScripts", _T("\u65E5\u672C\u8A9E, \u0645\u0631\u062D\u0628\u0627, \u0417\u0434\u0440\u0430\u0432\u0441\u0442\u0432\u0443\u0439")},
    {"Astral", _T("\U0001F600 \U0001D11E \U00010348 \U000FFFFD")},
    {"LastPlane", _T("\U00100000 \U0010FFFF"), false, true},
    // Drivers hand long values over in parts; the pair may fall across an edge.
    {"PairAcrossFirstPart", tstring(255, _T('b')) + _T("\U0001F600")},
    {"PairAtFirstPartEnd", tstring(254, _T('b')) + _T("\U0001F600")},
    {"ManyPairs", Repeated(_T("\U0001F600x\u00E9"), 700)},
    {"Long", tstring(100000, _T('a')) + _T("\U00010348end")},
    {"EmbeddedNul", tstring(_T("a\0b"), 3), true},
};

bool TextCaseApplies(const Capabilities& caps, const TextCase& c)
{
    return (!c.needsNul || caps.bTextHoldsNul) && (!c.needsPlaneSixteen || caps.bPlaneSixteenText);
}

class TextTest : public OnEngine<std::tuple<Engine, TextCase>> {};

TEST_P(TextTest, ArrivesAsExactUtf16)
{
    const TextCase& c = std::get<1>(GetParam());
    CDynamicRecordset rs(_T("V"), &m_database.Db());
    OpenSingleValue(m_database, rs, ColumnType::Text, m_database.Text(c.value));
    if (HasFatalFailure())
        return;
    const CString& value = rs.GetColDataString(_T("VALUE"), nullptr);
    EXPECT_EQ(value.GetLength(), static_cast<int>(c.value.size()));
    EXPECT_TRUE(value.View() == c.value);
}

INSTANTIATE_TEST_SUITE_P(Engines, TextTest,
                         ::testing::ValuesIn(EngineCases(kTextCases, TextCaseApplies)),
                         EngineCaseName<TextCase>);

// ---------------------------------------------------------------------------
// One rule per stored value, whatever was read before it in the row
// ---------------------------------------------------------------------------

// What one read of a column gave: its value, or that it raised.
std::string IntOutcome(CDynamicRecordset& rs)
{
    try {
        return "int " + std::to_string(rs.GetColDataInt(_T("VALUE"), nullptr));
    }
    catch (const CDBException& e) {
        return "raised " + e.m_strError.ToUtf8();
    }
}

std::string TextOutcome(CDynamicRecordset& rs)
{
    try {
        return "text '" + rs.GetColDataString(_T("VALUE"), nullptr).ToUtf8() + "'";
    }
    catch (const CDBException& e) {
        return "raised " + e.m_strError.ToUtf8();
    }
}

class ReadOrderTest : public OnEngine<Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, ReadOrderTest, ::testing::ValuesIn(AllEngines()), EngineOnlyName);

// Every stored form in every declared type the engine takes it into, read as
// an integer alone, as text alone, and as both in either order (twice each):
// each reading gives the same value or raises the same, whatever came before.
TEST_P(ReadOrderTest, AValueReadsTheSameWhateverWasReadBefore)
{
    std::vector<std::string> types;
    for (const ColumnType type : {ColumnType::Integer, ColumnType::BigInt, ColumnType::Real, ColumnType::Decimal,
                                  ColumnType::Text, ColumnType::Blob})
        types.push_back(m_database.Type(type));
    if (m_database.Caps().bLooseColumnTypes)
        types.push_back("");   // no declared type at all
    const std::vector<std::string> stored = {
        "7", "-7", "0", "NULL", "2147483648", "7.0", "7.5", "1e3", "12.00", "'7'", "'07'", "'+7'", "'-0'",
        "'7.0'", "'7x'", "' 7'", "''", "'2147483648'", m_database.Blob("7"), m_database.Text(_T("\u00E9"))};
    int nTable = 0;
    for (const std::string& type : types) {
        const std::string table = "RO" + std::to_string(++nTable);
        m_database.Exec("CREATE TABLE " + table + " (ID INTEGER, VALUE " + type + ")");
        std::vector<std::size_t> aStored;   // the forms this type takes on this engine
        for (std::size_t i = 0; i < stored.size(); ++i) {
            try {
                m_database.Exec("INSERT INTO " + table + " (ID, VALUE) VALUES (" + std::to_string(i) + ", " +
                                stored[i] + ")");
                aStored.push_back(i);
            }
            catch (const CDBException&) {
            }
        }
        // reads[form][order]: what the integer and the text read gave.
        std::vector<std::array<std::array<std::string, 2>, 4>> reads(stored.size());
        for (int nOrder = 0; nOrder < 4; ++nOrder) {
            CDynamicRecordset rs(Wide(table), &m_database.Db());
            rs.AddAllColumnsToSet(nullptr);
            rs.OpenForwardOnly(nullptr);
            for (; !rs.IsEOF(); rs.MoveNext()) {
                const auto i = static_cast<std::size_t>(rs.GetColDataInt(_T("ID"), nullptr));
                SCOPED_TRACE(stored.at(i) + " in a column of type '" + type + "'");
                std::array<std::string, 2>& read = reads.at(i)[static_cast<std::size_t>(nOrder)];
                switch (nOrder) {
                case 0:   // an integer alone
                    read[0] = IntOutcome(rs);
                    break;
                case 1:   // text alone
                    read[1] = TextOutcome(rs);
                    break;
                case 2:   // integer, text, integer, text
                    read[0] = IntOutcome(rs);
                    read[1] = TextOutcome(rs);
                    EXPECT_EQ(IntOutcome(rs), read[0]);
                    EXPECT_EQ(TextOutcome(rs), read[1]);
                    break;
                default:   // text, integer, text, integer
                    read[1] = TextOutcome(rs);
                    read[0] = IntOutcome(rs);
                    EXPECT_EQ(TextOutcome(rs), read[1]);
                    EXPECT_EQ(IntOutcome(rs), read[0]);
                    break;
                }
            }
        }
        for (const std::size_t i : aStored) {
            SCOPED_TRACE(stored[i] + " in a column of type '" + type + "'");
            EXPECT_EQ(reads[i][2][0], reads[i][0][0]) << "integer after nothing, then before text";
            EXPECT_EQ(reads[i][3][0], reads[i][0][0]) << "integer after text";
            EXPECT_EQ(reads[i][2][1], reads[i][1][1]) << "text after an integer";
            EXPECT_EQ(reads[i][3][1], reads[i][1][1]) << "text before an integer";
            EXPECT_FALSE(reads[i][0][0].empty() || reads[i][1][1].empty()) << "the row was not read";
        }
        // Every type takes some of the forms: NULL and its own literals.
        EXPECT_GE(aStored.size(), 3u) << type;
    }
}

// Text written into the statement itself, not spelled in ASCII, arrives as
// written where the engine takes statement text as it is.
class StatementTextTest : public OnEngine<Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, StatementTextTest,
                         ::testing::ValuesIn(EnginesWhere([](const Capabilities& caps) {
                             return caps.bWideStatementText;
                         })),
                         EngineOnlyName);

TEST_P(StatementTextTest, LiteralsArriveAsExactUtf16)
{
    const tstring values[] = {_T("Gr\u00FC\u00DFe \u20AC"), _T("\U0001F600\U00010348"), _T("\u65E5\u672C \U0001D11E")};
    m_database.CreateTable("V", {{"ID", ColumnType::Integer}, {"VALUE", ColumnType::Text}});
    int nId = 0;
    for (const tstring& value : values) {
        m_database.Exec(CString(_T("INSERT INTO V (ID, VALUE) VALUES (")) + CString::FromUtf8(std::to_string(++nId)) +
                        _T(", '") + CString(value.data(), static_cast<int>(value.size())) + _T("')"));
    }
    CDynamicRecordset rs(_T("V"), &m_database.Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    std::vector<tstring> read(std::size(values));
    for (; !rs.IsEOF(); rs.MoveNext())
        read.at(static_cast<std::size_t>(rs.GetColDataInt(_T("ID"), nullptr) - 1)) =
            tstring(rs.GetColDataString(_T("VALUE"), nullptr).View());
    EXPECT_EQ(read, std::vector<tstring>(std::begin(values), std::end(values)));
}

// ---------------------------------------------------------------------------
// One engine at a time
// ---------------------------------------------------------------------------

class RecordsetTest : public OnEngine<Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, RecordsetTest, ::testing::ValuesIn(AllEngines()),
                         EngineOnlyName);

TEST_P(RecordsetTest, NullReadsAsZeroAndEmptyThroughEitherRead)
{
    m_database.Exec("CREATE TABLE N (I INTEGER, T VARCHAR(10))");
    m_database.Exec("INSERT INTO N (I, T) VALUES (NULL, NULL)");
    CDynamicRecordset rs(_T("N"), &m_database.Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.GetColDataInt(_T("I"), nullptr), 0);
    EXPECT_EQ(rs.GetColDataString(_T("I"), nullptr), CString());
    EXPECT_EQ(rs.GetColDataString(_T("T"), nullptr), CString());
    EXPECT_EQ(rs.GetColDataInt(_T("T"), nullptr), 0);
}

TEST_P(RecordsetTest, IntegerAndTextColumnsReadBothWays)
{
    m_database.Exec("CREATE TABLE B (I INTEGER, T VARCHAR(10))");
    m_database.Exec("INSERT INTO B (I, T) VALUES (-12, '42')");
    CDynamicRecordset rs(_T("B"), &m_database.Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.GetColDataInt(_T("I"), nullptr), -12);
    EXPECT_EQ(rs.GetColDataString(_T("I"), nullptr), CString(_T("-12")));
    EXPECT_EQ(rs.GetColDataString(_T("T"), nullptr), CString(_T("42")));
    EXPECT_EQ(rs.GetColDataInt(_T("T"), nullptr), 42);
}

// Whatever case the engine reports column names in, lookups ignore it.
TEST_P(RecordsetTest, ColumnsAreFoundWithoutRegardToCase)
{
    m_database.CreatePlugins();
    InsertPlugins(m_database, {{7, _T("seven"), 3, _T("{7}")}});
    CDynamicRecordset rs(_T("plugins"), &m_database.Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.AddFilterInt(_T("Type"), 3, CMultiFilterRecordset::opEqual, kAnd);
    rs.OpenForwardOnly(nullptr);
    ASSERT_FALSE(rs.IsEOF());
    for (LPCTSTR name : {_T("ID"), _T("id"), _T("Id")})
        EXPECT_EQ(rs.GetColDataInt(name, nullptr), 7) << CString(name).ToUtf8();
    for (LPCTSTR name : {_T("GUID"), _T("guid"), _T("gUiD")})
        EXPECT_EQ(rs.GetColDataString(name, nullptr), CString(_T("{7}"))) << CString(name).ToUtf8();
    EXPECT_EQ(rs.GetColDataString(_T("archive_serverid"), nullptr), CString());

    for (LPCTSTR name : {_T("IDX"), _T("I"), _T("ARCHIVE")}) {
        const CDBException e = CatchDbException([&] { rs.GetColDataInt(name, nullptr); });
        EXPECT_TRUE(Contains(e.m_strError, ("'" + CString(name).ToUtf8() + "'").c_str()));
        EXPECT_TRUE(Contains(e.m_strError, "no such column"));
    }
}

// Names spelt in another case than the engine's, read row after row: each
// row gives its own values, and a name that only begins like one read at the
// same place on the row before, or that it only begins like, is no column.
TEST_P(RecordsetTest, NamesInAnotherCaseFindTheirColumnOnEveryRow)
{
    FillPlugins(m_database);
    CDynamicRecordset rs(_T("PLUGINS"), &m_database.Db());
    OpenOfType(rs, 10);
    const auto nameOf = [](int nId) {
        return CString(std::find_if(kRows.begin(), kRows.end(), [nId](const PluginRow& row) { return row.id == nId; })->name);
    };
    std::vector<int> anIds;
    for (int nRow = 0; nRow < 2; ++nRow) {
        SCOPED_TRACE(nRow);
        ASSERT_FALSE(rs.IsEOF());
        if (nRow == 1) {
            // Where "Id" and "Name" were read on the row before.
            for (LPCTSTR lpszName : {_T("Idx"), _T("Nam")})
                EXPECT_TRUE(Contains(CatchDbException([&] { rs.GetColDataString(lpszName, nullptr); }).m_strError,
                                     "no such column"))
                    << CString(lpszName).ToUtf8();
        }
        anIds.push_back(rs.GetColDataInt(_T("Id"), nullptr));
        EXPECT_EQ(rs.GetColDataString(_T("Name"), nullptr), nameOf(anIds.back()));
        EXPECT_EQ(rs.GetColDataInt(_T("type"), nullptr), 10);
        rs.Move(1, SQL_FETCH_NEXT);
    }
    EXPECT_TRUE(rs.IsEOF());
    std::sort(anIds.begin(), anIds.end());
    EXPECT_EQ(anIds, (std::vector<int>{1, 3}));
}

// Names of every length up to past two blocks of four units, read in the
// same order on every row: on each later row one unit of each name is read
// in the other case, changed, or the name cut or lengthened there. Each read
// gives the column it names or raises, whatever the row before read at that
// place. The caller's names sit in buffers of their exact size, so that a
// read past a terminator shows under the sanitizers.
TEST_P(RecordsetTest, NamesAlteredAtEveryPositionFindTheirColumnOrNone)
{
    const std::vector<std::string> kColumns = {"A", "AB", "ABC", "ABCD", "ABCDE", "ABCDEFGHI"};
    std::vector<Column> columns;
    for (const std::string& name : kColumns)
        columns.push_back({name, ColumnType::Integer});
    m_database.CreateTable("NAMES", columns);
    constexpr int kRowCount = 4 * 9 + 1;   // four alterations at each of nine positions, after a row as spelt
    m_database.Exec("BEGIN");
    for (int nRow = 0; nRow < kRowCount; ++nRow) {
        std::vector<std::string> values;
        for (const std::string& name : kColumns)
            values.push_back(std::to_string(100 * static_cast<int>(name.size()) + nRow));
        m_database.InsertRow("NAMES", values);
    }
    m_database.Exec("COMMIT");

    enum Alteration { kOtherCase, kOtherLetter, kCut, kLonger };
    CDynamicRecordset rs(_T("NAMES"), &m_database.Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    std::vector<int> rows;
    for (int nRead = 0; !rs.IsEOF(); ++nRead, rs.Move(1, SQL_FETCH_NEXT)) {
        const auto eAlteration = static_cast<Alteration>((nRead + 3) % 4);
        const std::size_t nAt = static_cast<std::size_t>((nRead + 3) / 4 - 1);   // none on the first row
        std::vector<int> values;   // the row's number as each read gave it
        for (const std::string& column : kColumns) {
            std::string name = column;
            std::size_t nExpected = name.size();   // the length of the column it names; 0: none
            if (nRead > 0 && nAt < name.size()) {
                switch (eAlteration) {
                case kOtherCase:
                    name[nAt] = static_cast<char>(name[nAt] - 'A' + 'a');
                    break;
                case kOtherLetter:
                    name[nAt] = 'Q';
                    nExpected = 0;
                    break;
                case kCut:
                    name.resize(nAt);
                    nExpected = std::find(kColumns.begin(), kColumns.end(), name) != kColumns.end() ? nAt : 0;
                    break;
                case kLonger:
                    name.insert(nAt + 1, "Q");
                    nExpected = 0;
                    break;
                }
            }
            SCOPED_TRACE(column + " read as " + name);
            const CString strName = CString::FromUtf8(name);
            const std::vector<TCHAR> buffer(strName.GetString(), strName.GetString() + strName.GetLength() + 1);
            if (nExpected == 0) {
                EXPECT_THROW(rs.GetColDataInt(buffer.data(), nullptr), CDBException);
                continue;
            }
            const int nValue = rs.GetColDataInt(buffer.data(), nullptr);
            EXPECT_EQ(nValue / 100, static_cast<int>(nExpected));
            values.push_back(nValue % 100);
        }
        const int nRow = rs.GetColDataInt(_T("ABCD"), nullptr) % 100;
        for (int nValue : values)
            EXPECT_EQ(nValue, nRow);
        rows.push_back(nRow);
    }
    std::sort(rows.begin(), rows.end());
    std::vector<int> expected(kRowCount);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(rows, expected);
}

TEST_P(RecordsetTest, BoundColumnsAreTheOnlyOnesReadable)
{
    FillPlugins(m_database);
    CDynamicRecordset rs(_T("PLUGINS"), &m_database.Db());
    rs.AddAllColumnsToSet(_T(" ID ,guid"));
    rs.AddFilterInt(_T("ID"), 2, CMultiFilterRecordset::opEqual, kAnd);
    rs.OpenForwardOnly(nullptr);
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.GetColDataInt(_T("ID"), nullptr), 2);
    EXPECT_EQ(rs.GetColDataString(_T("GUID"), nullptr), CString(_T("{B}")));
    const CDBException e = CatchDbException([&] { rs.GetColDataString(_T("NAME"), nullptr); });
    EXPECT_TRUE(Contains(e.m_strError, "'NAME'"));
    EXPECT_TRUE(Contains(e.m_strError, "no such column"));
}

// A handle keeps its statements by what they select: every filter above, run
// in turn on one handle and then once more, delivers its own rows, and the
// same filter with fewer columns bound gives only those.
TEST_P(RecordsetTest, QueriesOfEveryShapeOnOneHandleGetTheirOwnRows)
{
    FillPlugins(m_database);
    for (int nRound = 0; nRound < 2; ++nRound) {
        for (const FilterCase& c : kFilterCases)
            EXPECT_EQ(Ids(m_database.Db(), c.filters), c.ids) << c.name << ", round " << nRound;
    }
    const struct {
        LPCTSTR columns;
        bool name, guid;   // bound
    } kColumnCases[] = {{nullptr, true, true}, {_T("ID, GUID"), false, true}, {_T("ID, NAME"), true, false}};
    for (const auto& c : kColumnCases) {
        CDynamicRecordset rs(_T("PLUGINS"), &m_database.Db());
        rs.AddAllColumnsToSet(c.columns);
        rs.AddFilterInt(_T("ID"), 2, CMultiFilterRecordset::opEqual, kAnd);
        rs.OpenForwardOnly(nullptr);
        ASSERT_FALSE(rs.IsEOF());
        const auto expect = [&rs](LPCTSTR lpszColumn, bool bBound, LPCTSTR lpszValue) {
            if (bBound)
                EXPECT_EQ(rs.GetColDataString(lpszColumn, nullptr), CString(lpszValue));
            else
                EXPECT_TRUE(Contains(CatchDbException([&] { rs.GetColDataString(lpszColumn, nullptr); }).m_strError,
                                     "no such column"));
        };
        expect(_T("NAME"), c.name, _T("beta"));
        expect(_T("GUID"), c.guid, _T("{B}"));
    }
}

// A record set that cannot open raises: it is never taken for an empty result.
TEST_P(RecordsetTest, MissingTableOrColumnRaisesAtOpen)
{
    m_database.Exec("CREATE TABLE OTHER (ID INTEGER)");
    {
        CDynamicRecordset rs(_T("PLUGINS"), &m_database.Db());
        rs.AddAllColumnsToSet(nullptr);
        rs.AddFilterInt(_T("TYPE"), 1, CMultiFilterRecordset::opEqual, kAnd);
        const CDBException e = CatchDbException([&] { rs.OpenForwardOnly(nullptr); });
        EXPECT_TRUE(Contains(e.m_strError, "PLUGINS"));
        EXPECT_TRUE(Contains(e.m_strError, Engine()->NoSuchTable("PLUGINS")));
        EXPECT_FALSE(rs.IsOpen());
    }
    {
        CDynamicRecordset rs(_T("OTHER"), &m_database.Db());
        rs.AddAllColumnsToSet(_T("ID,NOPE"));
        const CDBException e = CatchDbException([&] { rs.OpenForwardOnly(nullptr); });
        EXPECT_TRUE(Contains(e.m_strError, "NOPE"));
        EXPECT_FALSE(rs.IsOpen());
    }
    // The connection still answers.
    m_database.Exec("INSERT INTO OTHER (ID) VALUES (1)");
    CDynamicRecordset rs(_T("OTHER"), &m_database.Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.GetColDataInt(_T("ID"), nullptr), 1);
}

// A query opened on a handle while another one is still being read there
// sees what was committed before it opened; within the caller's own
// transaction it sees the caller's own writes.
TEST_P(RecordsetTest, QueryOpenedWhileAnotherIsReadSeesEarlierCommits)
{
    if (m_database.Caps().bSqliteFile)
        m_database.Exec("PRAGMA journal_mode=WAL");
    FillPlugins(m_database);
    const auto nameOf = [&](int id) {
        CDynamicRecordset rs(_T("PLUGINS"), &m_database.Db());
        rs.AddAllColumnsToSet(nullptr);
        rs.AddFilterInt(_T("ID"), id, CMultiFilterRecordset::opEqual, kAnd);
        rs.OpenForwardOnly(nullptr);
        return rs.IsEOF() ? CString(_T("(none)")) : rs.GetColDataString(_T("NAME"), nullptr);
    };

    const auto openAll = [&](CDynamicRecordset& rs) {
        rs.AddAllColumnsToSet(nullptr);
        rs.OpenForwardOnly(nullptr);
        ASSERT_FALSE(rs.IsEOF());
        rs.MoveNext();
    };
    const auto rowsLeft = [](CDynamicRecordset& rs) {
        int nRows = 0;
        for (; !rs.IsEOF(); rs.MoveNext())
            ++nRows;
        return nRows;
    };

    {
        CDynamicRecordset open(_T("PLUGINS"), &m_database.Db());
        openAll(open);
        CQelDatabase writer;
        writer.OpenEx(m_database.Connect());
        writer.ExecuteSQL(_T("UPDATE PLUGINS SET NAME = 'renamed' WHERE ID = 2"));
        EXPECT_EQ(nameOf(2), CString(_T("renamed")));
        EXPECT_EQ(rowsLeft(open), static_cast<int>(kRows.size()) - 1);
    }
    {
        CDynamicRecordset open(_T("PLUGINS"), &m_database.Db());
        openAll(open);
        m_database.Exec("BEGIN");
        m_database.Exec("UPDATE PLUGINS SET NAME = 'mine' WHERE ID = 3");
        EXPECT_EQ(nameOf(3), CString(_T("mine")));
        m_database.Exec("ROLLBACK");
        EXPECT_EQ(nameOf(3), CString(_T("gamma")));
        EXPECT_EQ(rowsLeft(open), static_cast<int>(kRows.size()) - 1);
    }
}

// ---------------------------------------------------------------------------
// Record sets over the engine's cursors: open, reopen, several at once, and
// their lifetimes against the handle and the file.
// ---------------------------------------------------------------------------

int CountRows(CDynamicRecordset& rs)
{
    int nRows = 0;
    for (; !rs.IsEOF(); rs.MoveNext())
        ++nRows;
    return nRows;
}

TEST_P(RecordsetTest, ReadsMatchingRowsColumnByColumnThenCloses)
{
    FillPlugins(m_database);
    CDynamicRecordset rs(_T("PLUGINS"), &m_database.Db());
    OpenOfType(rs, 10);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(rs.IsOpen());

    std::vector<std::tuple<int, CString, int, CString>> rows;
    for (; !rs.IsEOF(); rs.Move(1, SQL_FETCH_NEXT)) {
        rows.emplace_back(rs.GetColDataInt(_T("ID"), nullptr), rs.GetColDataString(_T("NAME"), nullptr),
                          rs.GetColDataInt(_T("TYPE"), nullptr), rs.GetColDataString(_T("GUID"), nullptr));
    }
    rs.Close();
    EXPECT_FALSE(rs.IsOpen());
    EXPECT_TRUE(rs.IsEOF());
    std::sort(rows.begin(), rows.end());
    const std::vector<std::tuple<int, CString, int, CString>> expected = {
        {1, _T("alpha"), 10, _T("{A}")}, {3, _T("gamma"), 10, _T("{C}")}};
    EXPECT_EQ(rows, expected);
}

// A caller may swap the string a read handed out with one of its own: it
// keeps the text, the same string receives the column's next value, in the
// storage the caller gave when the value fits.
TEST_P(RecordsetTest, NextValueIsWrittenIntoTheStringHandedOut)
{
    FillPlugins(m_database);
    CDynamicRecordset rs(_T("PLUGINS"), &m_database.Db());
    OpenOfType(rs, 10);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(rs.IsEOF());
    CString& strHandedOut = rs.GetColDataString(_T("NAME"), nullptr);
    CString strMine;
    strMine.GetBuffer(64);
    strMine.ReleaseBuffer(0);
    LPCTSTR pMyStorage = strMine.GetString();
    swap(strHandedOut, strMine);
    const CString strFirst = strMine;
    rs.Move(1, SQL_FETCH_NEXT);
    ASSERT_FALSE(rs.IsEOF());
    CString& strNext = rs.GetColDataString(_T("NAME"), nullptr);
    EXPECT_EQ(&strNext, &strHandedOut);
    EXPECT_EQ(strNext.GetString(), pMyStorage);
    EXPECT_EQ(strMine, strFirst);
    std::vector<CString> names = {strFirst, strNext};
    std::sort(names.begin(), names.end(), [](const CString& a, const CString& b) { return a.View() < b.View(); });
    EXPECT_EQ(names, (std::vector<CString>{_T("alpha"), _T("gamma")}));
}

TEST_P(RecordsetTest, NoMatchStandsAtEndRightAfterOpen)
{
    FillPlugins(m_database);
    CDynamicRecordset rs(_T("PLUGINS"), &m_database.Db());
    OpenOfType(rs, 99);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(rs.IsOpen());
    EXPECT_TRUE(rs.IsEOF());
    EXPECT_TRUE(rs.IsBOF());
}

// Reopening, or opening the same query with another value, sees neither the
// previous open's bindings nor its position.
TEST_P(RecordsetTest, ReopenAndRepeatedQueriesSeeTheirOwnValues)
{
    FillPlugins(m_database);
    CDynamicRecordset rs(_T("PLUGINS"), &m_database.Db());
    OpenOfType(rs, 10);
    rs.Move(1, SQL_FETCH_NEXT);
    rs.OpenForwardOnly(nullptr);   // from the first row again
    EXPECT_EQ(CountRows(rs), 2);

    for (int nType : {10, 20, 30, 10, -5, 99, INT_MIN, 20}) {
        const std::size_t nExpected = nType == 10 ? 2u : nType == 99 ? 0u : 1u;
        EXPECT_EQ(Ids(m_database.Db(), {{_T("TYPE"), nType, CMultiFilterRecordset::opEqual, kAnd}}).size(), nExpected)
            << nType;
    }
}

TEST_P(RecordsetTest, SameQueryOpenTwiceAtOnce)
{
    FillPlugins(m_database);
    CDynamicRecordset a(_T("PLUGINS"), &m_database.Db());
    CDynamicRecordset b(_T("PLUGINS"), &m_database.Db());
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
    std::sort(idsB.begin(), idsB.end());
    EXPECT_EQ(idsB, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(idsA.size(), 3u);   // one row was passed before the loop
}

// A query that comes again may reuse its prepared statement, which a server
// may refuse once its table changed shape (and the engine then prepares it
// again): after columns were added and the rows changed, a list of every
// column, one row by a filter and the plug-in lookup (the same query) each
// read the new columns and the rows as they are now.
TEST_P(RecordsetTest, ColumnAddedBetweenOpensIsSeen)
{
    m_database.CreatePlugins();
    InsertPlugins(m_database, {{1, _T("one"), 2, _T("{1}")}, {2, _T("two"), 2, _T("{2}")}});
    const auto readColumn = [&](bool bOneRow, LPCTSTR pszColumn) {
        CDynamicRecordset rs(_T("PLUGINS"), &m_database.Db());
        rs.AddAllColumnsToSet(nullptr);
        if (bOneRow)
            rs.AddFilterInt(_T("ID"), 1, CMultiFilterRecordset::opEqual, CMultiFilterRecordset::filterAnd);
        rs.OpenForwardOnly(nullptr);
        return rs.IsEOF() ? CString(_T("(no row)")) : rs.GetColDataString(pszColumn, nullptr);
    };
    const auto readExtra = [&] {
        CDynamicRecordset rs(_T("PLUGINS"), &m_database.Db());
        rs.AddAllColumnsToSet(nullptr);
        rs.OpenForwardOnly(nullptr);
        return rs.IsEOF() ? -1 : rs.GetColDataInt(_T("EXTRA"), nullptr);
    };
    Qel::Ky::Plugins::PluginManager manager(&m_database.Db());
    Qel::Ky::Plugins::Plugin plugin;
    for (const bool bOneRow : {false, true})
        EXPECT_EQ(readColumn(bOneRow, _T("NAME")), CString(_T("one")));
    manager.GetPlugin(plugin, 1);
    EXPECT_EQ(plugin.GetName(), CString(_T("one")));

    m_database.Exec("ALTER TABLE PLUGINS ADD COLUMN EXTRA " + m_database.Type(ColumnType::Integer) + " DEFAULT 5");
    m_database.Exec("ALTER TABLE PLUGINS ADD COLUMN NOTE " + m_database.Type(ColumnType::Text) + " DEFAULT '{n}'");
    m_database.Exec("UPDATE PLUGINS SET NAME = 'changed'");
    for (const bool bOneRow : {false, true}) {
        SCOPED_TRACE(bOneRow ? "one row by a filter" : "every row");
        EXPECT_EQ(readColumn(bOneRow, _T("EXTRA")), CString(_T("5")));
        EXPECT_EQ(readColumn(bOneRow, _T("NOTE")), CString(_T("{n}")));
        EXPECT_EQ(readColumn(bOneRow, _T("NAME")), CString(_T("changed")));
    }
    EXPECT_EQ(readExtra(), 5);
    manager.GetPlugin(plugin, 1);
    EXPECT_EQ(plugin.GetName(), CString(_T("changed")));
}

// An open record set keeps reading after its handle is closed.
TEST_P(RecordsetTest, OpenSetOutlivesItsDatabase)
{
    FillPlugins(m_database);
    CQelDatabase db;
    db.OpenEx(m_database.Connect());
    CDynamicRecordset rs(_T("PLUGINS"), &db);
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    db.Close();
    int nRows = 0;
    for (; !rs.IsEOF(); rs.Move(1, SQL_FETCH_NEXT)) {
        EXPECT_FALSE(rs.GetColDataString(_T("NAME"), nullptr).IsEmpty());
        ++nRows;
    }
    EXPECT_EQ(nRows, static_cast<int>(kRows.size()));
    EXPECT_THROW(rs.OpenForwardOnly(nullptr), CDBException);
}

// An open cursor may hold a read lock; a record set destroyed without Close
// drops it, or the writer below would wait for it in vain.
TEST_P(RecordsetTest, DestroyingOpenSetReleasesItsCursor)
{
    FillPlugins(m_database);
    CQelDatabase writer;
    writer.OpenEx(m_database.Connect());
    for (bool bClose : {false, true}) {
        {
            CDynamicRecordset rs(_T("PLUGINS"), &m_database.Db());
            rs.AddAllColumnsToSet(nullptr);
            rs.OpenForwardOnly(nullptr);
            ASSERT_FALSE(rs.IsEOF());
            if (bClose)
                rs.Close();
        }
        EXPECT_NO_THROW(writer.ExecuteSQL(_T("UPDATE PLUGINS SET ARCHIVELOCATIONID = 1")));
    }
}

// A reader meeting another connection's write lock on the file waits for it
// instead of failing at once.
class SqliteFileTest : public OnEngine<Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, SqliteFileTest,
                         ::testing::ValuesIn(EnginesWhere([](const Capabilities& caps) { return caps.bSqliteFile; })),
                         EngineOnlyName);

TEST_P(SqliteFileTest, ReaderWaitsForConcurrentWriter)
{
    FillPlugins(m_database);
    CQelDatabase reader;
    reader.OpenEx(m_database.Connect());

    m_database.Exec("BEGIN EXCLUSIVE; INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES (7, 'eta', 20, '{G}');");
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_database.Exec("COMMIT");
    });
    std::size_t nRows = 0;
    EXPECT_NO_THROW(nRows = Ids(reader, {}).size());
    writer.join();
    EXPECT_EQ(nRows, kRows.size() + 1);
}

// A column added on the same handle while a set is being read, rows past
// several of the engine's read-ahead runs: the open set goes on with the
// columns and rows it started with, each row once; the next open has the
// new column.
TEST_P(SqliteFileTest, ColumnAddedWhileReadingLeavesTheOpenSetAsItWas)
{
    m_database.CreateTable("WIDE", {{"ID", ColumnType::Integer}, {"NAME", ColumnType::Text}});
    constexpr int kCount = 100;
    m_database.Exec("BEGIN");
    for (int i = 0; i < kCount; ++i)
        m_database.InsertRow("WIDE", {std::to_string(i), "'n" + std::to_string(i) + "'"});
    m_database.Exec("COMMIT");

    CDynamicRecordset rs(_T("WIDE"), &m_database.Db());
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    std::vector<int> ids;
    for (; !rs.IsEOF(); rs.Move(1, SQL_FETCH_NEXT)) {
        if (ids.size() == 1)
            m_database.Exec("ALTER TABLE WIDE ADD COLUMN GUID " + m_database.Type(ColumnType::Text) + " DEFAULT '{1}'");
        const int nId = rs.GetColDataInt(_T("ID"), nullptr);
        EXPECT_EQ(rs.GetColDataString(_T("NAME"), nullptr), CString(_T("n")) + CString::FromUtf8(std::to_string(nId)));
        EXPECT_THROW(rs.GetColDataString(_T("GUID"), nullptr), CDBException);
        ids.push_back(nId);
    }
    std::vector<int> expected(kCount);
    std::iota(expected.begin(), expected.end(), 0);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, expected);

    rs.OpenForwardOnly(nullptr);
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.GetColDataString(_T("GUID"), nullptr), CString(_T("{1}")));
}

}  // namespace
