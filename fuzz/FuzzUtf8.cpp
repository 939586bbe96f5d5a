// SPDX-License-Identifier: Apache-2.0
// FuzzUtf8.cpp - CString's UTF-8 decoder on any bytes, at any alignment (its
// ASCII paths take sixteen and eight bytes at a time).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <afx.h>

#include "FuzzCheck.h"

namespace {

bool IsLone(tstring_view text, std::size_t i)
{
    const TCHAR ch = text[i];
    if (ch >= 0xD800 && ch <= 0xDBFF)
        return !(i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF);
    if (ch >= 0xDC00 && ch <= 0xDFFF)
        return !(i > 0 && text[i - 1] >= 0xD800 && text[i - 1] <= 0xDBFF);
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (std::size_t offset = 0; offset < 16 && offset <= bytes.size(); ++offset) {
        const std::string_view utf8 = std::string_view(bytes).substr(offset);
        const CString text = CString::FromUtf8(utf8);
        // Never more units than bytes; never a lone surrogate.
        QEL_FUZZ_CHECK(static_cast<std::size_t>(text.GetLength()) <= utf8.size());
        for (std::size_t i = 0; i < static_cast<std::size_t>(text.GetLength()); ++i)
            QEL_FUZZ_CHECK(!IsLone(text.View(), i));
        // Well-formed text goes back to the same bytes, and decoding what
        // ToUtf8 gives changes nothing.
        const std::string back = text.ToUtf8();
        QEL_FUZZ_CHECK(CString::FromUtf8(back) == text);
        if (text.View().find(static_cast<TCHAR>(0xFFFD)) == tstring_view::npos)
            QEL_FUZZ_CHECK(back == utf8);

        // Into a string that held text before, and shares its buffer.
        CString reused(_T("previous contents"));
        const CString shared = reused;
        reused.SetUtf8(utf8);
        QEL_FUZZ_CHECK(reused == text);
        QEL_FUZZ_CHECK(shared == CString(_T("previous contents")));
    }
    return 0;
}
