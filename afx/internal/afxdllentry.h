// SPDX-License-Identifier: Apache-2.0
// afxdllentry.h - the start-up and shutdown of a regular library of the
// platform, shared by its two entries: afxdllentry_elf.cpp (static objects)
// and afxdllentry_win32.cpp (DllMain). Included by those files only, which
// are compiled into each such library, so that every library has its own
// module state and registration.
#pragma once

#include "../afxdllx.h"

namespace {

// Everything the platform keeps for this library. Built before the library's
// application object (init priority, lower first), it makes the library's
// module state current on the loading thread, so that the application object
// registers itself there; the start-up gives the thread its own state back.
struct ModuleEntry {
    AFX_MODULE_STATE state;
    AFX_EXTENSION_MODULE extension{FALSE, nullptr, nullptr};
    HINSTANCE hModule = nullptr;
    AFX_MODULE_STATE* pLoaderState = nullptr;   // the loading thread's state, given back after start-up
    bool bStarted = false;                      // registered, so the unload has work to do

    ModuleEntry() noexcept
    {
        // Any address of the library names it; this object is one.
        hModule = AfxFindModuleHandle(this);
        try {
            state.m_strModuleName = AfxGetModuleTitle(hModule);
        } catch (...) {
            // The title only names the module in traces; AfxWinInit tries again.
        }
        pLoaderState = AfxSetModuleState(&state);
    }

    ModuleEntry(const ModuleEntry&) = delete;
    ModuleEntry& operator=(const ModuleEntry&) = delete;
};

ModuleEntry g_module __attribute__((init_priority(AFX_INIT_PRIORITY_MODULE_STATE)));

// After the static objects are built: AfxWinInit, the application's
// InitInstance, and the registration in the chain (AfxInitExtensionModule,
// then a CDynLinkLibrary). A failure at any step (InitInstance reports
// failure or throws, or the library has no application object) undoes the
// steps taken, ExitInstance and AfxWinTerm included, and reports false.
// Nothing is shown or written, and no exception leaves, since the caller is
// the loader.
bool StartModule() noexcept
{
    ModuleEntry& module = g_module;
    CWinApp* pApp = module.state.m_pCurrentWinApp;
    bool bWinInit = false;
    bool bInitInstance = false;
    try {
        if (pApp != nullptr && AfxWinInit(module.hModule)) {
            bWinInit = true;
            bInitInstance = true;
            if (pApp->InitInstance()) {
                AfxInitExtensionModule(module.extension, module.hModule);
                new CDynLinkLibrary(module.extension);   // owned by the chain until AfxTermExtensionModule
                module.bStarted = true;
            }
        }
    } catch (...) {
        // Taken as a failed start-up below.
    }
    if (!module.bStarted) {
        if (bInitInstance) {
            try {
                pApp->ExitInstance();
            } catch (...) {
            }
        }
        if (bWinInit)
            AfxWinTerm();
        AfxTermExtensionModule(module.extension);
    }
    AfxSetModuleState(module.pLoaderState);
    return module.bStarted;
}

// Before the static objects are destroyed: ExitInstance, AfxWinTerm and
// AfxTermExtensionModule, under the library's state. Nothing to do for a
// library whose start-up failed.
void StopModule() noexcept
{
    ModuleEntry& module = g_module;
    if (!module.bStarted)
        return;
    AFX_MAINTAIN_STATE scope(&module.state);
    if (CWinApp* pApp = module.state.m_pCurrentWinApp) {
        try {
            pApp->ExitInstance();
        } catch (...) {
            // The unload goes on: the registration must end before the
            // library's code is unmapped.
        }
    }
    AfxWinTerm();
    AfxTermExtensionModule(module.extension);
    module.bStarted = false;
}

} // namespace
