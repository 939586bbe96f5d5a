// SPDX-License-Identifier: Apache-2.0
// QelDbAccessExport.h - export macro of the database-access library.
#pragma once

#if defined(_WIN32)
#  if defined(QEL_DBACCESS_BUILDING)
#    define QEL_DBACCESS_API __declspec(dllexport)
#  else
#    define QEL_DBACCESS_API __declspec(dllimport)
#  endif
#else
#  define QEL_DBACCESS_API __attribute__((visibility("default")))
#endif
