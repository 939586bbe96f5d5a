// RegistryFixture.cpp - the tests' registry builder and record helpers.
#include "RegistryFixture.h"

#include <atomic>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <unistd.h>

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginType;

namespace {

// CTest runs test programs side by side, so the name carries the process id.
std::filesystem::path NewDatabasePath()
{
    static std::atomic<int> counter{0};
    return std::filesystem::path(::testing::TempDir())
        / ("qel-plugins-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".db");
}

} // namespace

Registry::Registry(LPCTSTR rowsSql, LPCTSTR createSql)
    : m_path(NewDatabasePath())
{
    std::filesystem::remove(m_path);
    CString connect = _T("Engine=SQLite;Database=") + CString::FromUtf8(m_path.string()) + _T(";Create=1");
    m_database.OpenEx(connect);
    m_database.ExecuteSQL(createSql);
    if (rowsSql != nullptr && *rowsSql != 0)
        m_database.ExecuteSQL(rowsSql);
}

Registry::~Registry()
{
    m_database.Close();
    std::error_code ignored;
    std::filesystem::remove(m_path, ignored);
}

bool operator==(const Row& a, const Row& b)
{
    return a.id == b.id && a.name == b.name && a.type == b.type && a.guid == b.guid;
}

void PrintTo(const CString& text, std::ostream* os)
{
    *os << '"' << text.ToUtf8() << "\" (" << text.GetLength() << " units)";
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
    return Row{plugin.GetId(), plugin.GetName(), plugin.GetType(), plugin.GetGUID()};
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
