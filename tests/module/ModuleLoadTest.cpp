// SPDX-License-Identifier: Apache-2.0
// ModuleLoadTest.cpp - Qel.Ky.Plugins loaded and unloaded with the system's
// own calls (dlopen and dlclose, LoadLibraryW and FreeLibrary), seen through
// the platform layer only: this program does not link the library.
//
// It loads the library named by QEL_TEST_PLUGINS_LIBRARY when that is set
// (the module.installed test points it into an installed prefix), else the
// one in the build tree.
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ModuleTrace.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kStartUp =
    EventsOf("Qel.Ky.Plugins", {"construct app", "startup", "InitInstance", "register"});
const std::vector<std::string> kShutdown =
    EventsOf("Qel.Ky.Plugins", {"ExitInstance", "term state", "unregister", "destroy app"});

std::string PluginsLibrary()
{
    const char* pszPath = std::getenv("QEL_TEST_PLUGINS_LIBRARY");
    return pszPath != nullptr && *pszPath != '\0' ? pszPath : QEL_PLUGINS_LIBRARY;
}

#ifndef _WIN32
// The same library under its SONAME, the name the loader looks for.
std::string PluginsLibraryBySoname()
{
    return (fs::path(PluginsLibrary()).parent_path() / QEL_PLUGINS_SONAME).string();
}
#endif

class ModuleLoad : public ::testing::Test {
protected:
    ModuleTrace m_trace;
};

TEST_F(ModuleLoad, StartsUpAfterTheAppObjectIsBuiltAndShutsDownBeforeItIsDestroyed)
{
    Module library(PluginsLibrary());
    ASSERT_TRUE(library.IsOpen()) << library.Error();
    EXPECT_EQ(m_trace.Take(), kStartUp);

    const std::vector<AFX_MODULE_INFO> registered = RegisteredAs(_T("Qel.Ky.Plugins"));
    ASSERT_EQ(registered.size(), 1u);
    const AFX_MODULE_INFO& module = registered.front();
    // The handle is where the loader mapped the very file that was opened.
    const fs::path loaded = LoaderFileOf(module.hModule);
    ASSERT_FALSE(loaded.empty()) << "the handle is no module's";
    EXPECT_TRUE(fs::equivalent(loaded, PluginsLibrary())) << loaded;
    EXPECT_TRUE(fs::equivalent(fs::u8path(module.strFileName.ToUtf8()), PluginsLibrary())) << module.strFileName;
    // Built without a name, the application takes the module's. It is the
    // library's own: the loading thread's state has no application.
    ASSERT_NE(module.pApp, nullptr);
    EXPECT_EQ(CString(module.pApp->m_pszAppName).ToUtf8(), "Qel.Ky.Plugins");
    EXPECT_EQ(AfxGetApp(), nullptr);

    library.Close();
    EXPECT_EQ(m_trace.Take(), kShutdown);
    EXPECT_TRUE(RegisteredAs(_T("Qel.Ky.Plugins")).empty());
}

// A second reference to the loaded library, taken in each way a process can.
struct SecondReference {
    const char* pszName;
    std::string (*pfnPath)();
};

void PrintTo(const SecondReference& way, std::ostream* os)
{
    *os << way.pszName;
}

const SecondReference kSecondReferences[] = {
    {"SamePath", &PluginsLibrary},
#ifndef _WIN32
    {"Soname", &PluginsLibraryBySoname},
#endif
    {"DependentModule", [] { return std::string(QEL_TEST_CALLER_MODULE); }},
};

class ModuleLoadTwice : public ModuleLoad, public ::testing::WithParamInterface<SecondReference> {};

TEST_P(ModuleLoadTwice, KeepsOneRegistrationUntilTheLastReferenceIsGiven)
{
    Module first(PluginsLibrary());
    ASSERT_TRUE(first.IsOpen()) << first.Error();
    EXPECT_EQ(m_trace.Take(), kStartUp);

    Module second(GetParam().pfnPath());
    ASSERT_TRUE(second.IsOpen()) << second.Error();
    EXPECT_TRUE(m_trace.Take().empty()) << "the second reference started the library again";
    EXPECT_EQ(RegisteredAs(_T("Qel.Ky.Plugins")).size(), 1u);

    first.Close();
    EXPECT_TRUE(m_trace.Take().empty()) << "the library shut down while still referenced";
    EXPECT_EQ(RegisteredAs(_T("Qel.Ky.Plugins")).size(), 1u);

    second.Close();
    EXPECT_EQ(m_trace.Take(), kShutdown);
    EXPECT_TRUE(RegisteredAs(_T("Qel.Ky.Plugins")).empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, ModuleLoadTwice, ::testing::ValuesIn(kSecondReferences),
                         [](const ::testing::TestParamInfo<SecondReference>& way) { return way.param.pszName; });

TEST_F(ModuleLoad, AnswersQueriesRightAfterTheLoad)
{
    Module library(PluginsLibrary());
    Module caller(QEL_TEST_CALLER_MODULE);
    ASSERT_TRUE(library.IsOpen()) << library.Error();
    ASSERT_TRUE(caller.IsOpen()) << caller.Error();
    auto* pfnQuery = reinterpret_cast<int (*)(const char*, char*, int)>(caller.Symbol("QelTestQueryRegistry"));
    ASSERT_NE(pfnQuery, nullptr);

    const fs::path database = TempPath("qel-module-", ".db");
    char szResult[256] = {};
    const int nResult = pfnQuery(database.u8string().c_str(), szResult, sizeof szResult);
    fs::remove(database);

    EXPECT_EQ(nResult, 0);
    EXPECT_STREQ(szResult, "alpha,gamma;beta");
}

#ifdef _WIN32
TEST_F(ModuleLoad, FailedInitInstanceRefusesTheLoadAndLeavesNothingRegistered)
{
    // This library links its entry ahead of its application object, so the
    // order below must not come from the link order.
    Module failing(QEL_TEST_INITFAILS_MODULE);
    EXPECT_FALSE(failing.IsOpen()) << "LoadLibraryW took a library whose InitInstance failed";
    EXPECT_EQ(m_trace.Take(), EventsOf("qel_test_initfails", {"construct app", "startup", "InitInstance",
                                                              "ExitInstance", "term state", "destroy app"}));
    EXPECT_TRUE(RegisteredAs(_T("qel_test_initfails")).empty());
    EXPECT_EQ(GetModuleHandleW(fs::path(QEL_TEST_INITFAILS_MODULE).filename().c_str()), nullptr)
        << "the refused library is still mapped";
}
#else
TEST_F(ModuleLoad, FailedInitInstanceRunsExitInstanceAndLeavesTheModuleUnregistered)
{
    // This library links its entry ahead of its application object, so the
    // order below must not come from the link order. An ELF load cannot be
    // refused: the library stays mapped, unregistered, until it is closed.
    Module failing(QEL_TEST_INITFAILS_MODULE);
    ASSERT_TRUE(failing.IsOpen()) << failing.Error();
    EXPECT_EQ(m_trace.Take(), EventsOf("qel_test_initfails", {"construct app", "startup", "InitInstance",
                                                              "ExitInstance", "term state"}));
    EXPECT_TRUE(RegisteredAs(_T("qel_test_initfails")).empty());

    failing.Close();
    EXPECT_EQ(m_trace.Take(), EventsOf("qel_test_initfails", {"destroy app"}));
}
#endif

} // namespace
