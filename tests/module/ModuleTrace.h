// ModuleTrace.h - what the module tests read through the platform layer: the
// module events as "module: event" lines, and the chain of loaded modules.
#pragma once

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
