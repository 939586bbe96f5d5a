// SPDX-License-Identifier: Apache-2.0
// ManifestResourceTest.cpp - the manifest as the Windows loader finds it in
// Qel.Ky.Plugins.dll: one RT_MANIFEST resource, ID 2, the very bytes of the
// manifest file. The library is mapped as a data file, so none of its code
// runs.
//
// It reads the library named by QEL_TEST_PLUGINS_LIBRARY and the manifest
// named by QEL_TEST_MANIFEST when those are set (the module.installed test
// points them into an installed prefix), else the build's and the source's.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <afxwin.h>

namespace fs = std::filesystem;

namespace {

// RT_MANIFEST, spelled wide whether or not this program is a Unicode build.
const LPCWSTR kManifestType = MAKEINTRESOURCEW(24);

std::string FromEnvironment(const char* pszName, const char* pszDefault)
{
    const char* pszValue = std::getenv(pszName);
    return pszValue != nullptr && *pszValue != '\0' ? pszValue : pszDefault;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR lpszName, LONG_PTR lParam)
{
    auto* pNames = reinterpret_cast<std::vector<std::wstring>*>(lParam);
    pNames->push_back(IS_INTRESOURCE(lpszName) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(lpszName))
                                               : std::wstring(lpszName));
    return TRUE;
}

class ManifestResource : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_library = FromEnvironment("QEL_TEST_PLUGINS_LIBRARY", QEL_PLUGINS_LIBRARY);
        m_hModule = LoadLibraryExW(fs::u8path(m_library).wstring().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(m_hModule, nullptr) << m_library << ": error " << GetLastError();
    }
    void TearDown() override
    {
        if (m_hModule != nullptr)
            FreeLibrary(m_hModule);
    }

    std::string m_library;
    HMODULE m_hModule = nullptr;
};

TEST_F(ManifestResource, IsTheOnlyManifestAndHasIdTwo)
{
    std::vector<std::wstring> names;
    EnumResourceNamesW(m_hModule, kManifestType, &CollectName, reinterpret_cast<LONG_PTR>(&names));
    EXPECT_EQ(names, std::vector<std::wstring>{L"#2"});
}

TEST_F(ManifestResource, HoldsTheManifestFileByteForByte)
{
    HRSRC hInfo = FindResourceW(m_hModule, MAKEINTRESOURCEW(2), kManifestType);
    ASSERT_NE(hInfo, nullptr) << "no RT_MANIFEST 2 in " << m_library;
    HGLOBAL hData = LoadResource(m_hModule, hInfo);
    ASSERT_NE(hData, nullptr);
    const auto* pBytes = static_cast<const char*>(LockResource(hData));
    ASSERT_NE(pBytes, nullptr);
    const std::string resource(pBytes, SizeofResource(m_hModule, hInfo));

    const std::string file = ReadFile(fs::u8path(FromEnvironment("QEL_TEST_MANIFEST", QEL_MANIFEST)));
    ASSERT_FALSE(file.empty()) << "the manifest file is missing or empty";
    EXPECT_TRUE(resource == file) << "the resource (" << resource.size() << " bytes) differs from the file ("
                                  << file.size() << " bytes)";
}

// The platform layer reads the same bytes out of the library loaded as a
// module, as it does out of the ELF library's note.
TEST_F(ManifestResource, IsWhatThePlatformLayerReadsFromTheLoadedLibrary)
{
    HMODULE hLoaded = LoadLibraryW(fs::u8path(m_library).wstring().c_str());
    ASSERT_NE(hLoaded, nullptr) << m_library << ": error " << GetLastError();
    const std::string read = AfxGetModuleManifest(hLoaded);
    FreeLibrary(hLoaded);

    const std::string file = ReadFile(fs::u8path(FromEnvironment("QEL_TEST_MANIFEST", QEL_MANIFEST)));
    ASSERT_FALSE(file.empty()) << "the manifest file is missing or empty";
    EXPECT_TRUE(read == file) << "the platform layer read " << read.size() << " bytes, the file has " << file.size();
    EXPECT_EQ(AfxGetModuleManifest(nullptr), "");
}

} // namespace
