// SPDX-License-Identifier: Apache-2.0
// afxdllentry_win32.cpp - load and unload of a regular library of the
// platform on Windows; afxdllentry_elf.cpp is the ELF entry.
//
// The C runtime builds the library's static objects before it calls DllMain
// at process attach, and destroys them after DllMain at process detach:
//
//   load:   1. g_module (AFX_INIT_PRIORITY_MODULE_STATE) makes the library's
//              module state current on the loading thread
//           2. the application object (AFX_APP_OBJECT, AFX_INIT_PRIORITY_APP)
//              registers itself in that state
//           3. DllMain, DLL_PROCESS_ATTACH: the start-up (StartModule), then
//              the loading thread gets its own state back
//   unload: DllMain, DLL_PROCESS_DETACH: the shutdown (StopModule); then the
//           C runtime destroys the application object, then g_module.
//
// When the start-up fails, DllMain refuses the load: LoadLibrary fails, the
// C runtime destroys the static objects at once, and nothing stays
// registered. DllMain runs under the loader's lock: the start-up loads no
// other module and waits for no other thread; at the process's end the
// shutdown takes no lock at all.
#include "internal/afxdllentry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved)
{
    switch (dwReason) {
    case DLL_PROCESS_ATTACH:
        // The loader's handle is the one that counts; it names the same module.
        g_module.hModule = hInstance;
        return StartModule() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
        // lpReserved set: the process is ending, and its other threads were
        // ended wherever they stood, a lock held or not. The shutdown still
        // runs (ExitInstance, the state, the registration), but takes no
        // lock that one of them may have kept.
        if (lpReserved != nullptr)
            AfxNoteProcessEnding();
        StopModule();
        break;
    default:
        break;
    }
    return TRUE;
}
