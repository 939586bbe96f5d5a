// PluginManager.cpp - the queries over the PLUGINS table.
#include "PluginManager.h"

#include <utility>

#include <QelDbAccess/DynamicRecordset.h>

#include "internal/PluginsTable.h"

namespace Qel::Ky::Plugins {

namespace {

// Reads the current row into plugin, field by field in the order Id, Name,
// Type, GUID, so that a failing column leaves the earlier fields assigned.
// Each column is read once a row, so the record takes the record set's
// strings over rather than sharing them: no reference counting.
void ReadCurrentRow(CDynamicRecordset& recordset, Plugin& plugin)
{
    plugin.SetId(recordset.GetColDataInt(PluginsTable::Id, nullptr));
    plugin.SetName(std::move(recordset.GetColDataString(PluginsTable::Name, nullptr)));
    plugin.SetType(static_cast<PluginType>(recordset.GetColDataInt(PluginsTable::Type, nullptr)));
    plugin.SetGUID(std::move(recordset.GetColDataString(PluginsTable::GUID, nullptr)));
}

// The same for a record read into again and again, as a lookup's is: its
// former text goes back to the record set in place of what it takes, and the
// record set's next read of the column writes into that storage, so that the
// next lookup allocates nothing for its text.
void ReadCurrentRowAgain(CDynamicRecordset& recordset, Plugin& plugin)
{
    plugin.SetId(recordset.GetColDataInt(PluginsTable::Id, nullptr));
    CString& strName = recordset.GetColDataString(PluginsTable::Name, nullptr);
    CString strFormer = plugin.GetName();
    plugin.SetName(std::move(strName));
    strName = std::move(strFormer);
    plugin.SetType(static_cast<PluginType>(recordset.GetColDataInt(PluginsTable::Type, nullptr)));
    CString& strGuid = recordset.GetColDataString(PluginsTable::GUID, nullptr);
    strFormer = plugin.GetGUID();
    plugin.SetGUID(std::move(strGuid));
    strGuid = std::move(strFormer);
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
    list.clear();

    // On an exception the record set's destructor releases the cursor.
    CDynamicRecordset recordset(PluginsTable::Table, m_pDatabase);
    OpenFiltered(recordset, PluginsTable::Type, type);
    while (!recordset.IsEOF()) {
        Plugin plugin;
        ReadCurrentRow(recordset, plugin);
        // The row's record is released right after, so the list may take its
        // strings over instead of sharing them: no reference counting per row.
        list.push_back(std::move(plugin));
        recordset.Move(1, SQL_FETCH_NEXT);
    }
    recordset.Close();
}

void PluginManager::GetPlugin(Plugin& plugin, std::int32_t id)
{
    CDynamicRecordset recordset(PluginsTable::Table, m_pDatabase);
    OpenFiltered(recordset, PluginsTable::Id, id);
    while (!recordset.IsEOF()) {
        ReadCurrentRowAgain(recordset, plugin);
        recordset.Move(1, SQL_FETCH_NEXT);
    }
    recordset.Close();
}

} // namespace Qel::Ky::Plugins
