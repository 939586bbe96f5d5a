// SPDX-License-Identifier: Apache-2.0
// BenchOurs.cpp - the contender under test: PluginManager over CQelDatabase.
#include <vector>

#include <Qel.Ky.Plugins/PluginManager.h>
#include <QelDbAccess/QelDatabase.h>

#include "BenchContenders.h"

namespace QelBench {
namespace {

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;
using Qel::Ky::Plugins::PluginType;

// Adapts PluginManager to the Contender interface over a database opened read-only. List and
// Lookup keep their results in members, and Listed and LookedUp later turn those into CheckRow
// values through ToCheckRow, so they report on the latest List or Lookup call.
CheckRow ToCheckRow(const Plugin& plugin)
{
    const CString strName = plugin.GetName();
    const CString strGuid = plugin.GetGUID();
    return {plugin.GetId(), std::u16string(strName.View()), static_cast<std::int32_t>(plugin.GetType()),
            std::u16string(strGuid.View())};
}

class PluginManagerContender final : public Contender {
public:
    explicit PluginManagerContender(const std::string& strConnect)
    {
        m_database.OpenEx(CString::FromUtf8(strConnect), CQelDatabase::openReadOnly);
    }

    std::size_t List(std::int32_t type) override
    {
        m_manager.GetPlugins(m_list, static_cast<PluginType>(type));
        return m_list.size();
    }

    std::size_t ListOnce(std::int32_t type) override
    {
        // A new vector for each call, so no storage carries over and m_list stays as List left it.
        std::vector<Plugin> list;
        m_manager.GetPlugins(list, static_cast<PluginType>(type));
        return list.size();
    }

    std::int32_t Lookup(std::int32_t id) override
    {
        m_manager.GetPlugin(m_plugin, id);
        return m_plugin.GetId();
    }

    // An index past the last list throws std::out_of_range.
    CheckRow Listed(std::size_t i) const override { return ToCheckRow(m_list.at(i)); }
    CheckRow LookedUp() const override { return ToCheckRow(m_plugin); }

private:
    CQelDatabase m_database;
    // Declared after m_database, so it is destroyed before the database it points to.
    PluginManager m_manager{&m_database};
    std::vector<Plugin> m_list;
    Plugin m_plugin;
};

}  // namespace

std::unique_ptr<Contender> MakePluginManager(const std::string& strConnect)
{
    return std::make_unique<PluginManagerContender>(strConnect);
}

}  // namespace QelBench
