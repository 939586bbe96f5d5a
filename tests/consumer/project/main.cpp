// SPDX-License-Identifier: Apache-2.0
// Creates a small registry, lists its plug-ins through the installed library
// and exits non-zero when the answer is not the expected one.
#include <cstdio>
#include <vector>

#include <afx.h>
#include <QelDbAccess/QelDatabase.h>
#include <Qel.Ky.Plugins/PluginManager.h>

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;
using Qel::Ky::Plugins::PluginType;

// Fills a new PLUGINS table in the SQLite file named by the argument, then reads it back through
// PluginManager, by type and by id. The manager is given a pointer to the open database, which is
// declared first and so outlives it. The exit code is 2 for wrong usage, 1 for a wrong answer or a
// CException, and 0 otherwise.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qel_plugins_consumer DATABASE-FILE\n");
        return 2;
    }
    try {
        CQelDatabase database;
        database.OpenEx(_T("Engine=SQLite;Database=") + CString::FromUtf8(argv[1]) + _T(";Create=1"));
        // There is no IF NOT EXISTS, so SQLite refuses a file that already holds PLUGINS.
        database.ExecuteSQL(
            _T("CREATE TABLE PLUGINS (ID INTEGER, NAME TEXT, TYPE INTEGER, GUID TEXT,")
            _T(" ARCHIVELOCATIONID INTEGER, ARCHIVE_SERVERID INTEGER);")
            _T("INSERT INTO PLUGINS VALUES (2, 'Viewer', 5, '{B2}', NULL, NULL);")
            _T("INSERT INTO PLUGINS VALUES (1, 'Importer', 3, '{A1}', NULL, NULL);")
            _T("INSERT INTO PLUGINS VALUES (3, 'Printer', 5, '{C3}', NULL, NULL);"));

        PluginManager manager(&database);
        std::vector<Plugin> list;
        manager.GetPlugins(list, static_cast<PluginType>(5));
        Plugin importer;
        manager.GetPlugin(importer, 1);

        // The size is tested first, so that && stops before indexing a list that is too short.
        const bool ok = list.size() == 2
            && list[0].GetId() == 2 && list[0].GetName() == _T("Viewer") && list[0].GetGUID() == _T("{B2}")
            && list[1].GetId() == 3 && list[1].GetName() == _T("Printer") && list[1].GetType() == 5
            && importer.GetName() == _T("Importer") && importer.GetType() == 3;
        // Printed before the verdict, so a wrong list can be seen.
        for (const Plugin& plugin : list)
            std::printf("%d %s %s\n", plugin.GetId(), plugin.GetName().ToUtf8().c_str(), plugin.GetGUID().ToUtf8().c_str());
        if (!ok) {
            std::fprintf(stderr, "unexpected plug-ins\n");
            return 1;
        }
        return 0;
    } catch (const CException& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
