// SPDX-License-Identifier: Apache-2.0
// ManifestTest.cpp - the manifest the library carries, read back through the
// platform layer from the loaded library (AfxGetModuleManifest) and then with
// libxml2 as a Windows loader reads it: namespaces included; and the private
// stand-in for the assembly it depends on, which the Windows archive carries.
//
// It loads the library named by QEL_TEST_PLUGINS_LIBRARY and reads the
// stand-in named by QEL_TEST_APPCONTEXT_MANIFEST when those are set (the
// module.installed test points the first into an installed prefix), else the
// build's library and the source tree's stand-in. What the library carries is
// held to the source's manifest byte for byte.
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "ModuleTrace.h"

namespace {

std::string PathFrom(const char* pszVariable, const char* pszDefault)
{
    const char* pszPath = std::getenv(pszVariable);
    return pszPath != nullptr && *pszPath != '\0' ? pszPath : pszDefault;
}

std::string PluginsLibrary()
{
    return PathFrom("QEL_TEST_PLUGINS_LIBRARY", QEL_PLUGINS_LIBRARY);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct XmlDocFree {
    void operator()(xmlDoc* pDoc) const { xmlFreeDoc(pDoc); }
};
struct XPathContextFree {
    void operator()(xmlXPathContext* pContext) const { xmlXPathFreeContext(pContext); }
};
struct XPathObjectFree {
    void operator()(xmlXPathObject* pObject) const { xmlXPathFreeObject(pObject); }
};
struct XmlCharFree {
    void operator()(xmlChar* pText) const { xmlFree(pText); }
};

// An XPath context over a document, with the manifests' namespaces.
std::unique_ptr<xmlXPathContext, XPathContextFree> NewContext(xmlDoc* pDoc)
{
    std::unique_ptr<xmlXPathContext, XPathContextFree> pContext(xmlXPathNewContext(pDoc));
    const struct {
        const char* pszPrefix;
        const char* pszUri;
    } namespaces[] = {
        {"v1", "urn:schemas-microsoft-com:asm.v1"},
        {"v3", "urn:schemas-microsoft-com:asm.v3"},
        {"ws", "http://schemas.microsoft.com/SMI/2005/WindowsSettings"},
    };
    for (const auto& ns : namespaces)
        xmlXPathRegisterNs(pContext.get(), BAD_CAST ns.pszPrefix, BAD_CAST ns.pszUri);
    return pContext;
}

// Every attribute of the one element an XPath expression selects; empty when
// it selects none or several.
std::map<std::string, std::string> Attributes(xmlXPathContext* pContext, const char* pszXPath)
{
    std::map<std::string, std::string> attributes;
    std::unique_ptr<xmlXPathObject, XPathObjectFree> pResult(xmlXPathEvalExpression(BAD_CAST pszXPath, pContext));
    if (!pResult || pResult->type != XPATH_NODESET || pResult->nodesetval == nullptr ||
        pResult->nodesetval->nodeNr != 1)
        return attributes;
    for (xmlAttr* pAttr = pResult->nodesetval->nodeTab[0]->properties; pAttr != nullptr; pAttr = pAttr->next) {
        std::unique_ptr<xmlChar, XmlCharFree> pValue(xmlNodeGetContent(reinterpret_cast<xmlNode*>(pAttr)));
        attributes[reinterpret_cast<const char*>(pAttr->name)] =
            pValue ? reinterpret_cast<const char*>(pValue.get()) : "";
    }
    return attributes;
}

class Manifest : public ::testing::Test {
protected:
    // The library stays loaded for the suite; its handle is the one it
    // registered in the chain of loaded modules.
    static void SetUpTestSuite()
    {
        s_pLibrary = std::make_unique<Module>(PluginsLibrary());
        const std::vector<AFX_MODULE_INFO> registered = RegisteredAs(_T("Qel.Ky.Plugins"));
        if (registered.size() == 1)
            s_hModule = registered.front().hModule;
        s_manifest = AfxGetModuleManifest(s_hModule);
        s_pDoc.reset(xmlReadMemory(s_manifest.data(), static_cast<int>(s_manifest.size()), "manifest", nullptr,
                                   XML_PARSE_NONET));
        if (s_pDoc)
            s_pContext = NewContext(s_pDoc.get());
    }
    static void TearDownTestSuite()
    {
        s_pContext.reset();
        s_pDoc.reset();
        s_pLibrary.reset();
        s_hModule = nullptr;
    }

    // The string value of an XPath expression over the manifest.
    static std::string Evaluate(const char* pszXPath)
    {
        std::unique_ptr<xmlXPathObject, XPathObjectFree> pResult(
            xmlXPathEvalExpression(BAD_CAST pszXPath, s_pContext.get()));
        if (!pResult)
            return "<invalid expression>";
        std::unique_ptr<xmlChar, XmlCharFree> pText(xmlXPathCastToString(pResult.get()));
        return pText ? reinterpret_cast<const char*>(pText.get()) : "";
    }

    static std::unique_ptr<xmlDoc, XmlDocFree> s_pDoc;
    static std::unique_ptr<xmlXPathContext, XPathContextFree> s_pContext;
    static std::unique_ptr<Module> s_pLibrary;
    static HMODULE s_hModule;
    static std::string s_manifest;
};

std::unique_ptr<xmlDoc, XmlDocFree> Manifest::s_pDoc;
std::unique_ptr<xmlXPathContext, XPathContextFree> Manifest::s_pContext;
std::unique_ptr<Module> Manifest::s_pLibrary;
HMODULE Manifest::s_hModule = nullptr;
std::string Manifest::s_manifest;

struct Item {
    const char* pszWhat;
    const char* pszXPath;
    const char* pszExpected;
};

void PrintTo(const Item& item, std::ostream* os)
{
    *os << item.pszWhat;
}

#define QEL_IDENTITY "/v1:assembly/v1:dependency/v1:dependentAssembly/v1:assemblyIdentity"
#define QEL_EXECUTION_LEVEL "/v1:assembly/v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel"

const Item kItems[] = {
    {"ManifestVersion", "string(/v1:assembly/@manifestVersion)", "1.0"},
    {"OneDependency", "count(/v1:assembly/v1:dependency)", "1"},
    {"DependencyName", "string(" QEL_IDENTITY "/@name)", "Qel.Ky.AppContext"},
    {"DependencyVersion", "string(" QEL_IDENTITY "/@version)", "10.3.0.10"},
    {"DependencyArchitecture", "string(" QEL_IDENTITY "/@processorArchitecture)", "x86"},
    {"DependencyType", "string(" QEL_IDENTITY "/@type)", "win32"},
    {"ExecutionLevel", "string(" QEL_EXECUTION_LEVEL "/@level)", "asInvoker"},
    {"UiAccess", "string(" QEL_EXECUTION_LEVEL "/@uiAccess)", "false"},
    {"DpiAware", "normalize-space(/v1:assembly/v3:application/v3:windowsSettings/ws:dpiAware)", "true"},
};

class ManifestItem : public Manifest, public ::testing::WithParamInterface<Item> {};

TEST_F(Manifest, IsTheSourceFileByteForByte)
{
    ASSERT_TRUE(s_pLibrary->IsOpen()) << s_pLibrary->Error();
    ASSERT_NE(s_hModule, nullptr) << "the library is not once in the chain of loaded modules";
    const std::string file = ReadFile(QEL_MANIFEST);
    ASSERT_FALSE(file.empty()) << QEL_MANIFEST << " is missing or empty";
    EXPECT_TRUE(s_manifest == file) << "the library carries " << s_manifest.size() << " bytes, the file has "
                                    << file.size();
}

TEST_F(Manifest, IsWellFormedXml)
{
    ASSERT_TRUE(s_pDoc) << "the manifest in " << PluginsLibrary() << " is missing or not well-formed";
}

// Only a loaded module's own handle names a module; a module need not carry a
// manifest at all.
TEST_F(Manifest, IsReadOnlyFromAModuleThatCarriesOne)
{
    ASSERT_NE(s_hModule, nullptr);
    const struct {
        const char* pszWhat;
        HMODULE hModule;
    } cases[] = {
        {"no handle", nullptr},
        {"an address inside the library", reinterpret_cast<HMODULE>(reinterpret_cast<char*>(s_hModule) + 64)},
        {"the platform layer, which carries none",
         AfxFindModuleHandle(reinterpret_cast<const void*>(&AfxGetModuleManifest))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AfxGetModuleManifest(c.hModule), "") << c.pszWhat;
}

TEST_P(ManifestItem, HasItsValue)
{
    ASSERT_TRUE(s_pContext) << "the manifest in " << PluginsLibrary() << " is missing or not well-formed";
    EXPECT_EQ(Evaluate(GetParam().pszXPath), GetParam().pszExpected) << GetParam().pszXPath;
}

INSTANTIATE_TEST_SUITE_P(Items, ManifestItem, ::testing::ValuesIn(kItems),
                         [](const ::testing::TestParamInfo<Item>& item) { return item.param.pszWhat; });

// The loader binds a dependency only to an assembly of exactly its identity:
// every attribute the same, none more, none less. The stand-in is nothing but
// that identity.
TEST_F(Manifest, PrivateAppContextAssemblyIsExactlyTheDependency)
{
    ASSERT_TRUE(s_pContext) << "the manifest in " << PluginsLibrary() << " is missing or not well-formed";
    const std::string path = PathFrom("QEL_TEST_APPCONTEXT_MANIFEST", QEL_APPCONTEXT_MANIFEST);
    const std::unique_ptr<xmlDoc, XmlDocFree> pDoc(xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET));
    ASSERT_TRUE(pDoc) << path << " is missing or not well-formed";
    const auto pContext = NewContext(pDoc.get());

    const auto dependency = Attributes(s_pContext.get(), QEL_IDENTITY);
    ASSERT_EQ(dependency.count("name"), 1u) << "the library's manifest names no dependency";
    EXPECT_EQ(Attributes(pContext.get(), "/v1:assembly/v1:assemblyIdentity"), dependency) << path;

    std::unique_ptr<xmlXPathObject, XPathObjectFree> pVersion(
        xmlXPathEvalExpression(BAD_CAST "string(/v1:assembly/@manifestVersion)", pContext.get()));
    std::unique_ptr<xmlXPathObject, XPathObjectFree> pChildren(
        xmlXPathEvalExpression(BAD_CAST "count(/v1:assembly/*)", pContext.get()));
    ASSERT_TRUE(pVersion && pChildren);
    EXPECT_STREQ(reinterpret_cast<const char*>(pVersion->stringval), "1.0");
    EXPECT_EQ(pChildren->floatval, 1.0) << "the stand-in holds more than its identity";
}

} // namespace
