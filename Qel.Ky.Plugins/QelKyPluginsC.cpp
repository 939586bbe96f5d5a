// SPDX-License-Identifier: Apache-2.0
// QelKyPluginsC.cpp - the C interface: each function a PluginManager call,
// its exceptions turned into a status code and a message.
#include "QelKyPluginsC.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <QelDbAccess/QelDatabase.h>

#include "PluginManager.h"

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;
using Qel::Ky::Plugins::PluginType;

struct QelKyRegistry {
    CQelDatabase database;
    PluginManager manager{&database};
};

namespace {

static_assert(sizeof(QelKyChar16) == sizeof(TCHAR), "the C interface's text is the library's UTF-16");

// The caller's text copied unit by unit: on Linux its type is not TCHAR's,
// and reading it through a TCHAR pointer would alias two types. (Into the
// CString's own buffer: a standard string's members would be instantiated
// here with default visibility, and exported.)
CString FromCaller(const QelKyChar16* pText)
{
    int nLength = 0;
    while (pText[nLength] != 0)
        ++nLength;
    CString str;
    LPTSTR pBuffer = str.GetBufferSetLength(nLength);
    for (int i = 0; i < nLength; ++i)
        pBuffer[i] = static_cast<TCHAR>(pText[i]);
    str.ReleaseBuffer(nLength);
    return str;
}

// Copies nLength units and a terminator to pTo; returns the unit after it.
QelKyChar16* CopyOut(QelKyChar16* pTo, const CString& str)
{
    std::memcpy(pTo, str.GetString(), static_cast<std::size_t>(str.GetLength()) * sizeof(QelKyChar16));
    pTo[str.GetLength()] = 0;
    return pTo + str.GetLength() + 1;
}

// The records and all their text in one block from malloc, the records
// first, so that one free() releases everything and the caller needs no
// count to do it. Null when out of memory.
QelKyPlugin* MakeBlock(const std::vector<Plugin>& plugins)
{
    std::size_t nUnits = 0;
    for (const Plugin& plugin : plugins)
        nUnits += static_cast<std::size_t>(plugin.GetName().GetLength()) + plugin.GetGUID().GetLength() + 2;
    const std::size_t nRecords = plugins.size() * sizeof(QelKyPlugin);
    auto* pBlock = static_cast<QelKyPlugin*>(std::malloc(nRecords + nUnits * sizeof(QelKyChar16)));
    if (pBlock == nullptr)
        return nullptr;
    auto* pText = reinterpret_cast<QelKyChar16*>(reinterpret_cast<unsigned char*>(pBlock) + nRecords);
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        const CString strName = plugins[i].GetName();
        const CString strGuid = plugins[i].GetGUID();
        QelKyPlugin& out = pBlock[i];
        out.id = plugins[i].GetId();
        out.type = plugins[i].GetType();
        out.name = pText;
        out.nameLength = strName.GetLength();
        pText = CopyOut(pText, strName);
        out.guid = pText;
        out.guidLength = strGuid.GetLength();
        pText = CopyOut(pText, strGuid);
    }
    return pBlock;
}

// A message for the caller, or null when there is no room even for that.
QelKyChar16* MakeMessage(const CString& strMessage) noexcept
{
    const std::size_t nUnits = static_cast<std::size_t>(strMessage.GetLength()) + 1;
    auto* pMessage = static_cast<QelKyChar16*>(std::malloc(nUnits * sizeof(QelKyChar16)));
    if (pMessage != nullptr)
        CopyOut(pMessage, strMessage);
    return pMessage;
}

std::int32_t Fail(QelKyChar16** pMessage, std::int32_t nStatus, LPCTSTR lpszMessage) noexcept
{
    if (pMessage != nullptr) {
        try {
            *pMessage = MakeMessage(lpszMessage);
        } catch (...) {
            *pMessage = nullptr;
        }
    }
    return nStatus;
}

// Runs body, the one place where an exception of the library becomes a
// status code: none crosses the interface.
template <class Body>
std::int32_t Guarded(QelKyChar16** pMessage, Body&& body) noexcept
{
    if (pMessage != nullptr)
        *pMessage = nullptr;
    try {
        return body();
    } catch (const CDBException& e) {
        return Fail(pMessage, QELKY_ERROR_DATABASE, e.GetMessage());
    } catch (const std::bad_alloc&) {
        return Fail(pMessage, QELKY_ERROR_MEMORY, _T("out of memory"));
    } catch (const CException& e) {
        return Fail(pMessage, QELKY_ERROR_INTERNAL, e.GetMessage());
    } catch (const std::exception& e) {
        try {
            return Fail(pMessage, QELKY_ERROR_INTERNAL, CString::FromUtf8(e.what()));
        } catch (...) {
            return Fail(pMessage, QELKY_ERROR_INTERNAL, nullptr);
        }
    } catch (...) {
        return Fail(pMessage, QELKY_ERROR_INTERNAL, _T("unknown failure inside the plug-in library"));
    }
}

} // namespace

extern "C" {

std::int32_t QELKY_CALL QelKyPlugins_Open(const QelKyChar16* connectString, QelKyRegistry** registry,
                                          QelKyChar16** message)
{
    if (registry != nullptr)
        *registry = nullptr;
    return Guarded(message, [&]() -> std::int32_t {
        if (connectString == nullptr || registry == nullptr)
            return Fail(message, QELKY_ERROR_ARGUMENT, _T("QelKyPlugins_Open needs a connection string and a place for the registry"));
        auto pRegistry = std::make_unique<QelKyRegistry>();
        if (!pRegistry->database.OpenEx(FromCaller(connectString)))
            return Fail(message, QELKY_ERROR_DATABASE, _T("the database could not be opened"));
        *registry = pRegistry.release();
        return QELKY_OK;
    });
}

void QELKY_CALL QelKyPlugins_Close(QelKyRegistry* registry)
{
    delete registry;   // closes the connection; destructors never throw
}

std::int32_t QELKY_CALL QelKyPlugins_ListByType(QelKyRegistry* registry, std::int32_t type, QelKyPlugin** plugins,
                                                std::int32_t* count, QelKyChar16** message)
{
    if (plugins != nullptr)
        *plugins = nullptr;
    if (count != nullptr)
        *count = 0;
    return Guarded(message, [&]() -> std::int32_t {
        if (registry == nullptr || plugins == nullptr || count == nullptr)
            return Fail(message, QELKY_ERROR_ARGUMENT, _T("QelKyPlugins_ListByType needs a registry and places for the records and their count"));
        std::vector<Plugin> list;
        registry->manager.GetPlugins(list, static_cast<PluginType>(type));
        if (list.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            return Fail(message, QELKY_ERROR_INTERNAL, _T("more plug-ins of that type than a count can hold"));
        if (list.empty())
            return QELKY_OK;
        QelKyPlugin* pBlock = MakeBlock(list);
        if (pBlock == nullptr)
            throw std::bad_alloc();
        *plugins = pBlock;
        *count = static_cast<std::int32_t>(list.size());
        return QELKY_OK;
    });
}

std::int32_t QELKY_CALL QelKyPlugins_GetById(QelKyRegistry* registry, std::int32_t id, QelKyPlugin** plugin,
                                             QelKyChar16** message)
{
    if (plugin != nullptr)
        *plugin = nullptr;
    return Guarded(message, [&]() -> std::int32_t {
        if (registry == nullptr || plugin == nullptr)
            return Fail(message, QELKY_ERROR_ARGUMENT, _T("QelKyPlugins_GetById needs a registry and a place for the record"));
        // The query leaves a record it finds no row for as it was, and every
        // row it delivers has exactly this identifier: a record that starts
        // with another one tells whether a row was read.
        std::vector<Plugin> found(1);
        found[0].SetId(~id);
        registry->manager.GetPlugin(found[0], id);
        if (found[0].GetId() != id) {
            // snprintf, not std::to_string, whose digit table the library
            // would export as a unique symbol.
            char text[64];
            std::snprintf(text, sizeof text, "no plug-in has the identifier %ld", static_cast<long>(id));
            return Fail(message, QELKY_ERROR_NOT_FOUND, CString::FromUtf8(text));
        }
        QelKyPlugin* pBlock = MakeBlock(found);
        if (pBlock == nullptr)
            throw std::bad_alloc();
        *plugin = pBlock;
        return QELKY_OK;
    });
}

void QELKY_CALL QelKyPlugins_FreePlugins(QelKyPlugin* plugins)
{
    std::free(plugins);
}

void QELKY_CALL QelKyPlugins_FreeString(QelKyChar16* text)
{
    std::free(text);
}

} // extern "C"
