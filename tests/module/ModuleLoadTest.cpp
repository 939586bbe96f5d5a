// ModuleLoadTest.cpp - Qel.Ky.Plugins loaded and unloaded with dlopen and
// dlclose, seen through the platform layer only: this program does not link
// the library.
//
// It loads the library named by QEL_TEST_PLUGINS_LIBRARY when that is set
// (the module.installed test points it into an installed prefix), else the
// one in the build tree.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ModuleTrace.h"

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

// The same library under its SONAME, the name the loader looks for.
std::string PluginsLibraryBySoname()
{
    return (fs::path(PluginsLibrary()).parent_path() / QEL_PLUGINS_SONAME).string();
}

// One reference taken with dlopen, given back with Close or at scope end.
class Module {
public:
    explicit Module(const std::string& strPath) : m_hModule(dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        const char* pszError = m_hModule == nullptr ? dlerror() : nullptr;
        EXPECT_NE(m_hModule, nullptr) << strPath << ": " << (pszError != nullptr ? pszError : "");
    }
    ~Module() { Close(); }

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    bool IsOpen() const { return m_hModule != nullptr; }
    void* Symbol(const char* pszName) const { return m_hModule != nullptr ? dlsym(m_hModule, pszName) : nullptr; }

    void Close()
    {
        if (m_hModule != nullptr) {
            EXPECT_EQ(dlclose(m_hModule), 0) << dlerror();
            m_hModule = nullptr;
        }
    }

private:
    void* m_hModule;
};

class ModuleLoad : public ::testing::Test {
protected:
    ModuleTrace m_trace;
};

TEST_F(ModuleLoad, StartsUpAfterTheAppObjectIsBuiltAndShutsDownBeforeItIsDestroyed)
{
    Module library(PluginsLibrary());
    ASSERT_TRUE(library.IsOpen());
    EXPECT_EQ(m_trace.Take(), kStartUp);

    const std::vector<AFX_MODULE_INFO> registered = RegisteredAs(_T("Qel.Ky.Plugins"));
    ASSERT_EQ(registered.size(), 1u);
    const AFX_MODULE_INFO& module = registered.front();
    // The handle is where the loader mapped the very file that was opened.
    Dl_info info{};
    ASSERT_NE(dladdr(module.hModule, &info), 0);
    EXPECT_EQ(info.dli_fbase, static_cast<void*>(module.hModule));
    EXPECT_EQ(fs::canonical(info.dli_fname), fs::canonical(PluginsLibrary()));
    EXPECT_EQ(fs::canonical(module.strFileName.ToUtf8()), fs::canonical(PluginsLibrary()));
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
    {"Soname", &PluginsLibraryBySoname},
    {"DependentModule", [] { return std::string(QEL_TEST_CALLER_MODULE); }},
};

class ModuleLoadTwice : public ModuleLoad, public ::testing::WithParamInterface<SecondReference> {};

TEST_P(ModuleLoadTwice, KeepsOneRegistrationUntilTheLastReferenceIsGiven)
{
    Module first(PluginsLibrary());
    ASSERT_TRUE(first.IsOpen());
    EXPECT_EQ(m_trace.Take(), kStartUp);

    Module second(GetParam().pfnPath());
    ASSERT_TRUE(second.IsOpen());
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
    auto* pfnQuery = reinterpret_cast<int (*)(const char*, char*, int)>(caller.Symbol("QelTestQueryRegistry"));
    ASSERT_NE(pfnQuery, nullptr);

    const fs::path database =
        fs::path(::testing::TempDir()) / ("qel-module-" + std::to_string(::getpid()) + ".db");
    fs::remove(database);
    char szResult[256] = {};
    const int nResult = pfnQuery(database.c_str(), szResult, sizeof szResult);
    fs::remove(database);

    EXPECT_EQ(nResult, 0);
    EXPECT_STREQ(szResult, "alpha,gamma;beta");
}

TEST_F(ModuleLoad, FailedInitInstanceRunsExitInstanceAndLeavesTheModuleUnregistered)
{
    // This library links its entry ahead of its application object, so the
    // order below must not come from the link order.
    Module failing(QEL_TEST_INITFAILS_MODULE);
    ASSERT_TRUE(failing.IsOpen());
    EXPECT_EQ(m_trace.Take(), EventsOf("qel_test_initfails", {"construct app", "startup", "InitInstance",
                                                              "ExitInstance", "term state"}));
    EXPECT_TRUE(RegisteredAs(_T("qel_test_initfails")).empty());

    failing.Close();
    EXPECT_EQ(m_trace.Take(), EventsOf("qel_test_initfails", {"destroy app"}));
}

} // namespace
