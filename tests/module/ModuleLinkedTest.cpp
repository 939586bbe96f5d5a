// SPDX-License-Identifier: Apache-2.0
// ModuleLinkedTest.cpp - Qel.Ky.Plugins linked into the program, so loaded
// before main and unloaded at exit.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QelDbAccess/QelDatabase.h>
#include <Qel.Ky.Plugins/PluginManager.h>

#include "EngineDatabase.h"
#include "ModuleTrace.h"
#include "TestSupport.h"

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;
using Qel::Ky::Plugins::PluginType;

namespace fs = std::filesystem;

namespace {

CWinApp* LibraryApp()
{
    const std::vector<AFX_MODULE_INFO> registered = RegisteredAs(_T("Qel.Ky.Plugins"));
    return registered.size() == 1 ? registered.front().pApp : nullptr;
}

TEST(ModuleLinked, IsRegisteredBeforeMainWithAnApplicationOfItsOwn)
{
    const std::vector<AFX_MODULE_INFO> registered = RegisteredAs(_T("Qel.Ky.Plugins"));
    ASSERT_EQ(registered.size(), 1u);
    // The loader found it under the name it was linked by.
    EXPECT_EQ(LoaderFileOf(registered.front().hModule).filename().u8string(), QEL_PLUGINS_LINKED_NAME);

    ASSERT_NE(registered.front().pApp, nullptr);
    EXPECT_EQ(CString(registered.front().pApp->m_pszAppName).ToUtf8(), "Qel.Ky.Plugins");
    // The program has no application; the library's stays out of its state.
    EXPECT_EQ(AfxGetApp(), nullptr);
}

TEST(ModuleLinked, ApplicationMessageMapHasNoEntriesAndChainsToCWinApp)
{
    const CWinApp* pApp = LibraryApp();
    ASSERT_NE(pApp, nullptr);
    const AFX_MSGMAP* pMap = pApp->GetMessageMap();
    ASSERT_NE(pMap, nullptr);
    EXPECT_NE(pMap, CWinApp::GetThisMessageMap()) << "the application class has no map of its own";
    EXPECT_EQ(pMap->lpEntries[0].nSig, static_cast<UINT_PTR>(AfxSig_end));

    // From there the maps chain through the platform's classes to the root.
    std::vector<const AFX_MSGMAP*> bases;
    for (const AFX_MSGMAP* pBase = pMap; pBase->pfnGetBaseMap != nullptr;) {
        pBase = pBase->pfnGetBaseMap();
        bases.push_back(pBase);
    }
    const std::vector<const AFX_MSGMAP*> expected = {CWinApp::GetThisMessageMap(), CWinThread::GetThisMessageMap(),
                                                     CCmdTarget::GetThisMessageMap()};
    EXPECT_EQ(bases, expected);
}

TEST(ModuleLinked, AnswersQueriesWithoutAnySetUpCall)
{
    std::vector<std::string> names;
    CString strBeta;
    {
        EngineDatabase registry(BuiltInEngine(),
                                {{1, _T("alpha"), 7, _T("{A}")}, {2, _T("beta"), 3, _T("{B}")}, {3, _T("gamma"), 7, _T("{C}")}});
        PluginManager manager(&registry.Db());
        std::vector<Plugin> list;
        manager.GetPlugins(list, PluginType(7));
        for (const Plugin& plugin : list)
            names.push_back(plugin.GetName().ToUtf8());
        Plugin plugin;
        manager.GetPlugin(plugin, 2);
        strBeta = plugin.GetName();
    }

    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "gamma"}));
    EXPECT_EQ(strBeta.ToUtf8(), "beta");
}

// A failure of the database layer reaches the caller as the exception type
// it was raised as, across every library between: raised in the platform
// layer's library on behalf of QelDbAccess, it passes through Qel.Ky.Plugins
// into this program. With a C++ runtime of each library's own, it could not.
TEST(ModuleLinked, DatabaseErrorsReachTheCallerAsCDBException)
{
    const fs::path path = TempPath("qel-module-noplugins-", ".db");
    CQelDatabase database;
    database.OpenEx(_T("Engine=SQLite;Create=1;Database=") + CString::FromUtf8(path.u8string()));
    PluginManager manager(&database);
    std::vector<Plugin> list;
    bool bCaught = false;
    try {
        manager.GetPlugins(list, PluginType(1));
    } catch (const CDBException& e) {
        bCaught = true;
        EXPECT_TRUE(Contains(e.m_strError, "PLUGINS"));
    } catch (...) {
        ADD_FAILURE() << "the failure arrived as some other exception";
    }
    EXPECT_TRUE(bCaught) << "GetPlugins on a registry without \"PLUGINS\" raised nothing";
    database.Close();
    fs::remove(path);
}

// At exit the program's own static objects are gone before the library
// unloads, so the events go straight to stderr.
void PrintEvent(LPCTSTR lpszEvent, LPCTSTR lpszModule)
{
    std::fprintf(stderr, "%s: %s\n", CString(lpszModule).ToUtf8().c_str(), CString(lpszEvent).ToUtf8().c_str());
}

// Standard error is written in text mode: a line may end with "\r\n".
#define QEL_EOL "\r?\n"

TEST(ModuleLinkedDeathTest, ProcessExitShutsTheLibraryDownInOrder)
{
    EXPECT_EXIT(
        {
            AfxSetModuleEventHook(&PrintEvent);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Qel\\.Ky\\.Plugins: ExitInstance" QEL_EOL
        "Qel\\.Ky\\.Plugins: term state" QEL_EOL
        "Qel\\.Ky\\.Plugins: unregister" QEL_EOL
        "Qel\\.Ky\\.Plugins: destroy app" QEL_EOL);
}

#ifdef _WIN32
DWORD WINAPI ListModulesForever(LPVOID)
{
    for (;;)
        AfxGetLoadedModules();
}

// A process that ends while another thread is inside the module chain's
// lock: ExitProcess ends that thread where it stands, lock held, before the
// libraries' detach. The detach must not wait for the lock, or the exit
// hangs (and the test with it). A long chain keeps the other thread inside
// the lock most of the time; each round exits at a moment of its own.
TEST(ModuleLinkedDeathTest, ProcessExitWhileAnotherThreadHoldsTheChainLockEnds)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EXIT(
            {
                const HMODULE hSelf = GetModuleHandleW(nullptr);
                for (int i = 0; i < 500; ++i)
                    new CDynLinkLibrary(hSelf, hSelf);   // left registered: the process ends with them
                CreateThread(nullptr, 0, &ListModulesForever, nullptr, 0, nullptr);
                Sleep(static_cast<DWORD>(20 + 7 * round));
                ExitProcess(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}
#endif

} // namespace
