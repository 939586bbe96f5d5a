// SPDX-License-Identifier: Apache-2.0
// FuzzOutput.cpp - the tool's escaping for the terminal and for JSON on any
// bytes: what goes to a terminal is well-formed UTF-8 with no control
// character of any kind, and JSON strings hold no raw control character.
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

    // The table's widths from UTF-16 (the input's bytes taken in pairs) are
    // those of the text as shown.
    tstring units;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        units += static_cast<TCHAR>(data[i] | (data[i + 1] << 8));
    const CString utf16(units.data(), static_cast<int>(units.size()));
    QEL_FUZZ_CHECK(QelPluginsTool::TerminalWidth(utf16.View()) ==
                   QelPluginsTool::CodePointCount(QelPluginsTool::TerminalText(utf16.ToUtf8())));

    const QelPluginsTool::PluginRow row{1, std::string(bytes), 2, std::string(bytes)};
    const std::string table = QelPluginsTool::FormatTable({row, row});
    std::size_t lines = 0;
    for (const char ch : table)
        lines += ch == '\n';
    QEL_FUZZ_CHECK(lines == 3);
    return 0;
}
