// SPDX-License-Identifier: Apache-2.0
// QelKyPluginsExport.h - export macro of the plug-in registry library.
//
// Only the classes marked with it cross the library's boundary; everything else
// is built with hidden visibility.
#pragma once

#if defined(_WIN32)
#  if defined(QEL_KY_PLUGINS_BUILDING)
#    define QEL_KY_PLUGINS_API __declspec(dllexport)
#  else
#    define QEL_KY_PLUGINS_API __declspec(dllimport)
#  endif
#else
#  define QEL_KY_PLUGINS_API __attribute__((visibility("default")))
#endif
