/* SPDX-License-Identifier: Apache-2.0 */
/* QelKyPluginsC.h - the plug-in registry for callers in C, or built with any
 * compiler or in any language that can call C functions.
 *
 * Only plain types cross this interface: 32-bit integers, pointers, UTF-16
 * text and one struct of those. No C++ type, exception or allocator of the
 * library's compiler reaches the caller, so a program built with another
 * compiler (or another C++ runtime) can use it where the C++ classes cannot.
 *
 * Every function that can fail returns a status code (QELKY_OK or one of the
 * QELKY_ERROR_ codes below) and, when the caller passes a place for it, a
 * message saying what failed, in words for an administrator; the message
 * never holds the connection string's password. Text the library hands out
 * belongs to the library and goes back to it: a message through
 * QelKyPlugins_FreeString, plug-in records through QelKyPlugins_FreePlugins,
 * never through the caller's own free().
 *
 * Threads: one registry may be used from several threads at once, as the
 * database layer's connection may; functions keep no state between calls
 * apart from the registry.
 *
 * Calling convention on 32-bit Windows: __cdecl, stated on every function so
 * that a caller's default (/Gz and the like) does not change it. It is the
 * convention under which every toolchain exports and imports the names
 * undecorated (no _name@N forms to map in import libraries or .def files),
 * so GetProcAddress, import libraries made by any tool and foreign-function
 * interfaces all see the names exactly as written here; callers of such
 * interfaces declare it (for .NET, CallingConvention.Cdecl; in Python,
 * ctypes.CDLL). Elsewhere the platform's one C convention applies. */
#ifndef QEL_KY_PLUGINS_C_H
#define QEL_KY_PLUGINS_C_H

#include <stdint.h>

#if defined(_WIN32)
#  include <wchar.h>
#  if defined(QEL_KY_PLUGINS_BUILDING)
#    define QELKY_API __declspec(dllexport)
#  else
#    define QELKY_API __declspec(dllimport)
#  endif
#  define QELKY_CALL __cdecl
#else
#  define QELKY_API __attribute__((visibility("default")))
#  define QELKY_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One UTF-16 code unit: wchar_t on Windows, so that the Windows API takes the
 * text as is; elsewhere a 16-bit unsigned integer (the same type as C11's
 * char16_t, so u"..." literals serve). */
#if defined(_WIN32)
typedef wchar_t QelKyChar16;
#else
typedef uint16_t QelKyChar16;
#endif

/* Status codes. New codes may be added; treat any nonzero one as failure. */
#define QELKY_OK 0
#define QELKY_ERROR_ARGUMENT 1   /* a null pointer where one is needed */
#define QELKY_ERROR_DATABASE 2   /* the database could not be opened or read */
#define QELKY_ERROR_NOT_FOUND 3  /* no plug-in has the identifier asked for */
#define QELKY_ERROR_MEMORY 4     /* the library ran out of memory */
#define QELKY_ERROR_INTERNAL 5   /* any other failure inside the library */

/* An open registry: a database connection and the queries over it. */
typedef struct QelKyRegistry QelKyRegistry;

/* One plug-in. name and guid are NUL-terminated and also carry their length
 * in code units (a NUL inside the text is kept); they point into the block
 * that holds the record, and live as long as it. */
typedef struct QelKyPlugin {
    int32_t id;
    int32_t type;
    const QelKyChar16* name;
    int32_t nameLength;
    const QelKyChar16* guid;
    int32_t guidLength;
} QelKyPlugin;

/* Opens the registry that connectString names, in the form the library's
 * database layer reads ("Engine=SQLite;Database=PATH" or an ODBC connection
 * string). On success *registry is the open registry, to be closed with
 * QelKyPlugins_Close; on failure it is set to null. message may be null; if
 * not, *message is a message on failure and null on success. */
QELKY_API int32_t QELKY_CALL QelKyPlugins_Open(const QelKyChar16* connectString, QelKyRegistry** registry,
                                             QelKyChar16** message);

/* Closes the registry and its connection. A null registry does nothing. */
QELKY_API void QELKY_CALL QelKyPlugins_Close(QelKyRegistry* registry);

/* Every plug-in of that type, in the order the database delivers them: on
 * success *plugins is an array of *count records (null when there are none),
 * to be released with QelKyPlugins_FreePlugins; on failure *plugins is null
 * and *count 0. */
QELKY_API int32_t QELKY_CALL QelKyPlugins_ListByType(QelKyRegistry* registry, int32_t type,
                                                   QelKyPlugin** plugins, int32_t* count, QelKyChar16** message);

/* The plug-in with that identifier (the last one delivered, should several
 * rows have it): on success *plugin is one record, to be released with
 * QelKyPlugins_FreePlugins; with no such plug-in QELKY_ERROR_NOT_FOUND, and
 * on any failure *plugin is null. */
QELKY_API int32_t QELKY_CALL QelKyPlugins_GetById(QelKyRegistry* registry, int32_t id, QelKyPlugin** plugin,
                                                QelKyChar16** message);

/* Releases records that ListByType or GetById handed out, with their text.
 * Null does nothing. */
QELKY_API void QELKY_CALL QelKyPlugins_FreePlugins(QelKyPlugin* plugins);

/* Releases a message. Null does nothing. */
QELKY_API void QELKY_CALL QelKyPlugins_FreeString(QelKyChar16* text);

#ifdef __cplusplus
}
#endif

#endif /* QEL_KY_PLUGINS_C_H */
