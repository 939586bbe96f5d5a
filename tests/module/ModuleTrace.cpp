// ModuleTrace.cpp - the module tests' event recorder and chain lookup.
#include "ModuleTrace.h"

namespace {

std::vector<std::string>* g_pEvents = nullptr;

} // namespace

ModuleTrace::ModuleTrace()
{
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
