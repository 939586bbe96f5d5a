// SPDX-License-Identifier: Apache-2.0
// afxloader_elf.cpp - modules as the ELF dynamic loader knows them: handles,
// file names and titles. afxloader_win32.cpp is the Windows counterpart.
#include "afxwin.h"

#include <dlfcn.h>
#include <link.h>

#include <cerrno>   // program_invocation_short_name
#include <string>
#include <string_view>

#include "afxdllx.h"
#include "internal/afximpl.h"
#include "internal/afxnote.h"

namespace {

struct ManifestSearch {
    const char* pModule;   // the module's handle: its ELF header, mapped at the start of its first segment
    std::string manifest;
    bool bFound = false;
};

int SearchObject(dl_phdr_info* pInfo, std::size_t, void* pData)
{
    auto& search = *static_cast<ManifestSearch*>(pData);
    const char* const pBase = reinterpret_cast<const char*>(pInfo->dlpi_addr);
    bool bOurs = false;
    for (ElfW(Half) i = 0; i < pInfo->dlpi_phnum && !bOurs; ++i) {
        const ElfW(Phdr)& segment = pInfo->dlpi_phdr[i];
        bOurs = segment.p_type == PT_LOAD && segment.p_offset == 0 && pBase + segment.p_vaddr == search.pModule;
    }
    if (!bOurs)
        return 0;
    for (ElfW(Half) i = 0; i < pInfo->dlpi_phnum && !search.bFound; ++i) {
        const ElfW(Phdr)& segment = pInfo->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE)
            continue;
        const std::size_t nAlign = segment.p_align > 4 ? segment.p_align : 4;
        search.bFound = AfxFindNote(pBase + segment.p_vaddr, segment.p_memsz, nAlign, AFX_MANIFEST_NOTE_OWNER,
                                    AFX_MANIFEST_NOTE_TYPE, search.manifest);
    }
    return 1;   // the module is found, with or without its manifest
}

} // namespace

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

std::string AfxGetModuleManifest(HINSTANCE hModule)
{
    Dl_info info{};
    if (hModule == nullptr || dladdr(hModule, &info) == 0 || info.dli_fbase != hModule)
        return std::string();
    ManifestSearch search{reinterpret_cast<const char*>(hModule), std::string()};
    dl_iterate_phdr(&SearchObject, &search);
    return search.manifest;
}
