// SPDX-License-Identifier: Apache-2.0
// afxdll.cpp - the chain of loaded modules and the module event hook.
#include "afxdllx.h"

#include <atomic>
#include <mutex>

#include "internal/afximpl.h"

namespace {

// The chain, linked through CDynLinkLibrary::m_pNextDLL, newest first. Never
// destroyed: libraries leave it during the process's exit, after this
// library's own static objects may already be gone.
struct ModuleChain {
    std::mutex mutex;
    CDynLinkLibrary* pHead = nullptr;
};

ModuleChain& Chain()
{
    static ModuleChain* const s_pChain = new ModuleChain;
    return *s_pChain;
}

std::atomic<AFX_MODULE_EVENT_HOOK> g_pfnEventHook{nullptr};

std::atomic<bool> g_bProcessEnding{false};

// The chain's lock; none once the process is ending. Then every other
// thread is gone, perhaps while it held the lock, and waiting for it would
// hang the exit; nothing else can reach the chain any more.
class ChainLock {
public:
    explicit ChainLock(ModuleChain& chain) : m_lock(chain.mutex, std::defer_lock)
    {
        if (!g_bProcessEnding.load(std::memory_order_acquire))
            m_lock.lock();
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

} // namespace

void AfxNoteProcessEnding() noexcept
{
    g_bProcessEnding.store(true, std::memory_order_release);
}

void AfxFireModuleEvent(LPCTSTR lpszEvent, LPCTSTR lpszModule) noexcept
{
    if (AFX_MODULE_EVENT_HOOK pfnHook = g_pfnEventHook.load(std::memory_order_acquire))
        pfnHook(lpszEvent, lpszModule);
}

AFX_MODULE_EVENT_HOOK AfxSetModuleEventHook(AFX_MODULE_EVENT_HOOK pfnHook) noexcept
{
    return g_pfnEventHook.exchange(pfnHook, std::memory_order_acq_rel);
}

BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HMODULE hModule)
{
    if (state.bInitialized)
        return TRUE;
    if (hModule == nullptr)
        return FALSE;
    state.hModule = hModule;
    state.hResource = hModule;
    state.bInitialized = TRUE;
    return TRUE;
}

void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state, BOOL bAll) noexcept
{
    if (!state.bInitialized)
        return;
    // Unlinked under the lock, destroyed outside it, so that the hook called
    // by each destructor may read the chain.
    CDynLinkLibrary* pDoomed = nullptr;
    {
        ModuleChain& chain = Chain();
        ChainLock lock(chain);
        for (CDynLinkLibrary** ppLink = &chain.pHead; *ppLink != nullptr;) {
            CDynLinkLibrary* pDLL = *ppLink;
            if (bAll || pDLL->m_hModule == state.hModule) {
                *ppLink = pDLL->m_pNextDLL;
                pDLL->m_pNextDLL = pDoomed;
                pDoomed = pDLL;
            } else {
                ppLink = &pDLL->m_pNextDLL;
            }
        }
    }
    while (pDoomed != nullptr) {
        CDynLinkLibrary* pNext = pDoomed->m_pNextDLL;
        pDoomed->m_pNextDLL = pDoomed;   // marks it as already out of the chain
        delete pDoomed;
        pDoomed = pNext;
    }
    state.bInitialized = FALSE;
}

CDynLinkLibrary::CDynLinkLibrary(AFX_EXTENSION_MODULE& state, BOOL bSystem)
    : m_hModule(state.hModule), m_hResource(state.hResource), m_bSystem(bSystem), m_pNextDLL(nullptr),
      m_pModuleState(nullptr)
{
    Register();
}

CDynLinkLibrary::CDynLinkLibrary(HINSTANCE hModule, HINSTANCE hResource)
    : m_hModule(hModule), m_hResource(hResource), m_bSystem(FALSE), m_pNextDLL(nullptr), m_pModuleState(nullptr)
{
    Register();
}

void CDynLinkLibrary::Register()
{
    m_pModuleState = AfxGetModuleState();
    // Asked of the loader before the chain is locked: the loader has locks of
    // its own, and a module may register while the loader holds them.
    m_strFileName = AfxGetModuleFileName(m_hModule);
    m_strTitle = AfxGetModuleTitle(m_hModule);
    {
        ModuleChain& chain = Chain();
        ChainLock lock(chain);
        m_pNextDLL = chain.pHead;
        chain.pHead = this;
    }
    AfxFireModuleEvent(_T("register"), m_strTitle);
}

CDynLinkLibrary::~CDynLinkLibrary()
{
    if (m_pNextDLL != this) {
        ModuleChain& chain = Chain();
        ChainLock lock(chain);
        for (CDynLinkLibrary** ppLink = &chain.pHead; *ppLink != nullptr; ppLink = &(*ppLink)->m_pNextDLL) {
            if (*ppLink == this) {
                *ppLink = m_pNextDLL;
                break;
            }
        }
    }
    AfxFireModuleEvent(_T("unregister"), m_strTitle);
}

std::vector<AFX_MODULE_INFO> AfxGetLoadedModules()
{
    std::vector<AFX_MODULE_INFO> modules;
    ModuleChain& chain = Chain();
    ChainLock lock(chain);
    // A module cannot finish unloading while it is still linked here, so its
    // state may be read under the lock.
    for (const CDynLinkLibrary* pDLL = chain.pHead; pDLL != nullptr; pDLL = pDLL->m_pNextDLL)
        modules.push_back({pDLL->m_hModule, pDLL->GetModuleTitle(), pDLL->GetModuleFileName(),
                           pDLL->m_pModuleState != nullptr ? pDLL->m_pModuleState->m_pCurrentWinApp : nullptr});
    return modules;
}
