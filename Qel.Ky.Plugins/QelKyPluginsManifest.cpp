// SPDX-License-Identifier: Apache-2.0
// QelKyPluginsManifest.cpp - the library's manifest, carried in the library
// itself on ELF systems as a Windows build carries it in its resources.
// QEL_KY_PLUGINS_MANIFEST is the file's path, set by the build.
#include "afxdllx.h"

AFX_MODULE_MANIFEST(QEL_KY_PLUGINS_MANIFEST);
