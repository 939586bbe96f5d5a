// SPDX-License-Identifier: Apache-2.0
// afxdllentry_elf.cpp - load and unload of a regular library of the platform
// on ELF systems; afxdllentry_win32.cpp is the Windows entry.
//
// The platform's loader builds a library's static objects and only then
// calls its entry point. The ELF loader just runs the library's initialisers,
// so the entry is made of static objects, ordered around the library's
// application object by init priority (lower runs first):
//
//   load:   1. g_module  (AFX_INIT_PRIORITY_MODULE_STATE) makes the library's
//              module state current on the loading thread
//           2. the application object (AFX_APP_OBJECT, AFX_INIT_PRIORITY_APP)
//              registers itself in that state
//           3. g_startUp (no priority: after every prioritised object, in
//              whatever order the object files were linked) runs the start-up
//              (StartModule), then gives the loading thread its own state back
//   unload: static objects are destroyed in the reverse order of their
//           construction, at the last dlclose or at exit: g_startUp's
//           destructor runs the shutdown (StopModule); then the application
//           object is destroyed, then g_module.
//
// An ELF load cannot be failed from an initialiser. When the start-up fails
// the library stays mapped but unregistered: ExitInstance and AfxWinTerm run
// at once, the application object lives on until the unload, and the unload
// then only destroys the static objects.
#include "internal/afxdllentry.h"

namespace {

struct StartUp {
    StartUp() noexcept { StartModule(); }
    ~StartUp() { StopModule(); }

    StartUp(const StartUp&) = delete;
    StartUp& operator=(const StartUp&) = delete;
};

StartUp g_startUp;

} // namespace
