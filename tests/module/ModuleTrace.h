// SPDX-License-Identifier: Apache-2.0
// ModuleTrace.h - what the module tests read through the platform layer: the
// module events as "module: event" lines, and the chain of loaded modules;
// and, to check it against, what the system's loader itself says.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <afxdllx.h>

// Records every module event while it lives; one at a time.
class ModuleTrace {
public:
    ModuleTrace();
    ~ModuleTrace();

    ModuleTrace(const ModuleTrace&) = delete;
    ModuleTrace& operator=(const ModuleTrace&) = delete;

    // The events since the last call, oldest first.
    std::vector<std::string> Take();

private:
    static void Record(LPCTSTR lpszEvent, LPCTSTR lpszModule);

    std::vector<std::string> m_events;
};

// "module: event" for each event, in order.
std::vector<std::string> EventsOf(const std::string& module, const std::vector<std::string>& events);

// The links of the chain that carry this title.
std::vector<AFX_MODULE_INFO> RegisteredAs(LPCTSTR lpszTitle);

// The file the loader mapped at hModule, asked of the loader itself (dladdr,
// GetModuleFileNameW); empty when hModule is not where a module was mapped.
std::filesystem::path LoaderFileOf(HMODULE hModule);

// One reference to a module, taken with the system's own call (dlopen,
// LoadLibraryW) and given back with Close (dlclose, FreeLibrary) or at scope
// end.
class Module {
public:
    explicit Module(const std::string& strPath);
    ~Module() { Close(); }

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    bool IsOpen() const { return m_hModule != nullptr; }
    // Why the load failed, as the loader says it.
    const std::string& Error() const { return m_strError; }
    void* Symbol(const char* pszName) const;
    void Close();

private:
    void* m_hModule;
    std::string m_strError;
};
