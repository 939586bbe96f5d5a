// SPDX-License-Identifier: Apache-2.0
// afxloader_elf.cpp - modules as the ELF dynamic loader knows them: handles,
// file names and titles. afxloader_win32.cpp is the Windows counterpart.
#include "afxwin.h"

#include <dlfcn.h>

#include <cerrno>   // program_invocation_short_name
#include <string>
#include <string_view>

#include "internal/afximpl.h"

CString AfxGetProcessModuleName()
{
    return CString::FromUtf8(program_invocation_short_name);
}

HINSTANCE AfxFindModuleHandle(const void* pAddress) noexcept
{
    Dl_info info{};
    if (pAddress == nullptr || dladdr(pAddress, &info) == 0)
        return nullptr;
    return static_cast<HINSTANCE>(info.dli_fbase);
}

CString AfxGetModuleFileName(HINSTANCE hModule)
{
    Dl_info info{};
    // Only a module's own handle names it, not any address inside it.
    if (hModule == nullptr || dladdr(hModule, &info) == 0 || info.dli_fbase != hModule || info.dli_fname == nullptr)
        return CString();
    return CString::FromUtf8(info.dli_fname);
}

CString AfxGetModuleTitle(HINSTANCE hModule)
{
    const std::string strPath = AfxGetModuleFileName(hModule).ToUtf8();
    std::string_view title(strPath);
    if (const auto nSlash = title.rfind('/'); nSlash != std::string_view::npos)
        title.remove_prefix(nSlash + 1);
    if (title.size() > 3 && title.substr(0, 3) == "lib")
        title.remove_prefix(3);
    // The suffix is ".so" or ".so." followed by the version.
    for (auto nDot = title.find(".so"); nDot != std::string_view::npos; nDot = title.find(".so", nDot + 1)) {
        if (nDot + 3 == title.size() || title[nDot + 3] == '.') {
            title = title.substr(0, nDot);
            break;
        }
    }
    return CString::FromUtf8(title);
}

