// Output.cpp - table and JSON formatting of plug-in rows.
#include "Output.h"

#include <algorithm>
#include <array>

namespace QelPluginsTool {

namespace {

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

}  // namespace

std::size_t CodePointCount(std::string_view utf8)
{
    // Every code point has exactly one byte that is not a continuation byte.
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char ch) {
        return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    }));
}

std::string JsonString(std::string_view utf8)
{
    static const char hex[] = "0123456789abcdef";
    std::string result;
    result.reserve(utf8.size() + 2);
    result += '"';
    for (const char ch : utf8) {
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            result += '\\';
            result += ch;
        } else if (byte < 0x20) {
            result += "\\u00";
            result += hex[byte >> 4];
            result += hex[byte & 0x0F];
        } else {
            result += ch;
        }
    }
    result += '"';
    return result;
}

std::string FormatTable(const std::vector<PluginRow>& rows)
{
    constexpr std::size_t columns = 4;
    const std::array<std::string, columns> header = {"ID", "NAME", "TYPE", "GUID"};
    const std::array<Align, columns> align = {Align::Right, Align::Left, Align::Right, Align::Left};

    std::vector<std::array<std::string, columns>> cells;
    cells.reserve(rows.size() + 1);
    cells.push_back(header);
    for (const PluginRow& row : rows)
        cells.push_back({std::to_string(row.id), row.name, std::to_string(row.type), row.guid});

    std::array<std::size_t, columns> width{};
    for (const auto& line : cells)
        for (std::size_t c = 0; c < columns; ++c)
            width[c] = std::max(width[c], CodePointCount(line[c]));

    std::string text;
    for (const auto& line : cells) {
        std::string out;
        for (std::size_t c = 0; c < columns; ++c) {
            if (c > 0)
                out += "  ";
            AppendPadded(out, line[c], width[c], align[c], c + 1 == columns);
        }
        // An empty last column would leave the separator hanging.
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        text += out;
        text += '\n';
    }
    return text;
}

std::string FormatJsonObject(const PluginRow& row)
{
    return "{\"id\": " + std::to_string(row.id) + ", \"name\": " + JsonString(row.name) +
           ", \"type\": " + std::to_string(row.type) + ", \"guid\": " + JsonString(row.guid) + "}";
}

std::string FormatJsonArray(const std::vector<PluginRow>& rows)
{
    if (rows.empty())
        return "[]\n";
    std::string text = "[\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        text += "  ";
        text += FormatJsonObject(rows[i]);
        text += i + 1 < rows.size() ? ",\n" : "\n";
    }
    text += "]\n";
    return text;
}

}  // namespace QelPluginsTool
