// SPDX-License-Identifier: Apache-2.0
// PgApi.cpp - loads the PostgreSQL client library at the first open.
#include <afx.h>

#define QEL_PG_FILLING_API
#include "PgApi.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <mutex>
#include <string>

namespace QelDb {
namespace Pg {

PgApi g_pgApi;

namespace {

#if defined(_WIN32)
const TCHAR* const kLibrary = _T("libpq.dll");
#else
// The soname: the same interface for every libpq 5.x, as a program linked
// against libpq would load.
const TCHAR* const kLibrary = _T("libpq.so.5");
#endif

struct Loaded {
    bool bLoaded = false;
    CString strWhy;   // when not
};

void* Symbol(void* pLibrary, const char* pszName)
{
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(pLibrary), pszName));
#else
    return dlsym(pLibrary, pszName);
#endif
}

Loaded Load() noexcept
{
    Loaded loaded;
    try {
#if defined(_WIN32)
        void* pLibrary = LoadLibraryW(kLibrary);
        if (pLibrary == nullptr) {
            loaded.strWhy = _T("the PostgreSQL client library ") + CString(kLibrary) + _T(" could not be loaded");
            return loaded;
        }
#else
        // Kept loaded for the life of the process, as a linked library is.
        void* pLibrary = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
        if (pLibrary == nullptr) {
            const char* pszWhy = dlerror();
            loaded.strWhy = _T("the PostgreSQL client library ") + CString(kLibrary) +
                            _T(" could not be loaded (install libpq5): ") +
                            CString::FromUtf8(pszWhy != nullptr ? pszWhy : "unknown error");
            return loaded;
        }
#endif
        PgApi api;
#define QEL_PG_LOAD(name)                                                                                            \
    api.name = reinterpret_cast<decltype(api.name)>(Symbol(pLibrary, #name));                                        \
    if (api.name == nullptr) {                                                                                       \
        loaded.strWhy = _T("the PostgreSQL client library ") + CString(kLibrary) + _T(" has no function ") +         \
                        CString::FromUtf8(#name) + _T(" (it is older than this library needs)");                      \
        return loaded;                                                                                               \
    }
        QEL_PG_FUNCTIONS(QEL_PG_LOAD)
#undef QEL_PG_LOAD
        g_pgApi = api;
        loaded.bLoaded = true;
    }
    catch (...) {
        loaded.strWhy = _T("out of memory");
    }
    return loaded;
}

}  // namespace

void LoadPgApi(const CString& strCannot)
{
    // A failed load is kept too: the library does not appear while the
    // process runs, and every open says the same.
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] { loaded = Load(); });
    if (!loaded.bLoaded)
        AfxThrowDBException(strCannot + _T(": ") + loaded.strWhy);
}

}  // namespace Pg
}  // namespace QelDb
