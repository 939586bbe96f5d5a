// SPDX-License-Identifier: Apache-2.0
// PluginRows.cpp - Plugin records as rows and back.
#include "PluginRows.h"

#include "TestSupport.h"

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginType;

// Turns a Plugin's ID, name, type and GUID into a Row and back, so that tests can compare records
// with == and GoogleTest can print them through PrintTo. RowsOf keeps the order of its input, so
// comparing its result checks the order too.
bool operator==(const Row& a, const Row& b)
{
    return a.id == b.id && a.name == b.name && a.type == b.type && a.guid == b.guid;
}

void PrintTo(const Row& row, std::ostream* os)
{
    *os << "{" << row.id << ", ";
    PrintTo(row.name, os);
    *os << ", " << row.type << ", ";
    PrintTo(row.guid, os);
    *os << "}";
}

Row RowOf(const Plugin& plugin)
{
    // Row is filled by position, so these values must follow its field order.
    return Row{plugin.GetId(), plugin.GetName(), static_cast<std::int32_t>(plugin.GetType()), plugin.GetGUID()};
}

std::vector<Row> RowsOf(const std::vector<Plugin>& plugins)
{
    std::vector<Row> rows;
    for (const Plugin& plugin : plugins)
        rows.push_back(RowOf(plugin));
    return rows;
}

Plugin PluginOf(const Row& row)
{
    Plugin plugin;
    plugin.SetId(row.id);
    plugin.SetName(row.name);
    plugin.SetType(static_cast<PluginType>(row.type));
    plugin.SetGUID(row.guid);
    return plugin;
}
