// SPDX-License-Identifier: Apache-2.0
// qel-plugins: lists the plug-ins registered in a system database.
#include <iostream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <afx.h>   // <windows.h>, and CString's UTF-8 conversion
#endif

#include "Commands.h"

#if defined(_WIN32)

namespace {

// Text for a console goes to it as UTF-16 through WriteConsoleW, which shows
// it whatever the console's code page; the tool's UTF-8 would show garbled
// there. Files and pipes get the UTF-8 bytes unchanged. Only whole
// characters are converted: a character cut by a write waits for the rest.
class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE hConsole) : m_hConsole(hConsole) {}
    ~ConsoleBuffer() override { Flush(); }

protected:
    int_type overflow(int_type ch) override
    {
        if (traits_type::eq_int_type(ch, traits_type::eof()))
            return Flush() ? traits_type::not_eof(ch) : traits_type::eof();
        m_pending.push_back(traits_type::to_char_type(ch));
        return m_pending.size() < kFlushAt || Flush() ? ch : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        m_pending.append(s, static_cast<std::size_t>(n));
        return m_pending.size() < kFlushAt || Flush() ? n : 0;
    }
    int sync() override { return Flush() ? 0 : -1; }

private:
    static constexpr std::size_t kFlushAt = 4096;

    // Bytes at the end that start a UTF-8 sequence still incomplete.
    std::size_t IncompleteTail() const
    {
        const std::size_t nSize = m_pending.size();
        for (std::size_t nBack = 1; nBack <= 3 && nBack <= nSize; ++nBack) {
            const auto byte = static_cast<unsigned char>(m_pending[nSize - nBack]);
            if ((byte & 0xC0) == 0x80)
                continue;   // a continuation byte: look further back
            const std::size_t nNeeded = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            return nNeeded > nBack ? nBack : 0;
        }
        return 0;
    }

    bool Flush()
    {
        const std::size_t nWhole = m_pending.size() - IncompleteTail();
        const CString text = CString::FromUtf8(std::string_view(m_pending.data(), nWhole));
        m_pending.erase(0, nWhole);
        for (LPCTSTR p = text.GetString(), pEnd = p + text.GetLength(); p < pEnd;) {
            DWORD nWritten = 0;
            if (!WriteConsoleW(m_hConsole, p, static_cast<DWORD>(pEnd - p), &nWritten, nullptr) || nWritten == 0)
                return false;
            p += nWritten;
        }
        return true;
    }

    HANDLE m_hConsole;
    std::string m_pending;
};

bool IsConsole(HANDLE h)
{
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

} // namespace

// wmain: the command line as the system holds it, in UTF-16, and not in the
// ANSI code page, which cannot spell most names.
int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(CString(argv[i]).ToUtf8());

    ConsoleBuffer outConsole(GetStdHandle(STD_OUTPUT_HANDLE));
    ConsoleBuffer errConsole(GetStdHandle(STD_ERROR_HANDLE));
    std::streambuf* pOutBefore = IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)) ? std::cout.rdbuf(&outConsole) : nullptr;
    std::streambuf* pErrBefore = IsConsole(GetStdHandle(STD_ERROR_HANDLE)) ? std::cerr.rdbuf(&errConsole) : nullptr;

    const int code = QelPluginsTool::Run(args, std::cout, std::cerr);
    std::cout.flush();
    std::cerr.flush();
    // The streams outlive main; they must not keep the buffers that end here.
    if (pOutBefore != nullptr)
        std::cout.rdbuf(pOutBefore);
    if (pErrBefore != nullptr)
        std::cerr.rdbuf(pErrBefore);
    return code;
}

#else

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int code = QelPluginsTool::Run(args, std::cout, std::cerr);
    std::cout.flush();
    return code;
}

#endif
