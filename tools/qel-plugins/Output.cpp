// SPDX-License-Identifier: Apache-2.0
// Output.cpp - table, JSON, CSV and TSV formatting of records.
#include "Output.h"

#include <algorithm>
#include <ostream>
#include <sstream>

#include <utf8proc.h>

namespace QelPluginsTool {

namespace {

// Turns records of text and number cells into an aligned table, JSON, CSV or TSV on a stream. A
// RecordWriter is built with its columns, takes records through Add and needs Finish after the
// last one; the Write and Format functions at the end wrap that sequence for plug-in rows. CSV,
// TSV and JSON records go to the stream as they are added, while table rows are held until the
// column widths are chosen. Text cells pass through TerminalText, JsonString, CsvField or
// TsvField, depending on the format. Once the stream has failed, further records are dropped.
constexpr char kHex[] = "0123456789abcdef";
// The length of the well-formed UTF-8 sequence at the start of text and its
// code point, or 0 when text does not start with one.
std::size_t DecodeUtf8(std::string_view text, char32_t& cp)
{
    // The first byte is read without a check, so text must not be empty; the callers' loops see to
    // that.
    const auto b0 = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and above would pass U+10FFFF, so
    // neither range is accepted. min is the smallest code point that needs the chosen length.
    if (b0 >= 0xC2 && b0 <= 0xDF)
        length = 2, cp = b0 & 0x1Fu, min = 0x80;
    else if (b0 >= 0xE0 && b0 <= 0xEF)
        length = 3, cp = b0 & 0x0Fu, min = 0x800;
    else if (b0 >= 0xF0 && b0 <= 0xF4)
        length = 4, cp = b0 & 0x07u, min = 0x10000;
    else
        return 0;
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Refuses what the byte ranges let through: E0 80 80 is overlong (0 is below 0x800), F4 90 80
    // 80 gives 0x110000, and ED A0 80 gives the surrogate 0xD800. cp has been changed by then, so
    // callers must look at the length first.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

// The length of the printable ASCII that text starts with (without '"' and
// '\\' for JSON, which escapes them).
std::size_t PrintableAsciiPrefix(std::string_view text, bool bForJson = false)
{
    std::size_t i = 0;
    while (i < text.size()) {
        // Unsigned, because a plain char may be negative for bytes from 0x80 up.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte >= 0x7F || (bForJson && (byte == '"' || byte == '\\')))
            break;
        ++i;
    }
    return i;
}

// Characters that steer a terminal or what it shows, beyond C0 and DEL.
bool IsSteering(char32_t cp)
{
    return (cp >= 0x80 && cp <= 0x9F)                    // C1 controls, NEL among them
           || cp == 0x2028 || cp == 0x2029               // line and paragraph separators
           || cp == 0x061C || cp == 0x200E || cp == 0x200F   // bidirectional marks
           || (cp >= 0x202A && cp <= 0x202E)             // embeddings and overrides
           || (cp >= 0x2066 && cp <= 0x2069);            // isolates
}

void AppendHexByte(std::string& out, unsigned char byte)
{
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

// \uHHHH, for code points of the Basic Multilingual Plane.
void AppendUnicodeEscape(std::string& out, char32_t cp)
{
    // Exactly four digits are written, so higher bits would be lost. The callers pass only control
    // characters and what IsSteering accepts, none above U+2069.
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(cp >> shift) & 0x0F];
}

}  // namespace

// A backslash already in the text is not escaped, so the result is for reading and cannot be
// turned back: a name that spells out \x1b looks the same as an escaped ESC byte.
std::string TerminalText(std::string_view utf8)
{
    // Names and GUIDs are mostly printable ASCII, which is taken in one piece.
    std::size_t i = PrintableAsciiPrefix(utf8);
    std::string out(utf8.substr(0, i));
    if (i == utf8.size())
        return out;
    out.reserve(utf8.size() + 8);
    while (i < utf8.size()) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            out += utf8[i++];
            continue;
        }
        char32_t cp = 0;
        const std::size_t length = DecodeUtf8(utf8.substr(i), cp);
        // A malformed sequence costs one byte only, so decoding picks up again at the next: C3 41
        // becomes \xc3 followed by A. C0 controls and DEL are single bytes, so byte is the whole
        // character here.
        if (length == 0 || cp < 0x20 || cp == 0x7F) {
            AppendHexByte(out, byte);
            ++i;
        } else if (IsSteering(cp)) {
            AppendUnicodeEscape(out, cp);
            i += length;
        } else {
            out.append(utf8.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::size_t CodePointCount(std::string_view utf8)
{
    // Every code point has exactly one byte that is not a continuation byte.
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char ch) {
        return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    }));
}

std::string JsonString(std::string_view utf8)
{
    std::string result;
    result.reserve(utf8.size() + 2);
    result += '"';
    std::size_t i = PrintableAsciiPrefix(utf8, true);
    result.append(utf8.substr(0, i));
    while (i < utf8.size()) {
        const char ch = utf8[i];
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            result += '\\';
            result += ch;
            ++i;
            continue;
        }
        if (byte >= 0x20 && byte < 0x7F) {
            result += ch;
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t length = DecodeUtf8(utf8.substr(i), cp);
        if (length == 0) {
            // One replacement for each byte that cannot be decoded, so a broken sequence of two
            // bytes may give two.
            result += "\\ufffd";   // JSON is UTF-8; no stray byte goes out
            ++i;
        } else if (cp < 0x20 || cp == 0x7F || IsSteering(cp)) {
            AppendUnicodeEscape(result, cp);
            i += length;
        } else {
            result.append(utf8.substr(i, length));
            i += length;
        }
    }
    result += '"';
    return result;
}

std::size_t DisplayWidth(std::string_view utf8)
{
    const std::size_t nAscii = PrintableAsciiPrefix(utf8);
    if (nAscii == utf8.size())
        return nAscii;
    // The printable ASCII before the last one of it is a cluster of its own,
    // one column each; the rest is taken cluster by cluster.
    const std::size_t start = nAscii == 0 ? 0 : nAscii - 1;
    // The last ASCII character is left to the loop because a combining mark may follow and join
    // it. For "ab" and U+0301, width starts at 1 and the cluster of b and its mark adds 1, giving
    // 2.
    std::size_t width = start;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()) + start;
    auto nLeft = static_cast<utf8proc_ssize_t>(utf8.size() - start);
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    std::size_t cluster = 0;   // the width of the cluster being read
    bool bPictograph = false;  // whether that cluster starts with one
    while (nLeft > 0) {
        utf8proc_int32_t cp = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(p, nLeft, &cp);
        if (length <= 0) {
            // The pending cluster is not lost: with previous at -1, the next code point starts a
            // new cluster and adds it, or the return does.
            ++width;   // TerminalText leaves no such byte; counted as its U+FFFD would be
            ++p, --nLeft;
            previous = -1;
            continue;
        }
        p += length, nLeft -= length;
        // state carries what utf8proc must remember between pairs, such as whether a regional
        // indicator already has its partner, so the code points have to be passed in order.
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state)) {
            width += cluster;
            // Only the first code point sets the cluster's width; later ones add nothing, apart
            // from the two variation selectors below. The second half of a flag thus leaves the 2
            // as it is.
            const int columns = utf8proc_charwidth(cp);
            cluster = columns > 0 ? static_cast<std::size_t>(columns) : 0;
            bPictograph = utf8proc_get_property(cp)->boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
            // A pair of regional indicators is a flag, shown as one emoji.
            if (cp >= 0x1F1E6 && cp <= 0x1F1FF)
                cluster = 2;
        } else if (cp == 0xFE0F && bPictograph) {
            // U+2764 followed by U+FE0F counts two columns, whatever utf8proc_charwidth gave for
            // U+2764.
            cluster = 2;   // emoji presentation asked for
        } else if (cp == 0xFE0E && bPictograph) {
            cluster = 1;   // text presentation asked for
        }
        previous = cp;
    }
    // The last cluster has no successor to add it to width.
    return width + cluster;
}

std::string CsvField(std::string_view utf8)
{
    if (utf8.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(utf8);
    // A quote inside the field is doubled: a"b becomes "a""b".
    std::string field = "\"";
    for (const char ch : utf8) {
        if (ch == '"')
            field += '"';
        field += ch;
    }
    field += '"';
    return field;
}

// Escaping the backslash as well keeps the result reversible: a real tab becomes \t, while a
// backslash followed by t becomes \\t.
std::string TsvField(std::string_view utf8)
{
    std::string field;
    field.reserve(utf8.size());
    for (const char ch : utf8) {
        switch (ch) {
        case '\\': field += "\\\\"; break;
        case '\t': field += "\\t"; break;
        case '\n': field += "\\n"; break;
        case '\r': field += "\\r"; break;
        default: field += ch; break;
        }
    }
    return field;
}

namespace {

// CSV's lines end with CR LF. The Windows C runtime's text mode writes '\n'
// as CR LF already.
#ifdef _WIN32
constexpr char kCsvLineEnd[] = "\n";
#else
constexpr char kCsvLineEnd[] = "\r\n";
#endif

std::string Shown(const Column& column, const Cell& cell)
{
    return column.number ? std::to_string(cell.number) : TerminalText(cell.text);
}

}  // namespace

// m_widths takes its size from the member m_columns, as the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so m_columns must stay declared ahead
// of m_widths.
RecordWriter::RecordWriter(std::ostream& out, Format format, std::vector<Column> columns, bool header, bool single)
    : m_out(out), m_format(format), m_columns(std::move(columns)), m_bHeader(header), m_bSingle(single),
      m_widths(m_columns.size(), 0)
{
    // Written at once, so that even a list without records has its header line. A table's header
    // has to wait for the widths, and JSON has none.
    if (m_format == Format::Csv || m_format == Format::Tsv) {
        if (m_bHeader) {
            for (std::size_t c = 0; c < m_columns.size(); ++c) {
                if (c > 0)
                    m_line += m_format == Format::Csv ? ',' : '\t';
                m_line += m_format == Format::Csv ? CsvField(m_columns[c].header) : TsvField(m_columns[c].header);
            }
            m_line += m_format == Format::Csv ? kCsvLineEnd : "\n";
            m_out << m_line;
        }
    }
}

// cells must hold at least one cell for each column, in the same order; the indexing below is not
// checked.
void RecordWriter::Add(const std::vector<Cell>& cells)
{
    if (!m_out)
        return;
    const std::size_t nRow = m_nRows++;
    switch (m_format) {
    case Format::Table: {
        std::vector<std::string> shown(m_columns.size());
        for (std::size_t c = 0; c < m_columns.size(); ++c)
            shown[c] = Shown(m_columns[c], cells[c]);
        // The widths are final by now. A later cell that is wider is written whole and pushes the
        // rest of its line to the right.
        if (m_bWidthsChosen) {
            WriteTableLine(shown);
            return;
        }
        m_held.push_back(std::move(shown));
        // The row that completes the batch is written with it; after that, rows are no longer
        // held.
        if (m_held.size() == kTableWidthRows)
            FlushTable();
        return;
    }
    case Format::Json: {
        m_line.clear();
        // The separator goes before a record, since Add cannot know whether another follows. Two
        // records give "[", the first, a comma, the second, and Finish closes the array.
        if (!m_bSingle)
            m_line += nRow == 0 ? "[\n  " : ",\n  ";
        m_line += '{';
        for (std::size_t c = 0; c < m_columns.size(); ++c) {
            if (c > 0)
                m_line += ", ";
            // Keys are written as they are, so a column's key must need no JSON escaping.
            m_line += '"' + m_columns[c].key + "\": ";
            m_line += m_columns[c].number ? std::to_string(cells[c].number) : JsonString(cells[c].text);
        }
        m_line += '}';
        if (m_bSingle)
            m_line += '\n';
        m_out << m_line;
        return;
    }
    case Format::Csv:
    case Format::Tsv: {
        const bool csv = m_format == Format::Csv;
        m_line.clear();
        for (std::size_t c = 0; c < m_columns.size(); ++c) {
            if (c > 0)
                m_line += csv ? ',' : '\t';
            if (m_columns[c].number)
                m_line += std::to_string(cells[c].number);
            else
                m_line += csv ? CsvField(cells[c].text) : TsvField(cells[c].text);
        }
        m_line += csv ? kCsvLineEnd : "\n";
        m_out << m_line;
        return;
    }
    }
}

void RecordWriter::Finish()
{
    // A list shorter than kTableWidthRows is still held here and would be lost without this call.
    // With no rows at all, it writes just the header, if one is wanted.
    if (m_format == Format::Table && !m_bWidthsChosen)
        FlushTable();
    // Without records, Add never wrote the opening bracket, so both brackets come from here.
    if (m_format == Format::Json && !m_bSingle && m_out)
        m_out << (m_nRows == 0 ? "[]\n" : "\n]\n");
    m_out.flush();
}

void RecordWriter::FlushTable()
{
    std::vector<std::string> header(m_columns.size());
    for (std::size_t c = 0; c < m_columns.size(); ++c) {
        header[c] = m_columns[c].header;
        // Without a header, its text must not widen a column, so the widths then come from the
        // rows alone.
        m_widths[c] = m_bHeader ? DisplayWidth(header[c]) : 0;
    }
    for (const std::vector<std::string>& row : m_held) {
        for (std::size_t c = 0; c < m_columns.size(); ++c)
            m_widths[c] = std::max(m_widths[c], DisplayWidth(row[c]));
    }
    m_bWidthsChosen = true;
    if (m_bHeader)
        WriteTableLine(header);
    for (std::size_t i = 0; i < m_held.size() && m_out; ++i)
        WriteTableLine(m_held[i]);
    m_held.clear();
    m_held.shrink_to_fit();
    // The first lines go out now, not when the buffer fills.
    m_out.flush();
}

void RecordWriter::WriteTableLine(const std::vector<std::string>& shown)
{
    m_line.clear();
    for (std::size_t c = 0; c < m_columns.size(); ++c) {
        if (c > 0)
            m_line += "  ";
        // The sizes are unsigned, so the min keeps a cell wider than its column from wrapping
        // round: width 4 and cell 7 give a pad of 0, width 4 and cell 1 give 3.
        const std::size_t pad = m_widths[c] - std::min(m_widths[c], DisplayWidth(shown[c]));
        // Numbers are padded on the left so that their digits line up, text on the right.
        if (m_columns[c].number)
            m_line.append(pad, ' ');
        m_line += shown[c];
        if (!m_columns[c].number && c + 1 < m_columns.size())
            m_line.append(pad, ' ');
    }
    // An empty last column would leave the separator hanging.
    while (!m_line.empty() && m_line.back() == ' ')
        m_line.pop_back();
    m_line += '\n';
    m_out << m_line;
}

std::vector<Column> PluginColumns()
{
    return {{"ID", "id", true}, {"NAME", "name", false}, {"TYPE", "type", true}, {"GUID", "guid", false}};
}

std::vector<Cell> PluginCells(const PluginRow& row)
{
    // The order must match PluginColumns, whose number flag decides which half of each cell is
    // used; the other half is left at 0 or empty.
    return {{row.id, {}}, {0, row.name}, {row.type, {}}, {0, row.guid}};
}

void WriteTable(std::ostream& out, std::size_t nRows, const RowAt& rowAt)
{
    RecordWriter writer(out, Format::Table, PluginColumns(), true);
    // Rows are fetched one at a time, and rowAt is not called again once out has failed.
    for (std::size_t i = 0; i < nRows && out; ++i)
        writer.Add(PluginCells(rowAt(i)));
    writer.Finish();
}

void WriteJsonArray(std::ostream& out, std::size_t nRows, const RowAt& rowAt)
{
    RecordWriter writer(out, Format::Json, PluginColumns(), false);
    for (std::size_t i = 0; i < nRows && out; ++i)
        writer.Add(PluginCells(rowAt(i)));
    writer.Finish();
}

std::string FormatTable(const std::vector<PluginRow>& rows)
{
    std::ostringstream out;
    WriteTable(out, rows.size(), [&rows](std::size_t i) { return rows[i]; });
    return out.str();
}

std::string FormatJsonObject(const PluginRow& row)
{
    std::ostringstream out;
    // The final true selects a single record, written without array brackets or indentation.
    RecordWriter writer(out, Format::Json, PluginColumns(), false, true);
    writer.Add(PluginCells(row));
    writer.Finish();
    std::string text = out.str();
    // Add ends a single record with one line feed and Finish adds nothing to it, so exactly that
    // character is removed.
    text.pop_back();   // the line end
    return text;
}

std::string FormatJsonArray(const std::vector<PluginRow>& rows)
{
    std::ostringstream out;
    WriteJsonArray(out, rows.size(), [&rows](std::size_t i) { return rows[i]; });
    // The line feed after the closing bracket stays, unlike in FormatJsonObject.
    return out.str();
}

}  // namespace QelPluginsTool
