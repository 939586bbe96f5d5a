// SPDX-License-Identifier: Apache-2.0
// ModuleTrace.cpp - the module tests' event recorder and chain lookup.
#include "ModuleTrace.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <gtest/gtest.h>

namespace {

// Turns the platform layer's module events into text lines that tests compare with what EventsOf
// builds, and looks modules up both in the platform's chain and through the system loader. The
// event hook receives only two strings, so this pointer leads it to the list of the living
// recorder. A recorder must exist before the load whose events it is to catch, and Module's Close
// lets a test place the unload between two calls of Take.
std::vector<std::string>* g_pEvents = nullptr;

} // namespace

ModuleTrace::ModuleTrace()
{
    // Set before the hook, so that the first event already finds a list; the destructor undoes the
    // two in reverse.
    g_pEvents = &m_events;
    AfxSetModuleEventHook(&ModuleTrace::Record);
}

ModuleTrace::~ModuleTrace()
{
    AfxSetModuleEventHook(nullptr);
    g_pEvents = nullptr;
}

std::vector<std::string> ModuleTrace::Take()
{
    std::vector<std::string> events;
    // The swap empties m_events but leaves the vector object in place, so g_pEvents stays valid
    // and the next call returns only newer events.
    events.swap(m_events);
    return events;
}

void ModuleTrace::Record(LPCTSTR lpszEvent, LPCTSTR lpszModule)
{
    if (g_pEvents != nullptr)
        g_pEvents->push_back(CString(lpszModule).ToUtf8() + ": " + CString(lpszEvent).ToUtf8());
}

std::vector<std::string> EventsOf(const std::string& module, const std::vector<std::string>& events)
{
    std::vector<std::string> lines;
    for (const std::string& event : events)
        lines.push_back(module + ": " + event);
    return lines;
}

std::vector<AFX_MODULE_INFO> RegisteredAs(LPCTSTR lpszTitle)
{
    std::vector<AFX_MODULE_INFO> found;
    for (AFX_MODULE_INFO& module : AfxGetLoadedModules()) {
        if (module.strName == lpszTitle)
            found.push_back(module);
    }
    return found;
}

#ifdef _WIN32
std::filesystem::path LoaderFileOf(HMODULE hModule)
{
    HMODULE hFound = nullptr;
    // The lookup accepts an address anywhere inside a module, hence the comparison with hFound.
    // The unchanged reference count matters: an extra reference would keep the library mapped
    // after Close.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(hModule), &hFound) ||
        hFound != hModule)
        return {};
    wchar_t szPath[MAX_PATH * 4] = {};
    const DWORD nLength = GetModuleFileNameW(hModule, szPath, static_cast<DWORD>(std::size(szPath)));
    return std::filesystem::path(std::wstring(szPath, nLength));
}

Module::Module(const std::string& strPath)
    : m_hModule(LoadLibraryW(std::filesystem::u8path(strPath).wstring().c_str()))
{
    if (m_hModule == nullptr)
        m_strError = strPath + ": LoadLibraryW failed with error " + std::to_string(GetLastError());
}

void* Module::Symbol(const char* pszName) const
{
    return m_hModule != nullptr
               ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_hModule), pszName))
               : nullptr;
}

void Module::Close()
{
    if (m_hModule != nullptr) {
        EXPECT_TRUE(FreeLibrary(static_cast<HMODULE>(m_hModule))) << GetLastError();
        // Cleared so that a second Close, such as the destructor's, does not give back a reference
        // twice.
        m_hModule = nullptr;
    }
}
#else
std::filesystem::path LoaderFileOf(HMODULE hModule)
{
    Dl_info info{};
    if (dladdr(hModule, &info) == 0 || info.dli_fbase != static_cast<void*>(hModule) || info.dli_fname == nullptr)
        return {};
    return info.dli_fname;
}

Module::Module(const std::string& strPath) : m_hModule(dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL))
{
    if (m_hModule == nullptr) {
        // Read once and kept, because dlerror clears its message when it is called.
        const char* pszError = dlerror();
        m_strError = strPath + ": " + (pszError != nullptr ? pszError : "dlopen failed");
    }
}

void* Module::Symbol(const char* pszName) const
{
    return m_hModule != nullptr ? dlsym(m_hModule, pszName) : nullptr;
}

void Module::Close()
{
    if (m_hModule != nullptr) {
        EXPECT_EQ(dlclose(m_hModule), 0) << dlerror();
        m_hModule = nullptr;
    }
}
#endif
