// SPDX-License-Identifier: Apache-2.0
// afximpl.h - internals shared by the platform layer's own sources; not
// installed.
#pragma once

#include "../afx.h"

// Tells the module event hook, if one is set (afxdllx.h). Never throws: a
// trace must not change what it traces.
void AfxFireModuleEvent(LPCTSTR lpszEvent, LPCTSTR lpszModule) noexcept;

// The executable's title, for the process's own module state.
CString AfxGetProcessModuleName();
