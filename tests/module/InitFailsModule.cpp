// SPDX-License-Identifier: Apache-2.0
// InitFailsModule.cpp - a regular library whose InitInstance reports failure,
// for the test of a failed start-up.
#include <afxwin.h>

namespace {

class CInitFailsApp : public CWinApp {
public:
    BOOL InitInstance() override
    {
        CWinApp::InitInstance();
        return FALSE;
    }
};

CInitFailsApp theApp AFX_APP_OBJECT;

} // namespace
