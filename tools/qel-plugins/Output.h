// SPDX-License-Identifier: Apache-2.0
// Output.h - how qel-plugins prints plug-ins: an aligned table or JSON.
//
// Works on UTF-8 rows so that the formatting can be checked without a
// database; the conversion from Plugin happens in Commands.cpp, one row at a
// time, as each row is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <afx.h>

namespace QelPluginsTool {

struct PluginRow {
    std::int32_t id = 0;
    std::string name;   // UTF-8
    std::int32_t type = 0;
    std::string guid;   // UTF-8
};

// Text as it may go to a terminal: nothing in it can move the cursor, change
// the terminal's state, break a line or reorder what is shown. C0 controls and
// DEL become \xHH; C1 controls, the line and paragraph separators (U+2028,
// U+2029) and the bidirectional controls become \uHHHH; a byte that is not
// part of well-formed UTF-8 becomes \xHH. Everything else stays as it is.
std::string TerminalText(std::string_view utf8);

// Code points of well-formed UTF-8 text: the width the table gives it. Wide
// and combining characters are not accounted for; it is an honest
// approximation, not a terminal's idea of width.
std::size_t CodePointCount(std::string_view utf8);

// A JSON string literal, quotes included, that decodes to exactly the text:
// '"' and '\' escaped; C0, DEL, C1, U+2028, U+2029 and the bidirectional
// controls as \uHHHH, so that the JSON is as safe on a terminal as the table;
// everything else (UTF-8 included) as it is. A byte that is not part of
// well-formed UTF-8 (which CString::ToUtf8 never gives) becomes \ufffd.
std::string JsonString(std::string_view utf8);

// The rows of a result, made one at a time as they are written.
using RowAt = std::function<PluginRow(std::size_t)>;

// How many code points each cell of a row takes in the table, as shown.
struct CellWidths {
    std::size_t id = 0;
    std::size_t name = 0;
    std::size_t type = 0;
    std::size_t guid = 0;
};
// The widths of a row's cells, where they are known without making the row.
using WidthsAt = std::function<CellWidths(std::size_t)>;

// The widths of a number and of UTF-16 text as the table shows them:
// DecimalWidth(n) is the length of its decimal digits and sign, and
// TerminalWidth(text) is CodePointCount(TerminalText(text as UTF-8)), counted
// on the UTF-16 units themselves.
std::size_t DecimalWidth(std::int32_t n);
std::size_t TerminalWidth(tstring_view utf16);

// Header line "ID  NAME  TYPE  GUID" and one line per row; numbers right-
// aligned, text left-aligned and shown as TerminalText, no trailing blanks.
// The column widths take one pass over the rows (through widthsAt when
// given, else through the rows themselves) and the lines a second one; each
// line is written as soon as it is formatted, and writing stops once out has
// failed.
void WriteTable(std::ostream& out, std::size_t nRows, const RowAt& rowAt, const WidthsAt& widthsAt = {});
// An array of JSON objects, one a line; "[]" when empty. Ends with a newline.
// Written row by row; stops once out has failed.
void WriteJsonArray(std::ostream& out, std::size_t nRows, const RowAt& rowAt);

// The same as whole strings, for a few rows at hand.
std::string FormatTable(const std::vector<PluginRow>& rows);
// {"id": 1, "name": "...", "type": 2, "guid": "..."}
std::string FormatJsonObject(const PluginRow& row);
std::string FormatJsonArray(const std::vector<PluginRow>& rows);

}  // namespace QelPluginsTool
