// SPDX-License-Identifier: Apache-2.0
// BenchFirst.cpp - the first query of a fresh process: open a registry and
// list the plug-ins of one type, once, as a module does at start. Built twice,
// as qel-bench-first (this library) and qel-bench-first-sqlitecpp (SQLiteCpp
// alone), so that each process loads only its own libraries; bench/first-query
// counts their instructions and times them.
//
//   qel-bench-first PATH TYPE          prints the number of plug-ins listed
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(QEL_FIRST_SQLITECPP)
#include <SQLiteCpp/SQLiteCpp.h>
#else
#include <Qel.Ky.Plugins/PluginManager.h>
#include <QelDbAccess/QelDatabase.h>
#endif

namespace {

#if defined(QEL_FIRST_SQLITECPP)
struct Utf8Record {
    int id;
    std::string name;
    int type;
    std::string guid;
};

std::size_t ListOnce(const char* pszPath, int nType)
{
    SQLite::Database db(pszPath, SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT ID, NAME, TYPE, GUID FROM PLUGINS WHERE TYPE = ?");
    query.bind(1, nType);
    std::vector<Utf8Record> list;
    while (query.executeStep())
        list.push_back({query.getColumn(0), query.getColumn(1), query.getColumn(2), query.getColumn(3)});
    return list.size();
}
#else
std::size_t ListOnce(const char* pszPath, int nType)
{
    CQelDatabase db;
    db.OpenEx(_T("Engine=SQLite;Database={") + CString::FromUtf8(pszPath) + _T("}"), CQelDatabase::openReadOnly);
    Qel::Ky::Plugins::PluginManager manager(&db);
    std::vector<Qel::Ky::Plugins::Plugin> list;
    manager.GetPlugins(list, static_cast<Qel::Ky::Plugins::PluginType>(nType));
    return list.size();
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PATH TYPE\n", argv[0]);
        return 2;
    }
    std::printf("%zu\n", ListOnce(argv[1], std::atoi(argv[2])));
    return 0;
}
