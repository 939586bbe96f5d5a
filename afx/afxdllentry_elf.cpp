// afxdllentry_elf.cpp - load and unload of a regular library of the platform
// on ELF systems. It is compiled into each such library (the QelAfxDllEntry
// object library), never into QelAfx, so that every library has its own
// module state and registration. A Windows build puts the library's DllMain
// in this file's place.
//
// The platform's loader builds a library's static objects and only then
// calls its entry point. The ELF loader just runs the library's initialisers,
// so the entry is made of two static objects of this file, ordered around
// the library's application object by init priority (lower runs first):
//
//   load:   1. g_module  (AFX_INIT_PRIORITY_MODULE_STATE) makes the library's
//              module state current on the loading thread
//           2. the application object (AFX_APP_OBJECT, AFX_INIT_PRIORITY_APP)
//              registers itself in that state
//           3. g_startUp (no priority: after every prioritised object, in
//              whatever order the object files were linked) runs AfxWinInit,
//              InitInstance and the registration in the chain, then gives the
//              loading thread its own state back
//   unload: static objects are destroyed in the reverse order of their
//           construction, at the last dlclose or at exit: g_startUp's
//           destructor runs ExitInstance, AfxWinTerm and
//           AfxTermExtensionModule; then the application object is destroyed,
//           then g_module.
//
// An ELF load cannot be failed from an initialiser. When the start-up fails
// (InitInstance reports failure or throws, or the library has no application
// object) the library stays mapped but unregistered: ExitInstance and
// AfxWinTerm run at once, the application object lives on until the unload,
// and the unload then only destroys the static objects. Nothing is shown or
// written, and no exception may leave an initialiser, since that would end
// the process.
#include "afxdllx.h"

namespace {

// Everything the platform keeps for this library.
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
};

struct StartUp {
    StartUp() noexcept;
    ~StartUp();

    StartUp(const StartUp&) = delete;
    StartUp& operator=(const StartUp&) = delete;
};

ModuleEntry g_module __attribute__((init_priority(AFX_INIT_PRIORITY_MODULE_STATE)));
StartUp g_startUp;

StartUp::StartUp() noexcept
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
}

StartUp::~StartUp()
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
