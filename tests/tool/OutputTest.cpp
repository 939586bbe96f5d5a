// The tool's output: JSON string escaping and the aligned table.
#include <gtest/gtest.h>

#include <afx.h>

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
        // DEL and '/' need no escape.
        {"\x7f/", "\"\x7f/\""},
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
