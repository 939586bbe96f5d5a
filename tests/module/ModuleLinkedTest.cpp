// ModuleLinkedTest.cpp - Qel.Ky.Plugins linked into the program, so loaded
// before main and unloaded at exit.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QelDbAccess/QelDatabase.h>
#include <Qel.Ky.Plugins/PluginManager.h>

#include "ModuleTrace.h"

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
    Dl_info info{};
    ASSERT_NE(dladdr(registered.front().hModule, &info), 0);
    EXPECT_EQ(info.dli_fbase, static_cast<void*>(registered.front().hModule));
    EXPECT_EQ(fs::path(info.dli_fname).filename().string(), QEL_PLUGINS_SONAME);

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
    const fs::path path = fs::path(::testing::TempDir()) / ("qel-module-linked-" + std::to_string(::getpid()) + ".db");
    fs::remove(path);
    std::vector<std::string> names;
    CString strBeta;
    {
        CQelDatabase database;
        database.OpenEx(_T("Engine=SQLite;Create=1;Database=") + CString::FromUtf8(path.string()));
        database.ExecuteSQL(_T("CREATE TABLE PLUGINS (ID INTEGER, NAME TEXT, TYPE INTEGER, GUID TEXT);")
                            _T("INSERT INTO PLUGINS VALUES (1, 'alpha', 7, '{A}'), (2, 'beta', 3, '{B}'),")
                            _T(" (3, 'gamma', 7, '{C}');"));
        PluginManager manager(&database);
        std::vector<Plugin> list;
        manager.GetPlugins(list, PluginType(7));
        for (const Plugin& plugin : list)
            names.push_back(plugin.GetName().ToUtf8());
        Plugin plugin;
        manager.GetPlugin(plugin, 2);
        strBeta = plugin.GetName();
    }
    fs::remove(path);

    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "gamma"}));
    EXPECT_EQ(strBeta.ToUtf8(), "beta");
}

// At exit the program's own static objects are gone before the library
// unloads, so the events go straight to stderr.
void PrintEvent(LPCTSTR lpszEvent, LPCTSTR lpszModule)
{
    std::fprintf(stderr, "%s: %s\n", CString(lpszModule).ToUtf8().c_str(), CString(lpszEvent).ToUtf8().c_str());
}

TEST(ModuleLinkedDeathTest, ProcessExitShutsTheLibraryDownInOrder)
{
    EXPECT_EXIT(
        {
            AfxSetModuleEventHook(&PrintEvent);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Qel\\.Ky\\.Plugins: ExitInstance\n"
        "Qel\\.Ky\\.Plugins: term state\n"
        "Qel\\.Ky\\.Plugins: unregister\n"
        "Qel\\.Ky\\.Plugins: destroy app\n");
}

} // namespace
