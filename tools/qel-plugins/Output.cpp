// SPDX-License-Identifier: Apache-2.0
// Output.cpp - table and JSON formatting of plug-in rows.
#include "Output.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <sstream>

namespace QelPluginsTool {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kColumns = 4;

enum class Align { Left, Right };

void AppendPadded(std::string& line, const std::string& cell, std::size_t width, Align align, bool last)
{
    const std::size_t pad = width - std::min(width, CodePointCount(cell));
    if (align == Align::Right)
        line.append(pad, ' ');
    line += cell;
    if (align == Align::Left && !last)
        line.append(pad, ' ');
}

// The length of the well-formed UTF-8 sequence at the start of text and its
// code point, or 0 when text does not start with one.
std::size_t DecodeUtf8(std::string_view text, char32_t& cp)
{
    const auto b0 = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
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
        cp = (cp << 6) | (b & 0x3Fu);
    }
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
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(cp >> shift) & 0x0F];
}

std::array<std::string, kColumns> Cells(const PluginRow& row)
{
    return {std::to_string(row.id), TerminalText(row.name), std::to_string(row.type), TerminalText(row.guid)};
}

void WriteLine(std::ostream& out, const std::array<std::string, kColumns>& cells,
               const std::array<std::size_t, kColumns>& width)
{
    static const std::array<Align, kColumns> align = {Align::Right, Align::Left, Align::Right, Align::Left};
    std::string line;
    for (std::size_t c = 0; c < kColumns; ++c) {
        if (c > 0)
            line += "  ";
        AppendPadded(line, cells[c], width[c], align[c], c + 1 == kColumns);
    }
    // An empty last column would leave the separator hanging.
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    line += '\n';
    out << line;
}

}  // namespace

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

namespace {

CellWidths WidthsOf(const PluginRow& row)
{
    const std::array<std::string, kColumns> cells = Cells(row);
    return {CodePointCount(cells[0]), CodePointCount(cells[1]), CodePointCount(cells[2]), CodePointCount(cells[3])};
}

}  // namespace

std::size_t DecimalWidth(std::int32_t n)
{
    std::size_t width = n < 0 ? 2 : 1;
    for (std::int64_t rest = n < 0 ? -static_cast<std::int64_t>(n) : n; rest >= 10; rest /= 10)
        ++width;
    return width;
}

std::size_t TerminalWidth(tstring_view utf16)
{
    std::size_t width = 0;
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char32_t unit = utf16[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            ++i;   // a pair: a character beyond the Basic Multilingual Plane, none of which steers
            ++width;
        } else if (unit < 0x20 || unit == 0x7F) {
            width += 4;   // \xHH
        } else if (IsSteering(unit)) {
            width += 6;   // \uHHHH
        } else {
            ++width;      // lone surrogates too: U+FFFD in UTF-8
        }
    }
    return width;
}

void WriteTable(std::ostream& out, std::size_t nRows, const RowAt& rowAt, const WidthsAt& widthsAt)
{
    const std::array<std::string, kColumns> header = {"ID", "NAME", "TYPE", "GUID"};
    std::array<std::size_t, kColumns> width{};
    for (std::size_t c = 0; c < kColumns; ++c)
        width[c] = header[c].size();
    for (std::size_t i = 0; i < nRows; ++i) {
        const CellWidths cells = widthsAt ? widthsAt(i) : WidthsOf(rowAt(i));
        width[0] = std::max(width[0], cells.id);
        width[1] = std::max(width[1], cells.name);
        width[2] = std::max(width[2], cells.type);
        width[3] = std::max(width[3], cells.guid);
    }

    WriteLine(out, header, width);
    for (std::size_t i = 0; i < nRows && out; ++i)
        WriteLine(out, Cells(rowAt(i)), width);
}

void WriteJsonArray(std::ostream& out, std::size_t nRows, const RowAt& rowAt)
{
    if (nRows == 0) {
        out << "[]\n";
        return;
    }
    out << "[\n";
    for (std::size_t i = 0; i < nRows && out; ++i)
        out << "  " << FormatJsonObject(rowAt(i)) << (i + 1 < nRows ? ",\n" : "\n");
    out << "]\n";
}

std::string FormatTable(const std::vector<PluginRow>& rows)
{
    std::ostringstream out;
    WriteTable(out, rows.size(), [&rows](std::size_t i) { return rows[i]; });
    return out.str();
}

std::string FormatJsonObject(const PluginRow& row)
{
    return "{\"id\": " + std::to_string(row.id) + ", \"name\": " + JsonString(row.name) +
           ", \"type\": " + std::to_string(row.type) + ", \"guid\": " + JsonString(row.guid) + "}";
}

std::string FormatJsonArray(const std::vector<PluginRow>& rows)
{
    std::ostringstream out;
    WriteJsonArray(out, rows.size(), [&rows](std::size_t i) { return rows[i]; });
    return out.str();
}

}  // namespace QelPluginsTool
