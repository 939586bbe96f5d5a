// Output.h - how qel-plugins prints plug-ins: an aligned table or JSON.
//
// Works on UTF-8 rows so that the formatting can be checked without a
// database; the conversion from Plugin happens once, in Commands.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Code points of well-formed UTF-8 text: the width the table gives it. Wide
// and combining characters are not accounted for; it is an honest
// approximation, not a terminal's idea of width.
std::size_t CodePointCount(std::string_view utf8);

// A JSON string literal, quotes included: '"' and '\' escaped, control
// characters as \u00XX, everything else (UTF-8 included) as it is.
std::string JsonString(std::string_view utf8);

// Header line "ID  NAME  TYPE  GUID" and one line per row; numbers right-
// aligned, text left-aligned, no trailing blanks.
std::string FormatTable(const std::vector<PluginRow>& rows);

// {"id": 1, "name": "...", "type": 2, "guid": "..."}
std::string FormatJsonObject(const PluginRow& row);
// An array of such objects, one a line; "[]" when empty. Ends with a newline.
std::string FormatJsonArray(const std::vector<PluginRow>& rows);

}  // namespace QelPluginsTool
