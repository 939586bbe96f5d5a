// SPDX-License-Identifier: Apache-2.0
// The tool's output: JSON string escaping and the aligned table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <streambuf>

#include <afx.h>

#include "Commands.h"
#include "Output.h"

using namespace QelPluginsTool;

namespace {

TEST(JsonString, EscapesWhatJsonRequiresAndKeepsUtf8)
{
    const struct {
        std::string_view text;
        std::string_view json;
    } cases[] = {
        {"", R"("")"},
        {"PDF Export", R"("PDF Export")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\plugins\\x.dll", R"("C:\\plugins\\x.dll")"},
        {"a\nb", R"("a\u000ab")"},
        {"\t\r\b\f", R"("\u0009\u000d\u0008\u000c")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {std::string_view("a\0b", 3), R"("a\u0000b")"},
        // '/' needs no escape; DEL, C1, the line separators and the
        // bidirectional controls are escaped too, so that JSON on a terminal
        // is as safe as the table, and decode to the same text.
        {"\x7f/", R"("\u007f/")"},
        {"\xC2\x85\xC2\x9B", R"("\u0085\u009b")"},
        {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAE", R"("\u2028\u2029\u202e")"},
        {"\xC2\xA0\xE2\x80\x8B", "\"\xC2\xA0\xE2\x80\x8B\""},
        {"\xC3\x89tiquettes", "\"\xC3\x89tiquettes\""},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(JsonString(c.text), c.json);
    }
}

TEST(JsonString, TakesWhatCStringHandsOverAsUtf8)
{
    // The tool feeds JsonString with CString::ToUtf8: a surrogate pair becomes
    // one four-byte sequence, and a lone surrogate U+FFFD, never a stray byte.
    const struct {
        const TCHAR* text;
        std::string_view json;
    } cases[] = {
        {_T("\U0001F600 Viewer"), "\"\xF0\x9F\x98\x80 Viewer\""},
        {_T("\u00C9t\u00E9"), "\"\xC3\x89t\xC3\xA9\""},
        {_T("a\"\\\t"), R"("a\"\\\u0009")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonString(CString(c.text).ToUtf8()), c.json);

    const TCHAR lone[] = {_T('x'), static_cast<TCHAR>(0xD800), _T('y'), 0};
    EXPECT_EQ(JsonString(CString(lone).ToUtf8()), "\"x\xEF\xBF\xBDy\"");
}

TEST(TerminalText, ShowsEveryControlCharacterEscapedAndKeepsTheRest)
{
    const struct {
        std::string_view text;
        std::string_view shown;
    } cases[] = {
        {"PDF Export", "PDF Export"},
        {"\xC3\x89tiquettes \xE6\x97\xA5 \xF0\x9F\x98\x80", "\xC3\x89tiquettes \xE6\x97\xA5 \xF0\x9F\x98\x80"},
        // C0: cursor movement, colours, line breaks, the terminal's title.
        {"\x1b[2J\x1b[31mred", R"(\x1b[2J\x1b[31mred)"},
        {"a\nb\rc\td", R"(a\x0ab\x0dc\x09d)"},
        {"\x1b]0;title\x07", R"(\x1b]0;title\x07)"},
        {std::string_view("\0\x01\x1f", 3), R"(\x00\x01\x1f)"},
        {"\x7f", R"(\x7f)"},
        // C1 as characters (CSI, NEL), and the separators that break lines.
        {"\xC2\x9B" "31m", R"(\u009b31m)"},
        {"a\xC2\x85" "b", R"(a\u0085b)"},
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"(a\u2028b\u2029)"},
        // Bidirectional controls, which reorder what follows them.
        {"\xE2\x80\xAE" "evil", R"(\u202eevil)"},
        {"\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F", R"(\u2066x\u2069\u200f)"},
        // Bytes that are no UTF-8: a raw C1 byte, a cut sequence, an overlong
        // form, an encoded surrogate, beyond U+10FFFF.
        {"\x9b" "31m", R"(\x9b31m)"},
        {"x\xC3", R"(x\xc3)"},
        {"\xC0\xAF", R"(\xc0\xaf)"},
        {"\xED\xA0\x80", R"(\xed\xa0\x80)"},
        {"\xF4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(TerminalText(c.text), c.shown);
    }
}

TEST(FormatTable, ANameCanNeitherBreakALineNorForgeARow)
{
    const std::vector<PluginRow> rows = {
        {1, "Viewer\n  666  Forged row    9  {F}", 3, "{A}\r"},
        {2, "\x1b[1A\x1b[2KHidden", 3, "{B}\xE2\x80\xA8"},
    };
    EXPECT_EQ(FormatTable(rows),
              "ID  NAME                                   TYPE  GUID\n"
              " 1  Viewer\\x0a  666  Forged row    9  {F}     3  {A}\\x0d\n"
              " 2  \\x1b[1A\\x1b[2KHidden                      3  {B}\\u2028\n");
}

// The columns a terminal gives text, by grapheme cluster.
TEST(DisplayWidth, CountsTheColumnsATerminalGivesEachCluster)
{
    const struct {
        const char* text;
        std::size_t width;
    } cases[] = {
        {"", 0},
        {"PDF Export", 10},
        {"\xC3\x89t\xC3\xA9", 3},                               // precomposed accents
        {"E\xCC\x81te\xCC\x81", 3},                             // combining acute accents
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 6},            // CJK, wide
        {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", 6},            // Hangul syllables, wide
        {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 2},            // Hangul jamo, one cluster
        {"\xEF\xBC\xA1\xEF\xBC\xA2", 4},                        // fullwidth A B
        {"\xEF\xBD\xB1", 1},                                    // halfwidth katakana
        {"\xF0\x9F\x98\x80!", 3},                               // emoji
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 2},   // joined family
        {"\xE2\x9D\xA4\xEF\xB8\x8F", 2},                        // heart with emoji presentation
        {"\xE2\x9D\xA4", 1},                                    // heart as text
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},                // a flag
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2},                // emoji with skin tone
        {"a\xE2\x80\x8B" "b", 2},                               // zero width space
        {"\\x1b[0m", 7},                                        // an escape as TerminalText shows it
        {"\\u202e", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DisplayWidth(c.text), c.width);
    }
}

// Names of every script and kind, each with the columns a terminal gives it
// as shown (counted by hand): the GUID column starts at the same display
// column on every row, the header's included.
TEST(FormatTable, AlignsColumnsByDisplayWidth)
{
    const struct {
        const char* name;
        std::size_t width;
    } names[] = {
        {"Plain ASCII", 11},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE5\x90\x8D\xE5\x89\x8D", 12},   // CJK
        {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xEC\x9D\xB4\xEB\xA6\x84", 11},               // Hangul
        {"Emoji \xF0\x9F\x98\x80 \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 "
         "\xE2\x9D\xA4\xEF\xB8\x8F", 14},                                                    // emoji, ZWJ, VS16
        {"Cafe\xCC\x81 Re\xCC\x81sume\xCC\x81", 11},                                         // combining accents
        {"\xEF\xBC\xA6\xEF\xBD\x95\xEF\xBD\x8C\xEF\xBD\x8C", 8},                             // fullwidth
        {"Tab\there\x1b[1m", 18},                     // shown as Tab\x09here\x1b[1m
        {"\xE2\x80\xAEreversed", 14},                 // shown as \u202ereversed
    };
    std::vector<PluginRow> rows;
    std::size_t widest = 4;   // NAME
    for (const auto& n : names) {
        rows.push_back({static_cast<std::int32_t>(rows.size() + 1), n.name, 1, "{G}"});
        widest = std::max(widest, n.width);
    }
    // "ID  NAME...  TYPE  GUID": the GUID starts 2 + 2 + widest + 2 + 4 + 2
    // columns in; before it, each row holds its ID, its name as shown and
    // blanks, and only the name is wider than its bytes or narrower.
    const std::size_t guidColumn = 2 + 2 + widest + 2 + 4 + 2;
    std::istringstream lines(FormatTable(rows));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.find("GUID"), guidColumn) << line;
    for (const auto& n : names) {
        ASSERT_TRUE(std::getline(lines, line));
        SCOPED_TRACE(line);
        const std::string shown = TerminalText(n.name);
        const std::size_t nameAt = line.find(shown);
        const std::size_t guidAt = line.find("{G}");
        ASSERT_EQ(nameAt, 4u);
        ASSERT_NE(guidAt, std::string::npos);
        EXPECT_EQ(guidAt - shown.size() + n.width, guidColumn);
    }
    EXPECT_FALSE(std::getline(lines, line));
}

TEST(CsvAndTsv, KeepEveryFieldOnItsOwnPlace)
{
    const struct {
        const char* text;
        const char* csv;
        const char* tsv;
    } cases[] = {
        {"", "", ""},
        {"PDF Export", "PDF Export", "PDF Export"},
        {"a,b", "\"a,b\"", "a,b"},
        {"say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\""},
        {"two\nlines\r", "\"two\nlines\r\"", "two\\nlines\\r"},
        {"tab\there", "tab\there", "tab\\there"},
        {"back\\slash", "back\\slash", "back\\\\slash"},
        {" padded ", " padded ", " padded "},
        {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CsvField(c.text), c.csv);
        EXPECT_EQ(TsvField(c.text), c.tsv);
    }

    std::ostringstream csv;
    RecordWriter csvWriter(csv, Format::Csv, PluginColumns(), true);
    csvWriter.Add(PluginCells({-7, "a,\"b\"", 3, "{G}"}));
    csvWriter.Finish();
    std::ostringstream tsv;
    RecordWriter tsvWriter(tsv, Format::Tsv, PluginColumns(), false);
    tsvWriter.Add(PluginCells({-7, "a\tb", 3, ""}));
    tsvWriter.Finish();
#ifdef _WIN32
    const char* const csvEnd = "\n";   // the text stream makes it CR LF
#else
    const char* const csvEnd = "\r\n";
#endif
    EXPECT_EQ(csv.str(), std::string("ID,NAME,TYPE,GUID") + csvEnd + "-7,\"a,\"\"b\"\"\",3,{G}" + csvEnd);
    EXPECT_EQ(tsv.str(), "-7\ta\\tb\t3\t\n");
}

// Rows go out as they come: a table once it has its first rows for the
// widths, the other formats at once; and the header can be left out.
TEST(RecordWriter, WritesRowsAsTheyCome)
{
    for (const Format format : {Format::Table, Format::Json, Format::Csv, Format::Tsv}) {
        SCOPED_TRACE(static_cast<int>(format));
        std::ostringstream out;
        RecordWriter writer(out, format, PluginColumns(), true);
        const std::size_t nHeld = format == Format::Table ? kTableWidthRows : 1;
        for (std::size_t i = 0; i < nHeld; ++i) {
            EXPECT_EQ(out.str().find("Row"), std::string::npos) << i;
            writer.Add(PluginCells({static_cast<std::int32_t>(i), "Row", 1, "{G}"}));
        }
        EXPECT_NE(out.str().find("Row"), std::string::npos);
        // A later, wider row is written at once and shifts only itself.
        const std::size_t before = out.str().size();
        writer.Add(PluginCells({123456789, "A much longer name than any before", 1, "{L}"}));
        EXPECT_GT(out.str().size(), before);
        writer.Finish();
    }

    const std::vector<PluginRow> rows = {{1, "x", 2, "{G}"}, {22, "long name", 2, "{H}"}};
    for (const bool header : {true, false}) {
        std::ostringstream out;
        RecordWriter writer(out, Format::Table, PluginColumns(), header);
        for (const PluginRow& row : rows)
            writer.Add(PluginCells(row));
        writer.Finish();
        EXPECT_EQ(out.str(), header ? FormatTable(rows)
                                    : " 1  x          2  {G}\n"
                                      "22  long name  2  {H}\n");
    }
}

// A stream whose device is full after the first few bytes.
class FullDevice : public std::streambuf {
protected:
    int_type overflow(int_type ch) override
    {
        if (m_nRoom == 0) {
            errno = ENOSPC;
            return traits_type::eof();
        }
        --m_nRoom;
        return ch;
    }

private:
    int m_nRoom = 10;
};

TEST(Output, AFailedWriteStopsTheOutputAndIsReported)
{
    std::vector<PluginRow> rows(1000, PluginRow{1, "name", 2, "{G}"});
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "table");
        FullDevice device;
        std::ostream out(&device);
        std::size_t nMade = 0;
        const RowAt rowAt = [&](std::size_t i) {
            ++nMade;
            return rows[i];
        };
        json ? WriteJsonArray(out, rows.size(), rowAt) : WriteTable(out, rows.size(), rowAt);
        EXPECT_FALSE(out);
        EXPECT_LT(nMade, json ? 10u : rows.size() + 10);   // nothing formatted once it failed
    }

    FullDevice device;
    std::ostream out(&device);
    std::ostringstream err;
    EXPECT_EQ(QelPluginsTool::Run({"--help"}, out, err), QelPluginsTool::ExitOutputError);
    EXPECT_THAT(err.str(), ::testing::StartsWith("qel-plugins: cannot write the output: "));
    EXPECT_THAT(err.str(), ::testing::HasSubstr(std::strerror(ENOSPC)));
}

TEST(CodePointCount, CountsCodePointsNotBytes)
{
    EXPECT_EQ(CodePointCount(""), 0u);
    EXPECT_EQ(CodePointCount("abc"), 3u);
    EXPECT_EQ(CodePointCount("\xC3\x89t\xC3\xA9"), 3u);
    EXPECT_EQ(CodePointCount("\xE6\x97\xA5\xE6\x9C\xAC"), 2u);
    EXPECT_EQ(CodePointCount("\xF0\x9F\x98\x80!"), 2u);
}

TEST(FormatTable, AlignsColumnsByCodePoints)
{
    const std::vector<PluginRow> rows = {
        {7, "\xC3\x89tiquettes Export", 2, "{A}"},
        {-123, "X", 14, "{B}"},
    };
    EXPECT_EQ(FormatTable(rows),
              "  ID  NAME               TYPE  GUID\n"
              "   7  \xC3\x89tiquettes Export     2  {A}\n"
              "-123  X                    14  {B}\n");
}

TEST(FormatTable, LeavesNoTrailingBlanks)
{
    EXPECT_EQ(FormatTable({}), "ID  NAME  TYPE  GUID\n");
    EXPECT_EQ(FormatTable({{1, "", 1, ""}, {22, "Long name", 1, "{G}"}}),
              "ID  NAME       TYPE  GUID\n"
              " 1                1\n"
              "22  Long name     1  {G}\n");
}

TEST(FormatJson, WritesObjectsWithTheFourKeys)
{
    const PluginRow row{203, "say \"hi\"", -2, "{G}"};
    EXPECT_EQ(FormatJsonObject(row), R"({"id": 203, "name": "say \"hi\"", "type": -2, "guid": "{G}"})");
    EXPECT_EQ(FormatJsonArray({}), "[]\n");
    EXPECT_EQ(FormatJsonArray({row, {1, "b", 3, ""}}),
              "[\n"
              "  {\"id\": 203, \"name\": \"say \\\"hi\\\"\", \"type\": -2, \"guid\": \"{G}\"},\n"
              "  {\"id\": 1, \"name\": \"b\", \"type\": 3, \"guid\": \"\"}\n"
              "]\n");
}

}  // namespace
