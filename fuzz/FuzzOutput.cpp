// SPDX-License-Identifier: Apache-2.0
// FuzzOutput.cpp - the tool's escaping for the terminal, JSON, CSV and TSV on
// any bytes: what goes to a terminal is well-formed UTF-8 with no control
// character of any kind, JSON strings hold no raw control character, a CSV
// field reads back as the text and a TSV field holds no line break or tab.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <afx.h>

#include "FuzzCheck.h"
#include "Output.h"

namespace {

// Code points of well-formed UTF-8; false at the first byte that is not.
template <class Visit>
bool ForEachCodePoint(std::string_view text, Visit visit)
{
    const CString decoded = CString::FromUtf8(text);
    if (decoded.ToUtf8() != text)
        return false;
    const tstring_view units = decoded.View();
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size())
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        visit(cp);
    }
    return true;
}

bool Steers(char32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x061C ||
           cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string shown = QelPluginsTool::TerminalText(bytes);
    QEL_FUZZ_CHECK(ForEachCodePoint(shown, [](char32_t cp) { QEL_FUZZ_CHECK(!Steers(cp)); }));
    // Text that needs no escape is shown as it is.
    bool bPlain = true;
    if (ForEachCodePoint(bytes, [&bPlain](char32_t cp) { bPlain = bPlain && !Steers(cp); }) && bPlain)
        QEL_FUZZ_CHECK(shown == bytes);

    const std::string json = QelPluginsTool::JsonString(bytes);
    QEL_FUZZ_CHECK(json.size() >= 2 && json.front() == '"' && json.back() == '"');
    QEL_FUZZ_CHECK(ForEachCodePoint(json, [](char32_t cp) { QEL_FUZZ_CHECK(!Steers(cp)); }));

    // A CSV field reads back as the text; a TSV field never splits its line.
    const std::string csv = QelPluginsTool::CsvField(bytes);
    if (csv.size() >= 2 && csv.front() == '"' && csv.back() == '"' && csv != bytes) {
        std::string back;
        for (std::size_t i = 1; i + 1 < csv.size(); ++i) {
            QEL_FUZZ_CHECK(csv[i] != '"' || csv[i + 1] == '"');
            back += csv[i];
            i += csv[i] == '"';
        }
        QEL_FUZZ_CHECK(back == bytes);
    } else {
        QEL_FUZZ_CHECK(csv == bytes);
    }
    QEL_FUZZ_CHECK(QelPluginsTool::TsvField(bytes).find_first_of("\t\r\n") == std::string::npos);

    // What the table shows takes at most two columns a code point.
    QEL_FUZZ_CHECK(QelPluginsTool::DisplayWidth(shown) <= 2 * QelPluginsTool::CodePointCount(shown));

    const QelPluginsTool::PluginRow row{1, std::string(bytes), 2, std::string(bytes)};
    const std::string table = QelPluginsTool::FormatTable({row, row});
    std::size_t lines = 0;
    for (const char ch : table)
        lines += ch == '\n';
    QEL_FUZZ_CHECK(lines == 3);
    return 0;
}
