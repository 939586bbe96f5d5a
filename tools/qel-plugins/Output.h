// SPDX-License-Identifier: Apache-2.0
// Output.h - how qel-plugins prints records: an aligned table, JSON, CSV or
// tab-separated values, one record at a time as it is read.
//
// Works on UTF-8 cells so that the formatting can be checked without a
// database; the conversion from the record set's row happens in Commands.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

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

// Code points of well-formed UTF-8 text.
std::size_t CodePointCount(std::string_view utf8);

// The columns a terminal gives well-formed UTF-8 text, counted by grapheme
// cluster: East Asian wide and fullwidth characters and emoji presentation
// (an emoji, or a pictograph with U+FE0F) take two, a cluster's combining
// marks and joined parts none, everything else one. Meant for TerminalText's
// output, so an escaped control character counts as its escape.
std::size_t DisplayWidth(std::string_view utf8);

// A JSON string literal, quotes included, that decodes to exactly the text:
// '"' and '\' escaped; C0, DEL, C1, U+2028, U+2029 and the bidirectional
// controls as \uHHHH, so that the JSON is as safe on a terminal as the table;
// everything else (UTF-8 included) as it is. A byte that is not part of
// well-formed UTF-8 (which CString::ToUtf8 never gives) becomes \ufffd.
std::string JsonString(std::string_view utf8);

// A CSV field as RFC 4180 writes it: in double quotes, with each '"' doubled,
// when it holds a comma, a quote, CR or LF; as it is otherwise.
std::string CsvField(std::string_view utf8);

// A tab-separated field: '\', tab, LF and CR written as \\, \t, \n and \r, so
// that a field never splits the line; everything else as it is.
std::string TsvField(std::string_view utf8);

enum class Format { Table, Json, Csv, Tsv };

// A column of the output: its header (table, CSV, TSV), its JSON key, and
// whether its cells are numbers (right-aligned in the table, bare in JSON).
struct Column {
    std::string header;
    std::string key;
    bool number = false;
};

// One cell: a number for a number column, UTF-8 text otherwise.
struct Cell {
    std::int64_t number = 0;
    std::string text;
};

// Rows the table holds back to choose its column widths from, before it
// writes its header: a longer list is written as it is read, and a later cell
// wider than those rows' widest shifts the rest of its own line only.
inline constexpr std::size_t kTableWidthRows = 1000;

// Writes records as they come. The table holds back its first
// kTableWidthRows rows to choose its column widths (numbers right-aligned,
// text left-aligned and shown as TerminalText, two blanks between columns,
// no trailing blanks) and writes each later row at once; JSON, CSV and TSV
// write every row at once. JSON is an array of objects, one a line ("[]" when
// empty), or, with single, the one object. CSV ends its lines with CR LF, as
// RFC 4180 says. Nothing more is formatted once out has failed.
class RecordWriter {
public:
    RecordWriter(std::ostream& out, Format format, std::vector<Column> columns, bool header, bool single = false);

    // One record, a cell for each column.
    void Add(const std::vector<Cell>& cells);
    // Writes what is held back, the end of a JSON array, and flushes.
    void Finish();

private:
    void WriteTableLine(const std::vector<std::string>& shown);
    void FlushTable();

    std::ostream& m_out;
    Format m_format;
    std::vector<Column> m_columns;
    bool m_bHeader;
    bool m_bSingle;
    std::size_t m_nRows = 0;
    bool m_bWidthsChosen = false;
    std::vector<std::size_t> m_widths;
    std::vector<std::vector<std::string>> m_held;   // the table's first rows, as shown
    std::string m_line;
};

// The four columns of a plug-in, and its cells.
std::vector<Column> PluginColumns();
std::vector<Cell> PluginCells(const PluginRow& row);

// The rows of a result, made one at a time as they are written.
using RowAt = std::function<PluginRow(std::size_t)>;

// Plug-ins as a table with the header "ID  NAME  TYPE  GUID" (RecordWriter),
// or as a JSON array; each row is made only as it is needed, and none once
// out has failed.
void WriteTable(std::ostream& out, std::size_t nRows, const RowAt& rowAt);
void WriteJsonArray(std::ostream& out, std::size_t nRows, const RowAt& rowAt);

// The same as whole strings, for a few rows at hand.
std::string FormatTable(const std::vector<PluginRow>& rows);
// {"id": 1, "name": "...", "type": 2, "guid": "..."}
std::string FormatJsonObject(const PluginRow& row);
std::string FormatJsonArray(const std::vector<PluginRow>& rows);

}  // namespace QelPluginsTool
