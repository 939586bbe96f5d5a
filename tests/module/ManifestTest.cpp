// ManifestTest.cpp - the library's manifest, read with libxml2 as a Windows
// loader reads it: namespaces included.
//
// It reads the manifest named by QEL_TEST_MANIFEST when that is set (the
// module.installed test points it beside the installed library), else the
// one in the source tree.
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

namespace {

std::string ManifestPath()
{
    const char* pszPath = std::getenv("QEL_TEST_MANIFEST");
    return pszPath != nullptr && *pszPath != '\0' ? pszPath : QEL_MANIFEST;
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

class Manifest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pDoc.reset(xmlReadFile(ManifestPath().c_str(), nullptr, XML_PARSE_NONET));
        if (!s_pDoc)
            return;
        s_pContext.reset(xmlXPathNewContext(s_pDoc.get()));
        const struct {
            const char* pszPrefix;
            const char* pszUri;
        } namespaces[] = {
            {"v1", "urn:schemas-microsoft-com:asm.v1"},
            {"v3", "urn:schemas-microsoft-com:asm.v3"},
            {"ws", "http://schemas.microsoft.com/SMI/2005/WindowsSettings"},
        };
        for (const auto& ns : namespaces)
            xmlXPathRegisterNs(s_pContext.get(), BAD_CAST ns.pszPrefix, BAD_CAST ns.pszUri);
    }
    static void TearDownTestSuite()
    {
        s_pContext.reset();
        s_pDoc.reset();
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
};

std::unique_ptr<xmlDoc, XmlDocFree> Manifest::s_pDoc;
std::unique_ptr<xmlXPathContext, XPathContextFree> Manifest::s_pContext;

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

TEST_F(Manifest, IsWellFormedXml)
{
    ASSERT_TRUE(s_pDoc) << ManifestPath() << " is missing or not well-formed";
}

TEST_P(ManifestItem, HasItsValue)
{
    ASSERT_TRUE(s_pContext) << ManifestPath() << " is missing or not well-formed";
    EXPECT_EQ(Evaluate(GetParam().pszXPath), GetParam().pszExpected) << GetParam().pszXPath;
}

INSTANTIATE_TEST_SUITE_P(Items, ManifestItem, ::testing::ValuesIn(kItems),
                         [](const ::testing::TestParamInfo<Item>& item) { return item.param.pszWhat; });

} // namespace
