// SPDX-License-Identifier: Apache-2.0
// CallerModule.cpp - another module of the system, as the module tests load
// it: it links Qel.Ky.Plugins and queries a registry through it at once,
// with no call to set the library up first.
#include <cstring>
#include <string>
#include <vector>

#include <QelDbAccess/QelDatabase.h>
#include <Qel.Ky.Plugins/PluginManager.h>

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;
using Qel::Ky::Plugins::PluginType;

// Creates a registry at pszDatabase (a new file) with the plug-ins alpha and
// gamma of type 7 and beta (id 2) of type 3, and writes what the queries give
// into pszResult: the names of GetPlugins(type 7), comma-separated, then ';'
// and the name of GetPlugin(2). Returns 0, or -1 when anything raised.
#ifdef _WIN32
#define QEL_TEST_CALLER_API __declspec(dllexport)
#else
#define QEL_TEST_CALLER_API __attribute__((visibility("default")))
#endif
extern "C" QEL_TEST_CALLER_API int QelTestQueryRegistry(const char* pszDatabase, char* pszResult, int nResultSize)
{
    try {
        CQelDatabase database;
        database.OpenEx(_T("Engine=SQLite;Create=1;Database=") + CString::FromUtf8(pszDatabase));
        database.ExecuteSQL(_T("CREATE TABLE PLUGINS (ID INTEGER, NAME TEXT, TYPE INTEGER, GUID TEXT,")
                            _T(" ARCHIVELOCATIONID INTEGER, ARCHIVE_SERVERID INTEGER);")
                            _T("INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) VALUES")
                            _T(" (1, 'alpha', 7, '{A}'), (2, 'beta', 3, '{B}'), (3, 'gamma', 7, '{C}');"));

        PluginManager manager(&database);
        std::vector<Plugin> list;
        manager.GetPlugins(list, PluginType(7));
        Plugin plugin;
        manager.GetPlugin(plugin, 2);

        std::string result;
        for (const Plugin& listed : list)
            result += (result.empty() ? "" : ",") + listed.GetName().ToUtf8();
        result += ";" + plugin.GetName().ToUtf8();
        if (nResultSize <= 0 || result.size() >= static_cast<std::size_t>(nResultSize))
            return -1;
        std::memcpy(pszResult, result.c_str(), result.size() + 1);
        return 0;
    } catch (...) {
        return -1;
    }
}
