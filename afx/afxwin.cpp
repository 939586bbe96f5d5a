// SPDX-License-Identifier: Apache-2.0
// afxwin.cpp - CCmdTarget, CWinThread, CWinApp and the module state.
#include "afxwin.h"

#include "internal/afximpl.h"

namespace {

// Each thread starts with null here, and AfxGetModuleState reads null as the process's own state;
// a state set on one thread is not seen by another.
thread_local AFX_MODULE_STATE* t_pModuleState = nullptr;

// The executable's state. Never destroyed: libraries are still unloaded, and
// may consult it, while the process exits.
AFX_MODULE_STATE& ProcessModuleState()
{
    // The initialiser runs once, on first use, even when threads race for it, and the name is
    // filled in before any caller gets the state.
    static AFX_MODULE_STATE* const s_pState = [] {
        auto* pState = new AFX_MODULE_STATE;
        pState->m_strModuleName = AfxGetProcessModuleName();
        return pState;
    }();
    return *s_pState;
}

} // namespace

struct AfxAppNaming {
    static void NameAfterModule(CWinApp& app, const CString& strModuleName)
    {
        if (app.m_strAppName.IsEmpty())
            app.SetAppName(strModuleName);
    }
};

// ---------------------------------------------------------------------------
// Module state
// ---------------------------------------------------------------------------
AFX_MODULE_STATE* AfxGetModuleState() noexcept
{
    return t_pModuleState != nullptr ? t_pModuleState : &ProcessModuleState();
}

AFX_MODULE_STATE* AfxSetModuleState(AFX_MODULE_STATE* pState) noexcept
{
    // Read through the getter, so a thread that had set nothing gets back the process state's
    // address, not null; passing either one back later selects the same state.
    AFX_MODULE_STATE* pPrevious = AfxGetModuleState();
    t_pModuleState = pState;
    return pPrevious;
}

CWinApp* AfxGetApp() noexcept
{
    return AfxGetModuleState()->m_pCurrentWinApp;
}

HINSTANCE AfxGetInstanceHandle() noexcept
{
    return AfxGetModuleState()->m_hCurrentInstanceHandle;
}

HINSTANCE AfxGetResourceHandle() noexcept
{
    return AfxGetModuleState()->m_hCurrentResourceHandle;
}

LPCTSTR AfxGetAppName() noexcept
{
    const CWinApp* pApp = AfxGetApp();
    return pApp != nullptr ? pApp->m_pszAppName : _T("");
}

BOOL AfxWinInit(HINSTANCE hInstance)
{
    // Refused before the state is touched, so a caller such as StartModule has no AfxWinTerm to
    // run after FALSE.
    if (hInstance == nullptr)
        return FALSE;
    AFX_MODULE_STATE* pState = AfxGetModuleState();
    pState->m_hCurrentInstanceHandle = hInstance;
    pState->m_hCurrentResourceHandle = hInstance;
    if (pState->m_strModuleName.IsEmpty())
        pState->m_strModuleName = AfxGetModuleTitle(hInstance);
    // Only an application already registered in this state gets the handle and the fallback name;
    // one constructed later keeps a null m_hInstance.
    if (CWinApp* pApp = pState->m_pCurrentWinApp) {
        pApp->m_hInstance = hInstance;
        AfxAppNaming::NameAfterModule(*pApp, pState->m_strModuleName);
    }
    pState->m_bInitialized = TRUE;
    AfxFireModuleEvent(_T("startup"), pState->m_strModuleName);
    return TRUE;
}

void AfxWinTerm() noexcept
{
    // The module name and m_pCurrentWinApp stay: the event below still needs the name, and the
    // application unregisters itself in its destructor.
    AFX_MODULE_STATE* pState = AfxGetModuleState();
    pState->m_hCurrentInstanceHandle = nullptr;
    pState->m_hCurrentResourceHandle = nullptr;
    pState->m_bInitialized = FALSE;
    AfxFireModuleEvent(_T("term state"), pState->m_strModuleName);
}

// ---------------------------------------------------------------------------
// CCmdTarget
// ---------------------------------------------------------------------------
CCmdTarget::CCmdTarget() noexcept = default;
CCmdTarget::~CCmdTarget() = default;

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, nullptr}};
    static const AFX_MSGMAP messageMap = {nullptr, &entries[0]};
    return &messageMap;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const
{
    return GetThisMessageMap();
}

// ---------------------------------------------------------------------------
// CWinThread
// ---------------------------------------------------------------------------
CWinThread::CWinThread() noexcept = default;
CWinThread::~CWinThread() = default;

BOOL CWinThread::InitInstance()
{
    return FALSE;
}

int CWinThread::ExitInstance()
{
    return 0;
}

BOOL CWinThread::OnIdle(LONG /*lCount*/)
{
    return FALSE;
}

// Chains to CCmdTarget, so a walk from CWinApp's map goes through this one to the root, whose null
// pfnGetBaseMap ends it.
BEGIN_MESSAGE_MAP(CWinThread, CCmdTarget)
END_MESSAGE_MAP()

// ---------------------------------------------------------------------------
// CWinApp
// ---------------------------------------------------------------------------
CWinApp::CWinApp(LPCTSTR lpszAppName)
    : m_pszAppName(nullptr),
      m_hInstance(nullptr),
      m_strAppName(lpszAppName),
      m_pModuleState(AfxGetModuleState())
{
    // Taken in the body because m_pszAppName is declared, and so initialised, before m_strAppName
    // exists.
    m_pszAppName = m_strAppName.GetString();
    m_pModuleState->m_pCurrentWinApp = this;
    AfxFireModuleEvent(_T("construct app"), m_pModuleState->m_strModuleName);
}

CWinApp::~CWinApp()
{
    // Another application may have registered in the same state since, and its entry must survive.
    // The stored state is used because by now the thread may have a different one current.
    if (m_pModuleState->m_pCurrentWinApp == this)
        m_pModuleState->m_pCurrentWinApp = nullptr;
    AfxFireModuleEvent(_T("destroy app"), m_pModuleState->m_strModuleName);
}

BOOL CWinApp::InitInstance()
{
    AfxFireModuleEvent(_T("InitInstance"), m_pModuleState->m_strModuleName);
    return TRUE;
}

int CWinApp::ExitInstance()
{
    // StartModule calls this even after InitInstance returned FALSE or threw, so an override must
    // cope with a partial start-up.
    AfxFireModuleEvent(_T("ExitInstance"), m_pModuleState->m_strModuleName);
    return 0;
}

void CWinApp::SetAppName(const CString& strName)
{
    // Assigning may replace the string's buffer, so the public pointer is fetched again
    // afterwards; a pointer obtained earlier from AfxGetAppName may no longer be valid.
    m_strAppName = strName;
    m_pszAppName = m_strAppName.GetString();
}

BEGIN_MESSAGE_MAP(CWinApp, CWinThread)
END_MESSAGE_MAP()
