// SPDX-License-Identifier: Apache-2.0
// afxdllx.h - the chain of loaded modules: the registration a library of the
// platform makes at load (AfxInitExtensionModule, then a CDynLinkLibrary) and
// ends at unload (AfxTermExtensionModule).
//
// The chain is one per process and lives in this shared library; a lock
// guards it, so modules may be loaded and unloaded from several threads.
#pragma once

#include <vector>

#include "afxwin.h"

// A module's registration record, a static object of the module itself.
struct AFX_EXTENSION_MODULE {
    BOOL bInitialized;
    HMODULE hModule;
    HMODULE hResource;   // where the module's resources are looked up: the module itself
};

// Binds state to hModule. Calling it again for a bound state changes nothing;
// FALSE for a null handle.
QEL_AFX_API BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HMODULE hModule);
// Ends the registration: destroys the CDynLinkLibrary objects of state's
// module (bAll: of every module) and unbinds state. Does nothing for a state
// that AfxInitExtensionModule never bound.
QEL_AFX_API void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state, BOOL bAll = FALSE) noexcept;
// For a library's entry: the process is ending (on Windows, the detach with
// lpReserved set), its other threads are gone, perhaps while one held the
// chain's lock, so from now on the chain is used without the lock.
QEL_AFX_API void AfxNoteProcessEnding() noexcept;

// One link of the chain. Constructing it (on the heap) enters the module in
// the chain; destroying it, directly or through AfxTermExtensionModule, takes
// it out again.
class QEL_AFX_API CDynLinkLibrary : public CCmdTarget {
public:
    explicit CDynLinkLibrary(AFX_EXTENSION_MODULE& state, BOOL bSystem = FALSE);
    CDynLinkLibrary(HINSTANCE hModule, HINSTANCE hResource);
    ~CDynLinkLibrary() override;

    HMODULE m_hModule;
    HMODULE m_hResource;
    BOOL m_bSystem;                       // a module of the platform itself
    CDynLinkLibrary* m_pNextDLL;          // the next link; read only under the chain's lock
    AFX_MODULE_STATE* m_pModuleState;     // the state current when the module registered

    const CString& GetModuleFileName() const noexcept { return m_strFileName; }
    const CString& GetModuleTitle() const noexcept { return m_strTitle; }

private:
    void Register();

    CString m_strFileName;
    CString m_strTitle;
};

// One module of the chain as it stood when AfxGetLoadedModules was called.
struct AFX_MODULE_INFO {
    HMODULE hModule;
    CString strName;       // the module's title
    CString strFileName;   // the file it was loaded from
    CWinApp* pApp;         // its application object, or null; valid while it stays loaded
};

// The chain, most recently registered first.
QEL_AFX_API std::vector<AFX_MODULE_INFO> AfxGetLoadedModules();

// An observer of the steps by which modules start and stop, for tracing:
// called with the event and the module's title. Events, in the order a
// regular library goes through them:
//   "construct app"  its application object was constructed
//   "startup"        AfxWinInit bound the platform's state to the module
//   "InitInstance"   CWinApp::InitInstance ran
//   "register"       the module entered the chain
//   "ExitInstance"   CWinApp::ExitInstance ran
//   "term state"     AfxWinTerm ended the platform's state for the module
//   "unregister"     the module left the chain
//   "destroy app"    its application object was destroyed
// The hook runs on the loading or unloading thread, possibly inside the
// loader; it must not load or unload modules. Returns the previous hook.
typedef void (*AFX_MODULE_EVENT_HOOK)(LPCTSTR lpszEvent, LPCTSTR lpszModule);
QEL_AFX_API AFX_MODULE_EVENT_HOOK AfxSetModuleEventHook(AFX_MODULE_EVENT_HOOK pfnHook) noexcept;

#if !defined(_WIN32)
// A library's manifest on ELF systems, where no loader reads one: the file is
// carried in the library as a note (owner AFX_MANIFEST_NOTE_OWNER, type
// AFX_MANIFEST_NOTE_TYPE, the file's bytes as its description), in a loaded
// segment, so that AfxGetModuleManifest finds it in the mapped library and
// `readelf -n` or `objcopy --dump-section .note.qel.manifest=FILE` shows it.
// A Windows library carries the same file as its RT_MANIFEST resource.
// AFX_MODULE_MANIFEST("path/to/file"), once, at namespace scope in one source
// file of the library; the file must be rebuilt when the manifest changes.
#define AFX_MANIFEST_NOTE_OWNER "Qel.Ky"
#define AFX_MANIFEST_NOTE_TYPE 24   // RT_MANIFEST, the type of the Windows resource
#define AFX_MANIFEST_NOTE_SECTION ".note.qel.manifest"
#define AFX_MANIFEST_STRINGIZE_(x) #x
#define AFX_MANIFEST_STRINGIZE(x) AFX_MANIFEST_STRINGIZE_(x)
// Name and description are padded to four bytes; the sizes count neither
// padding (the name's size counts its terminating NUL).
#define AFX_MODULE_MANIFEST(path)                                                \
    __asm__(".pushsection " AFX_MANIFEST_NOTE_SECTION ",\"a\",%note\n"          \
            ".balign 4\n"                                                        \
            ".long 2f - 1f\n"                                                    \
            ".long 4f - 3f\n"                                                    \
            ".long " AFX_MANIFEST_STRINGIZE(AFX_MANIFEST_NOTE_TYPE) "\n"         \
            "1: .asciz \"" AFX_MANIFEST_NOTE_OWNER "\"\n"                        \
            "2: .balign 4\n"                                                     \
            "3: .incbin \"" path "\"\n"                                          \
            "4: .balign 4\n"                                                     \
            ".popsection\n")
#endif
