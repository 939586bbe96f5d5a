// SPDX-License-Identifier: Apache-2.0
// afxloader_win32.cpp - modules as the Windows loader knows them: handles,
// file names and titles. afxloader_elf.cpp is the ELF counterpart.
#include "afxwin.h"

#include "internal/afximpl.h"

namespace {

// The title of a module file: its name without folder and ".dll" or ".exe".
CString TitleOf(const CString& strPath)
{
    const tstring_view path = strPath.View();
    tstring_view title = path.substr(path.find_last_of(_T("\\/")) + 1);
    if (title.size() > 4) {
        const tstring_view suffix = title.substr(title.size() - 4);
        if (CString(suffix.data(), 4).CompareNoCase(_T(".dll")) == 0 ||
            CString(suffix.data(), 4).CompareNoCase(_T(".exe")) == 0)
            title.remove_suffix(4);
    }
    return CString(title.data(), static_cast<int>(title.size()));
}

} // namespace

CString AfxGetProcessModuleName()
{
    return AfxGetModuleTitle(::GetModuleHandleW(nullptr));
}

HINSTANCE AfxFindModuleHandle(const void* pAddress) noexcept
{
    HMODULE hModule = nullptr;
    if (pAddress == nullptr ||
        !::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(pAddress), &hModule))
        return nullptr;
    return hModule;
}

CString AfxGetModuleFileName(HINSTANCE hModule)
{
    // Only a module's own handle names it; null would name the executable.
    if (hModule == nullptr || AfxFindModuleHandle(hModule) != hModule)
        return CString();
    CString strPath;
    for (DWORD nSize = MAX_PATH;; nSize *= 2) {
        LPTSTR pszBuffer = strPath.GetBuffer(static_cast<int>(nSize));
        const DWORD nLength = ::GetModuleFileNameW(hModule, pszBuffer, nSize);
        if (nLength == 0) {
            strPath.ReleaseBuffer(0);
            return strPath;
        }
        if (nLength < nSize) {
            strPath.ReleaseBuffer(static_cast<int>(nLength));
            return strPath;
        }
        strPath.ReleaseBuffer(0);   // truncated: try a larger buffer
    }
}

CString AfxGetModuleTitle(HINSTANCE hModule)
{
    return TitleOf(AfxGetModuleFileName(hModule));
}

std::string AfxGetModuleManifest(HINSTANCE hModule)
{
    if (hModule == nullptr || AfxFindModuleHandle(hModule) != hModule)
        return std::string();
    // RT_MANIFEST, spelled wide whatever the build's character set.
    HRSRC hInfo = ::FindResourceW(hModule, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24));
    HGLOBAL hData = hInfo != nullptr ? ::LoadResource(hModule, hInfo) : nullptr;
    const void* pBytes = hData != nullptr ? ::LockResource(hData) : nullptr;
    if (pBytes == nullptr)
        return std::string();
    return std::string(static_cast<const char*>(pBytes), ::SizeofResource(hModule, hInfo));
}
