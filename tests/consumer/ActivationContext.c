/* SPDX-License-Identifier: Apache-2.0 */
/* Builds an activation context from the manifest embedded in a copy of
 * Qel.Ky.Plugins.dll (resource RT_MANIFEST 2), as the loader does when it
 * loads the DLL, and checks the outcome:
 *
 *   qel_activation_context DLL 0       the context is made, and holds the
 *                                      DLL's own assembly and the one it
 *                                      depends on
 *   qel_activation_context DLL CODE    making it fails with error CODE
 *
 * The dependency is looked for beside the DLL, where the archive carries
 * it. Exits 1 when the outcome differs. */
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv)
{
    wchar_t dll[2048], folder[2048];
    wchar_t* name = NULL;
    ACTCTXW context;
    HANDLE handle;
    DWORD expected, error;

    if (argc != 3 || GetFullPathNameW(argv[1], 2048, dll, &name) == 0 || name == NULL) {
        fprintf(stderr, "usage: qel_activation_context DLL EXPECTED-ERROR\n");
        return 2;
    }
    expected = (DWORD)wcstoul(argv[2], NULL, 10);
    wcsncpy(folder, dll, (size_t)(name - dll));
    folder[name - dll] = L'\0';

    ZeroMemory(&context, sizeof context);
    context.cbSize = sizeof context;
    context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID | ACTCTX_FLAG_ASSEMBLY_DIRECTORY_VALID;
    context.lpSource = dll;
    context.lpResourceName = MAKEINTRESOURCEW(2);
    context.lpAssemblyDirectory = folder;
    handle = CreateActCtxW(&context);
    error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;

    if (error != expected) {
        fprintf(stderr, "qel_activation_context: CreateActCtxW gave error %lu, not %lu\n", (unsigned long)error,
                (unsigned long)expected);
        if (handle != INVALID_HANDLE_VALUE)
            ReleaseActCtx(handle);
        return 1;
    }
    if (handle != INVALID_HANDLE_VALUE) {
        /* The DLL's own assembly and the application-context one. */
        /* The strings it names follow the structure in the same buffer. */
        union {
            ACTIVATION_CONTEXT_DETAILED_INFORMATION detail;
            char room[16384];
        } query;
        SIZE_T size = 0;
        ZeroMemory(&query, sizeof query);
        if (!QueryActCtxW(0, handle, NULL, ActivationContextDetailedInformation, &query, sizeof query, &size) ||
            query.detail.ulAssemblyCount != 2) {
            fprintf(stderr, "qel_activation_context: the context holds %lu assemblies, not 2 (error %lu)\n",
                    (unsigned long)query.detail.ulAssemblyCount, (unsigned long)GetLastError());
            ReleaseActCtx(handle);
            return 1;
        }
        ReleaseActCtx(handle);
    }
    printf("CreateActCtxW: error %lu, as expected\n", (unsigned long)error);
    return 0;
}
