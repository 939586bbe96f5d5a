// SPDX-License-Identifier: Apache-2.0
// afxexport.h - export macro of the platform layer's shared library.
#pragma once

#if defined(_WIN32)
#  if defined(QEL_AFX_BUILDING)
#    define QEL_AFX_API __declspec(dllexport)
#  else
#    define QEL_AFX_API __declspec(dllimport)
#  endif
#else
#  define QEL_AFX_API __attribute__((visibility("default")))
#endif
