/* SPDX-License-Identifier: Apache-2.0 */
/* A plug-in host in a folder of its own loads Qel.Ky.Plugins.dll from the
 * unpacked archive by its full path, as a host loads plug-ins:
 *
 *   qel_load_elsewhere ARCHIVE_BIN SCRATCH_FILE
 *
 * LoadLibraryW looks for the DLL's own dependencies beside the host, not
 * beside the DLL, and fails with ERROR_MOD_NOT_FOUND (126); LoadLibraryExW
 * with LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
 * finds them in the DLL's folder. The C interface is then reached through
 * GetProcAddress under its plain names, and used on a new empty database,
 * which SQLite inside QelDbAccess.dll makes and reads. Exits 1 on any
 * failure. */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

#include <Qel.Ky.Plugins/QelKyPluginsC.h>

typedef int32_t(__cdecl* OpenFn)(const QelKyChar16*, QelKyRegistry**, QelKyChar16**);
typedef int32_t(__cdecl* ListFn)(QelKyRegistry*, int32_t, QelKyPlugin**, int32_t*, QelKyChar16**);
typedef void(__cdecl* CloseFn)(QelKyRegistry*);
typedef void(__cdecl* FreeStringFn)(QelKyChar16*);

static int Fail(const char* what)
{
    fprintf(stderr, "qel_load_elsewhere: %s (error %lu)\n", what, (unsigned long)GetLastError());
    return 1;
}

int wmain(int argc, wchar_t** argv)
{
    wchar_t folder[2048], dll[2100], connect[2200];
    HMODULE module;
    OpenFn open;
    ListFn list;
    CloseFn close;
    FreeStringFn freeString;
    QelKyRegistry* registry = NULL;
    QelKyPlugin* plugins = NULL;
    QelKyChar16* message = NULL;
    int32_t count = 0, status;

    if (argc != 3 || GetFullPathNameW(argv[1], 2048, folder, NULL) == 0)
        return Fail("usage: qel_load_elsewhere ARCHIVE_BIN SCRATCH_FILE");
    swprintf(dll, sizeof dll / sizeof dll[0], L"%ls\\Qel.Ky.Plugins.dll", folder);

    if (LoadLibraryW(dll) != NULL)
        return Fail("LoadLibraryW found the DLL's dependencies beside the host, where none are");
    if (GetLastError() != ERROR_MOD_NOT_FOUND)
        return Fail("LoadLibraryW failed otherwise than with ERROR_MOD_NOT_FOUND");

    module = LoadLibraryExW(dll, NULL, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == NULL)
        return Fail("LoadLibraryExW with the DLL's folder did not load it");
    open = (OpenFn)(void (*)(void))GetProcAddress(module, "QelKyPlugins_Open");
    list = (ListFn)(void (*)(void))GetProcAddress(module, "QelKyPlugins_ListByType");
    close = (CloseFn)(void (*)(void))GetProcAddress(module, "QelKyPlugins_Close");
    freeString = (FreeStringFn)(void (*)(void))GetProcAddress(module, "QelKyPlugins_FreeString");
    if (open == NULL || list == NULL || close == NULL || freeString == NULL)
        return Fail("the C interface is not exported under its plain names");

    DeleteFileW(argv[2]);
    swprintf(connect, sizeof connect / sizeof connect[0], L"Engine=SQLite;Database={%ls};Create=1", argv[2]);
    if (open(connect, &registry, NULL) != QELKY_OK)
        return Fail("QelKyPlugins_Open could not make a new database");
    /* No PLUGINS table in it: the query reaches SQLite and says so. */
    status = list(registry, 1, &plugins, &count, &message);
    if (status != QELKY_ERROR_DATABASE || message == NULL || wcsstr(message, L"PLUGINS") == NULL)
        return Fail("listing a database without the table did not fail naming it");
    freeString(message);
    close(registry);
    DeleteFileW(argv[2]);
    if (!FreeLibrary(module))
        return Fail("FreeLibrary failed");
    printf("loaded from its own folder\n");
    return 0;
}
