// SPDX-License-Identifier: Apache-2.0
// QelKyPluginsApp.cpp - the library's application object.
#include "internal/QelKyPluginsApp.h"

BEGIN_MESSAGE_MAP(CQelKyPluginsApp, CWinApp)
END_MESSAGE_MAP()

CQelKyPluginsApp::CQelKyPluginsApp() = default;

CQelKyPluginsApp::~CQelKyPluginsApp() = default;

BOOL CQelKyPluginsApp::InitInstance()
{
    CWinApp::InitInstance();
    return TRUE;
}

// The one instance, nameless: the platform names it after the module at load.
// AFX_APP_OBJECT builds it before the platform's start-up of the library runs.
CQelKyPluginsApp theApp AFX_APP_OBJECT;
