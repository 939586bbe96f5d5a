// SPDX-License-Identifier: Apache-2.0
// afxwin.h - the application classes of our platform layer: CCmdTarget with
// its message maps, CWinThread, CWinApp, and the module state through which
// AfxGetApp() finds the current application.
//
// There are no windows here: a message map is kept for what it is to the
// platform, a per-class table chained to the base class's table, so that
// classes written for the platform keep their shape.
#pragma once

#include <cstdint>

#include "afx.h"

typedef std::uintptr_t UINT_PTR;

// A loaded module. As on the platform, the handle is the address at which the
// module is mapped; it is never dereferenced.
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;

class CCmdTarget;
class CWinApp;

// ---------------------------------------------------------------------------
// Message maps
// ---------------------------------------------------------------------------
enum AfxSig : UINT_PTR {
    AfxSig_end = 0,   // marks the end of a class's entries
    AfxSig_vv,        // void (void)
};

typedef void (CCmdTarget::*AFX_PMSG)();

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nCode;
    UINT nID;
    UINT nLastID;
    UINT_PTR nSig;    // AfxSig_end in the sentinel that closes the table
    AFX_PMSG pfn;
};

// The base map is reached through a function rather than a pointer to its
// data, so that a map may chain to a class in another shared library.
struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();   // null for CCmdTarget, the root
    const AFX_MSGMAP_ENTRY* lpEntries;
};

// In the class: the map of this class and the virtual accessor of the most
// derived one. Members declared after it are protected, as on the platform.
#define DECLARE_MESSAGE_MAP()                                  \
public:                                                        \
    static const AFX_MSGMAP* GetThisMessageMap();              \
    const AFX_MSGMAP* GetMessageMap() const override;          \
                                                               \
protected:

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                             \
    const AFX_MSGMAP* theClass::GetMessageMap() const                      \
    {                                                                      \
        return GetThisMessageMap();                                        \
    }                                                                      \
    const AFX_MSGMAP* theClass::GetThisMessageMap()                        \
    {                                                                      \
        typedef baseClass TheBaseClass;                                    \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {

#define END_MESSAGE_MAP()                                                  \
            { 0, 0, 0, 0, AfxSig_end, nullptr }                            \
        };                                                                 \
        static const AFX_MSGMAP messageMap = {                             \
            &TheBaseClass::GetThisMessageMap, &_messageEntries[0] };       \
        return &messageMap;                                                \
    }

// ---------------------------------------------------------------------------
// Module state: what the platform keeps for one module, the executable or a
// regular library. Each regular library owns one (see internal/afxdllentry.h);
// the executable's is the process's own. The current one belongs to the
// thread: a library's start-up and shutdown run under the library's state,
// and everything else under the caller's.
// ---------------------------------------------------------------------------
struct AFX_MODULE_STATE {
    CWinApp* m_pCurrentWinApp = nullptr;
    HINSTANCE m_hCurrentInstanceHandle = nullptr;
    HINSTANCE m_hCurrentResourceHandle = nullptr;
    CString m_strModuleName;        // the module's title, e.g. "Qel.Ky.Plugins"
    BOOL m_bInitialized = FALSE;    // between AfxWinInit and AfxWinTerm
};

// The thread's current module state; the process's own when none was set.
QEL_AFX_API AFX_MODULE_STATE* AfxGetModuleState() noexcept;
// Makes pState (null: the process's own) current for this thread; returns the
// state that was current before.
QEL_AFX_API AFX_MODULE_STATE* AfxSetModuleState(AFX_MODULE_STATE* pState) noexcept;

// Makes a module state current for one scope.
class AFX_MAINTAIN_STATE {
public:
    explicit AFX_MAINTAIN_STATE(AFX_MODULE_STATE* pState) noexcept : m_pPrevious(AfxSetModuleState(pState)) {}
    ~AFX_MAINTAIN_STATE() { AfxSetModuleState(m_pPrevious); }
    AFX_MAINTAIN_STATE(const AFX_MAINTAIN_STATE&) = delete;
    AFX_MAINTAIN_STATE& operator=(const AFX_MAINTAIN_STATE&) = delete;

private:
    AFX_MODULE_STATE* m_pPrevious;
};

QEL_AFX_API CWinApp* AfxGetApp() noexcept;
QEL_AFX_API HINSTANCE AfxGetInstanceHandle() noexcept;
QEL_AFX_API HINSTANCE AfxGetResourceHandle() noexcept;
QEL_AFX_API LPCTSTR AfxGetAppName() noexcept;

// The platform's start-up and termination of its state for the current
// module: AfxWinInit binds the state and its application object to the
// module's handle (an application constructed without a name takes the
// module's title); AfxWinTerm ends that. Neither calls the application.
QEL_AFX_API BOOL AfxWinInit(HINSTANCE hInstance);
QEL_AFX_API void AfxWinTerm() noexcept;

// The module mapped at pAddress, or null when no module holds that address.
QEL_AFX_API HINSTANCE AfxFindModuleHandle(const void* pAddress) noexcept;
// The file a module was loaded from, as the loader names it; empty when
// hModule is no loaded module.
QEL_AFX_API CString AfxGetModuleFileName(HINSTANCE hModule);
// A module's title: its file name without folder, "lib" prefix and ".so"
// suffix ("libQel.Ky.Plugins.so.1" gives "Qel.Ky.Plugins"); on Windows without
// folder and ".dll" or ".exe" ("Qel.Ky.Plugins.dll").
QEL_AFX_API CString AfxGetModuleTitle(HINSTANCE hModule);
// The manifest a module carries, its bytes unchanged: on Windows its manifest
// resource (RT_MANIFEST, ID 2), on ELF systems the note AFX_MODULE_MANIFEST
// (afxdllx.h) put into it. Empty when hModule is no loaded module's handle or
// the module carries none.
QEL_AFX_API std::string AfxGetModuleManifest(HINSTANCE hModule);

// ---------------------------------------------------------------------------
// The application classes
// ---------------------------------------------------------------------------
class QEL_AFX_API CCmdTarget : public CObject {
public:
    CCmdTarget() noexcept;
    ~CCmdTarget() override;

    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;

    // The root of every message map: no entries and no base.
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
};

class QEL_AFX_API CWinThread : public CCmdTarget {
public:
    CWinThread() noexcept;
    ~CWinThread() override;

    // A thread object starts nothing of its own: it reports failure unless a
    // derived class has work to start.
    virtual BOOL InitInstance();
    // Returns the exit code, 0.
    virtual int ExitInstance();
    // No idle work; FALSE asks for no more idle calls.
    virtual BOOL OnIdle(LONG lCount);

    DECLARE_MESSAGE_MAP()
};

class QEL_AFX_API CWinApp : public CWinThread {
public:
    // The application object of a module: exactly one, a global of that
    // module. Constructing it makes it the current module state's application.
    explicit CWinApp(LPCTSTR lpszAppName = nullptr);
    ~CWinApp() override;

    // The platform's own start-up of an application: nothing to start; TRUE.
    BOOL InitInstance() override;
    // The default exit handling; returns 0.
    int ExitInstance() override;

    LPCTSTR m_pszAppName;   // never null: empty until AfxWinInit names it
    HINSTANCE m_hInstance;  // the module's handle once AfxWinInit ran

    DECLARE_MESSAGE_MAP()

private:
    friend struct AfxAppNaming;   // lets AfxWinInit name an application built without a name
    void SetAppName(const CString& strName);

    CString m_strAppName;
    AFX_MODULE_STATE* m_pModuleState;   // the state the object registered in
};

// Marks the definition of a library's application object:
//     CMyApp theApp AFX_APP_OBJECT;
// A library's static objects are built in link order, and the platform's
// start-up of the library (afxdllentry_elf.cpp, afxdllentry_win32.cpp) keeps
// the library's module state in one of them; this places the application
// object in a later prioritised band, so that it is built after that state
// was made current and before the start-up runs, whatever the order of the
// object files.
#define AFX_INIT_PRIORITY_MODULE_STATE 101
#define AFX_INIT_PRIORITY_APP 102
#if defined(__GNUC__)
#  define AFX_APP_OBJECT __attribute__((init_priority(AFX_INIT_PRIORITY_APP)))
#else
#  define AFX_APP_OBJECT
#endif
