// SPDX-License-Identifier: Apache-2.0
// PluginManager.cpp - the queries over the PLUGINS table.
#include "PluginManager.h"

#include <cstddef>
#include <utility>

#include <QelDbAccess/DynamicRecordset.h>

#include "internal/PluginsTable.h"

namespace Qel::Ky::Plugins {

namespace {

// The record set's strings of the current row, valid until the next move.
struct RowText {
    CString& strName;
    CString& strGuid;
};

// Reads the current row into plugin, field by field in the order Id, Name,
// Type, GUID, so that a failing column leaves the earlier fields assigned.
// strName and strGuid are plugin's own. The text is exchanged, not copied:
// the record takes the record set's strings and gives its former ones back,
// and the record set writes a column's next value into the string it handed
// out (as DynamicRecordset.h promises), so that text which fits that
// storage allocates nothing.
RowText ReadCurrentRow(CDynamicRecordset& recordset, Plugin& plugin, CString& strName, CString& strGuid)
{
    plugin.SetId(recordset.GetColDataInt(PluginsTable::Id, nullptr));
    CString& strRowName = recordset.GetColDataString(PluginsTable::Name, nullptr);
    swap(strRowName, strName);
    plugin.SetType(static_cast<PluginType>(recordset.GetColDataInt(PluginsTable::Type, nullptr)));
    CString& strRowGuid = recordset.GetColDataString(PluginsTable::GUID, nullptr);
    swap(strRowGuid, strGuid);
    return {strRowName, strRowGuid};
}

// A record set over PLUGINS with every column bound and the one filter
// "column = value", opened forward-only. The success flags are left alone:
// the database layer raises on every failure that matters here.
void OpenFiltered(CDynamicRecordset& recordset, LPCTSTR lpszColumn, std::int32_t nValue)
{
    recordset.AddAllColumnsToSet(nullptr);
    recordset.AddFilterInt(lpszColumn, nValue, CMultiFilterRecordset::opEqual, CMultiFilterRecordset::filterAnd);
    recordset.OpenForwardOnly(nullptr);
}

using Gate = Plugin::TextStorageGate;

} // namespace

PluginManager::PluginManager(CQelDatabase* pDatabase)
    : m_pDatabase(pDatabase)
{
}

PluginManager::PluginManager(const PluginManager& other) = default;

// The handle belongs to the caller.
PluginManager::~PluginManager() = default;

PluginManager& PluginManager::operator=(const PluginManager& other) = default;

void PluginManager::GetPlugins(std::vector<Plugin>& list, PluginType type)
{
    // The rows go into the records the list already holds, each one's text
    // into that record's own storage (given to the record set before the row
    // is read), so that a list refilled into the same vector allocates little
    // or nothing. Whatever happens, the list ends with the rows read: the
    // records past them, held from before or left by a row that failed, go.
    const std::size_t nHeld = list.size();
    std::size_t nRead = 0;
    struct KeepRowsRead {
        std::vector<Plugin>& list;
        const std::size_t& nRead;
        ~KeepRowsRead() { list.erase(list.begin() + static_cast<std::ptrdiff_t>(nRead), list.end()); }
    } keep{list, nRead};

    // On an exception the record set's destructor releases the cursor.
    CDynamicRecordset recordset(PluginsTable::Table, m_pDatabase);
    OpenFiltered(recordset, PluginsTable::Type, type);
    while (!recordset.IsEOF()) {
        if (nRead == list.size())
            list.emplace_back();
        Plugin& plugin = list[nRead];
        const RowText row = ReadCurrentRow(recordset, plugin, Gate::Name(plugin), Gate::GUID(plugin));
        ++nRead;
        if (nRead < nHeld) {
            Plugin& next = list[nRead];
            swap(row.strName, Gate::Name(next));
            swap(row.strGuid, Gate::GUID(next));
        }
        recordset.Move(1, SQL_FETCH_NEXT);
    }
    recordset.Close();
}

void PluginManager::GetPlugin(Plugin& plugin, std::int32_t id)
{
    CDynamicRecordset recordset(PluginsTable::Table, m_pDatabase);
    OpenFiltered(recordset, PluginsTable::Id, id);
    while (!recordset.IsEOF()) {
        ReadCurrentRow(recordset, plugin, Gate::Name(plugin), Gate::GUID(plugin));
        recordset.Move(1, SQL_FETCH_NEXT);
    }
    recordset.Close();
}

} // namespace Qel::Ky::Plugins
