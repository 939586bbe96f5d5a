// SPDX-License-Identifier: Apache-2.0
// QelKyPluginsApp.h - the library's application object, which the platform
// requires of a regular library. Internal: not installed, not exported.
#pragma once

#include <afxwin.h>

// Adds nothing to CWinApp: the library has no settings, windows or threads.
// Exit handling and everything else are CWinApp's own.
class CQelKyPluginsApp : public CWinApp {
public:
    CQelKyPluginsApp();
    ~CQelKyPluginsApp() override;

    // Reports success whatever CWinApp::InitInstance returns: the exported
    // classes need nothing at load.
    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};
