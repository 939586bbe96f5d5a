// SPDX-License-Identifier: Apache-2.0
// CursorTest.cpp - the engine interface itself on every engine: what a cursor
// reads as integers and text, bound parameters of either width, columns read
// in any order, several threads on one connection, and a failed statement.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QelDbAccess/internal/DatabaseState.h>

#include "EngineDatabase.h"

namespace {

using QelDb::IntRead;

// Checks what a raw cursor returns, beneath the record sets, on a fresh database per test and
// engine. A test makes its tables through m_database, gets a cursor from the connection behind
// Db(), and calls Next() to reach a row before it reads columns by number, counted from 0.
// CursorTest varies the engine alone; Int64Test pairs it with an entry of kInt64Cases. Where
// engines differ, Caps() decides what is expected, so one test body serves them all.
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

class CursorTest : public OnEngine<Engine> {
protected:
    // Reaches through the CQelDatabase to its connection. Wide() turns the UTF-8 statement into a
    // CString, and params supplies the values for its question marks.
    std::unique_ptr<QelDb::Cursor> Query(const std::string& sql, const std::vector<std::int64_t>& params = {})
    {
        return QelDb::ConnectionOf(m_database.Db()).pConnection->Query(Wide(sql), params);
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, CursorTest, ::testing::ValuesIn(AllEngines()), EngineOnlyName);

TEST_P(CursorTest, NullReadsAsNullThroughBothReads)
{
    m_database.CreateTable("N", {{"I", ColumnType::Integer}, {"T", ColumnType::Text}});
    m_database.InsertRow("N", {"NULL", "NULL"});
    auto cursor = Query("SELECT I, T FROM N");
    ASSERT_TRUE(cursor->Next());
    std::int64_t n = 99;
    EXPECT_EQ(cursor->ReadInt64(0, n), IntRead::Null);
    // Starts non-empty so that the check below proves a NULL read clears the string instead of
    // leaving the former value in it.
    CString text = _T("stale");
    EXPECT_FALSE(cursor->ReadText(1, text));
    EXPECT_TRUE(text.IsEmpty());
}

// 64-bit integers as the engine reads them, before the record sets' 32-bit
// check: exact, clamped beyond 64 bits, or no integer.
struct Int64Case {
    // Ends the test's name through EngineCaseName, so it must be unique in the table and hold no
    // spaces or punctuation.
    const char* name;
    ColumnType type;
    // An SQL expression, not a bare value: text brings its own quotes, and arithmetic is allowed.
    const char* literal;
    IntRead expected;
    // Compared when expected is Ok; the 0 of the NotInteger entries is a filler.
    std::int64_t value;
    // Set where the literal does not suit the declared type, so that a strictly typed engine would
    // refuse the insert.
    bool needsLooseTypes = false;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name rather
// than the bytes of the struct.
void PrintTo(const Int64Case& c, std::ostream* os) { *os << c.name; }

// Clamping still counts as Ok: 1e30 and the text 9223372036854775808, one above the maximum, both
// read as kMax64. Text must be a plain whole number, so '12.0' is refused although the DECIMAL
// 12.00 reads as 12. BigIntMin is written as a subtraction because 9223372036854775808, without
// its sign, does not fit 64 bits.
const Int64Case kInt64Cases[] = {
    {"Integer", ColumnType::Integer, "42", IntRead::Ok, 42},
    {"Negative", ColumnType::Integer, "-7", IntRead::Ok, -7},
    {"BigInt", ColumnType::BigInt, "1099511627776", IntRead::Ok, 1099511627776},
    {"BigIntMin", ColumnType::BigInt, "-9223372036854775807 - 1", IntRead::Ok, kMin64},
    {"IntegralDouble", ColumnType::Real, "42.0", IntRead::Ok, 42},
    {"Fraction", ColumnType::Real, "2.5", IntRead::NotInteger, 0},
    {"HugeDouble", ColumnType::Real, "1e30", IntRead::Ok, kMax64},
    {"IntegralDecimal", ColumnType::Decimal, "12.00", IntRead::Ok, 12},
    {"DecimalFraction", ColumnType::Decimal, "12.50", IntRead::NotInteger, 0},
    {"DigitsAsText", ColumnType::Text, "'12'", IntRead::Ok, 12},
    {"WordAsText", ColumnType::Text, "'7x'", IntRead::NotInteger, 0},
    {"PaddedText", ColumnType::Text, "' 12'", IntRead::NotInteger, 0},
    {"FractionAsText", ColumnType::Text, "'12.0'", IntRead::NotInteger, 0},
    {"OverflowingText", ColumnType::Text, "'9223372036854775808'", IntRead::Ok, kMax64},
    {"UnderflowingText", ColumnType::Text, "'-99999999999999999999'", IntRead::Ok, kMin64},
    {"WordInIntegerColumn", ColumnType::Integer, "'zz'", IntRead::NotInteger, 0, true},
};

// False for WordInIntegerColumn on PostgreSQL, whose INTEGER column would refuse 'zz' before any
// read; true for every other pairing.
bool Int64CaseApplies(const Capabilities& caps, const Int64Case& c)
{
    return !c.needsLooseTypes || caps.bLooseColumnTypes;
}

// The parameter is a tuple here, so this suite cannot derive from CursorTest and queries the
// connection itself. OnEngine takes the engine from the tuple's first element.
class Int64Test : public OnEngine<std::tuple<Engine, Int64Case>> {};

TEST_P(Int64Test, ReadsExactlyClampedOrNotAtAll)
{
    const Int64Case& c = std::get<1>(GetParam());
    m_database.CreateTable("V", {{"V", c.type}});
    m_database.InsertRow("V", {c.literal});
    auto cursor = QelDb::ConnectionOf(m_database.Db()).pConnection->Query(_T("SELECT V FROM V"), {});
    ASSERT_TRUE(cursor->Next());
    std::int64_t n = 0;
    EXPECT_EQ(cursor->ReadInt64(0, n), c.expected);
    // The number is checked for Ok results alone; for NotInteger the test asks nothing of n.
    if (c.expected == IntRead::Ok) {
        EXPECT_EQ(n, c.value);
    }
}

// Joins engine and case into names such as Sqlite_HugeDouble.
INSTANTIATE_TEST_SUITE_P(Engines, Int64Test, ::testing::ValuesIn(EngineCases(kInt64Cases, Int64CaseApplies)),
                         EngineCaseName<Int64Case>);

// Filter values go as bound parameters of either width, compared with integer
// columns of either width.
TEST_P(CursorTest, ParametersOfEveryWidthMatchExactly)
{
    // The wide values are chosen to expose truncation: cut to their low 32 bits, 2^40 and kMin64
    // become 0 and kMax64 becomes -1, and both 0 and -1 are rows of the table.
    const std::int64_t values[] = {0,
                                   -1,
                                   std::numeric_limits<std::int32_t>::max(),
                                   std::numeric_limits<std::int32_t>::min(),
                                   std::int64_t(1) << 40,
                                   kMin64,
                                   kMax64};
    // Tells whether an INTEGER column can hold v, both limits included: true for the first four
    // values, false for the last three.
    const auto fits = [](std::int64_t v) {
        return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
    };
    m_database.CreateTable("P", {{"N", ColumnType::Integer}, {"B", ColumnType::BigInt}});
    // A value too wide for N leaves NULL there, which no comparison matches, so a search for it in
    // N must find nothing. B holds every value.
    for (std::int64_t v : values) {
        m_database.InsertRow("P", {fits(v) ? std::to_string(v) : std::string("NULL"),
                                   v == kMin64 ? "-9223372036854775807 - 1" : std::to_string(v)});
    }
    for (std::int64_t v : values) {
        SCOPED_TRACE(v);
        auto cursor = Query("SELECT B FROM P WHERE B = ?", {v});
        ASSERT_TRUE(cursor->Next());
        std::int64_t n = 0;
        EXPECT_EQ(cursor->ReadInt64(0, n), IntRead::Ok);
        EXPECT_EQ(n, v);
        // The values are distinct, so a second row would mean that the parameter matched
        // inexactly.
        EXPECT_FALSE(cursor->Next());

        // An INTEGER column against a value it cannot hold matches nothing,
        // or, where the server takes the parameter for an INTEGER, is refused
        // as out of range: never a wrong row.
        if (fits(v) || !m_database.Caps().bIntegerParametersRangeChecked) {
            EXPECT_EQ(Query("SELECT N FROM P WHERE N = ?", {v})->Next(), fits(v));
        } else {
            // Next() is inside the lambda because the refusal may come when the query starts or
            // when its first row is fetched; either passes.
            const CDBException e = CatchDbException([&] { Query("SELECT N FROM P WHERE N = ?", {v})->Next(); });
            EXPECT_EQ(e.m_strSqlState, CString(_T("22003"))) << e.what();
        }
    }
}

// Short columns, which engines may bind, and the ones no caller read so far,
// which they may fetch only when asked: every value is exact whatever columns
// a cursor reads and in whatever order, and each query's later cursors read
// what its first ones did not.
TEST_P(CursorTest, ShortTextArrivesExactWhicheverColumnsAreReadInAnyOrder)
{
    const tstring cases[] = {
        _T(""),
        _T("plain"),
        _T("back\\slash \\x41 \\001 'quoted'"),
        _T("line\nfeed, return\r and both\r\n"),
        _T("  padded  "),
        tstring(40, _T('\u00e9')),
        [] {   // as many four-byte characters as the column holds
            // U+1F600 takes two UTF-16 units and four UTF-8 bytes, so these 40 characters are 80
            // units or 160 bytes. A buffer sized as one unit per character would cut the value
            // short.
            tstring s;
            for (int i = 0; i < 40; ++i)
                s += _T("\U0001F600");
            return s;
        }(),
    };
    // V and W hold the same text on both sides of an integer, so a value read from the wrong
    // column or a stale buffer shows up. The statement is written out because ColumnType has no
    // VARCHAR.
    m_database.Exec("CREATE TABLE SHORT (ID INTEGER, V VARCHAR(40), N INTEGER, W VARCHAR(40))");
    int id = 0;
    // IDs start at 1, and after the loop id is the number of rows, which bounds the reading loop
    // below.
    for (const tstring& value : cases) {
        const std::string n = std::to_string(++id);
        m_database.InsertRow("SHORT", {n, m_database.Text(value), n, m_database.Text(value)});
    }

    struct Pass {
        const char* name;
        std::vector<int> columns;   // in the order read
    };
    const Pass passes[] = {
        {"every column", {0, 1, 2, 3}},
        {"the leading two", {0, 1}},
        {"the last first", {3, 1, 0}},
        {"every column again", {0, 1, 2, 3}},
        {"the last alone", {3}},
    };
    for (const Pass& pass : passes) {
        // The statement is the same in every pass, so a later cursor follows ones that read other
        // columns. ORDER BY ties row n to cases[n - 1].
        auto cursor = Query("SELECT ID, V, N, W FROM SHORT ORDER BY ID");
        for (int row = 1; row <= id; ++row) {
            ASSERT_TRUE(cursor->Next()) << pass.name;
            const tstring& value = cases[static_cast<std::size_t>(row - 1)];
            for (int column : pass.columns) {
                // Columns 0 and 2 both hold the row number; 1 and 3 both hold the text.
                if (column == 0 || column == 2) {
                    std::int64_t n = 0;
                    ASSERT_EQ(cursor->ReadInt64(column, n), IntRead::Ok) << pass.name;
                    EXPECT_EQ(n, row) << pass.name;
                } else {
                    CString text;
                    ASSERT_TRUE(cursor->ReadText(column, text)) << pass.name;
                    EXPECT_TRUE(text.View() == value) << pass.name << ", row " << row << ", column " << column;
                }
            }
        }
        EXPECT_FALSE(cursor->Next()) << pass.name;
    }
}

TEST_P(CursorTest, CursorsOfOneConnectionWorkFromManyThreadsAtOnce)
{
    m_database.CreateTable("SHARED_ROWS", {{"ID", ColumnType::Integer}, {"NAME", ColumnType::Text}});
    for (int i = 1; i <= 40; ++i)
        m_database.InsertRow("SHARED_ROWS", {std::to_string(i), "'name " + std::to_string(i) + "'"});

    constexpr int kThreads = 8;
    // Threads count mismatches here, and the main thread checks the total once all have joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int round = 0; round < 25; ++round) {
                    // Spreads the threads over different starting rows: thread 3 in round 10 gets
                    // 85 % 40 + 1 = 6 and must read rows 6 to 40, which is 35 rows.
                    const int id = (t * 25 + round) % 40 + 1;
                    auto cursor = Query("SELECT ID, NAME FROM SHARED_ROWS WHERE ID >= ?", {id});
                    std::vector<std::pair<std::int64_t, CString>> rows;
                    while (cursor->Next()) {
                        std::int64_t n = 0;
                        CString name;
                        if (cursor->ReadInt64(0, n) != IntRead::Ok || !cursor->ReadText(1, name))
                            ++failures;
                        rows.emplace_back(n, name);
                    }
                    // The query has no ORDER BY, so the rows may come in any order and are sorted
                    // before being compared with consecutive IDs.
                    std::sort(rows.begin(), rows.end(),
                              [](const auto& a, const auto& b) { return a.first < b.first; });
                    int expected = id;
                    for (const auto& row : rows) {
                        if (row.first != expected || row.second != Wide("name " + std::to_string(expected)))
                            ++failures;
                        ++expected;
                    }
                    // The loop above finds gaps, repeats and foreign rows; the count finds rows
                    // missing at the end.
                    if (static_cast<int>(rows.size()) != 40 - id + 1)
                        ++failures;
                }
            } catch (const CDBException&) {
                // An exception that left the thread function would terminate the program. Here it
                // counts as one failure and ends this thread's remaining rounds.
                ++failures;
            }
        });
    }
    // The threads use this frame's variables by reference, so all must finish before the test
    // returns.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// A read the cursor cannot serve raises, through either read, one message
// naming the column, the query and why; the cursor stays usable after a read
// of a column it does not have.
TEST_P(CursorTest, MisreadsRaiseOneMessageNamingTheQuery)
{
    m_database.CreateTable("M", {{"I", ColumnType::Integer}, {"T", ColumnType::Text}});
    m_database.InsertRow("M", {"1", "'one'"});
    const std::string sql = "SELECT I, T FROM M";
    enum When { kBeforeFirstRow, kOnRow, kAfterLastRow };
    struct Misread {
        const char* pszWhat;
        When when;
        int nColumn;
        const char* pszWhy;
    };
    static const Misread kMisreads[] = {
        {"BeforeFirstRow", kBeforeFirstRow, 0, "there is no current row"},
        {"AfterLastRow", kAfterLastRow, 1, "there is no current row"},
        {"ColumnMinusOne", kOnRow, -1, "the query has 2 columns, numbered from 0"},
        {"ColumnPastTheLast", kOnRow, 2, "the query has 2 columns, numbered from 0"},
        {"ColumnFarPastTheLast", kOnRow, 1000, "the query has 2 columns, numbered from 0"},
    };
    for (const Misread& m : kMisreads) {
        for (const bool bAsText : {false, true}) {
            SCOPED_TRACE(std::string(m.pszWhat) + (bAsText ? " as text" : " as integer"));
            auto cursor = Query(sql);
            // The table has one row: a single Next() stands on it, and the second one below must
            // return false to pass the end.
            if (m.when != kBeforeFirstRow) {
                ASSERT_TRUE(cursor->Next());
            }
            if (m.when == kAfterLastRow) {
                ASSERT_FALSE(cursor->Next());
            }
            const CDBException e = CatchDbException([&] {
                std::int64_t n = 0;
                CString text;
                if (bAsText)
                    cursor->ReadText(m.nColumn, text);
                else
                    cursor->ReadInt64(m.nColumn, n);
            });
            const std::string message = e.m_strError.ToUtf8();
            // rfind with position 0 tests for a prefix: the result is 0 when the message starts
            // with this text. The reason is searched for separately.
            EXPECT_EQ(message.rfind("Cannot read column " + std::to_string(m.nColumn) + " of query '" + sql + "' on ", 0),
                      0u)
                << message;
            EXPECT_TRUE(Contains(e.m_strError, m.pszWhy)) << message;
            // The row must still be current after the refused read, so column 0 still gives its 1.
            if (m.when == kOnRow) {
                std::int64_t n = 0;
                EXPECT_EQ(cursor->ReadInt64(0, n), IntRead::Ok);
                EXPECT_EQ(n, 1);
            }
        }
    }
    auto cursor = Query(sql);
    // ColumnName applies the same column check, and needs no current row to do so: Next() has not
    // been called here.
    const CDBException e = CatchDbException([&] { cursor->ColumnName(2); });
    EXPECT_TRUE(Contains(e.m_strError, "Cannot read column 2 of query '" + sql + "'")) << e.m_strError.ToUtf8();
}

TEST_P(CursorTest, ExecuteRaisesOnBadSqlAndTheConnectionKeepsWorking)
{
    // The statement is cut off after its keywords. The steps that follow reuse the same connection
    // to create, fill and read a table.
    EXPECT_THROW(m_database.Exec("CREATE TABLE"), CDBException);
    m_database.CreateTable("AFTER_ERROR", {{"ID", ColumnType::Integer}});
    m_database.InsertRow("AFTER_ERROR", {"5"});
    auto cursor = Query("SELECT ID FROM AFTER_ERROR");
    ASSERT_TRUE(cursor->Next());
    CString text;
    // An INTEGER column can be read as text too, and gives its decimal digits.
    EXPECT_TRUE(cursor->ReadText(0, text));
    EXPECT_EQ(text, CString(_T("5")));
    EXPECT_FALSE(cursor->Next());
}

}  // namespace
