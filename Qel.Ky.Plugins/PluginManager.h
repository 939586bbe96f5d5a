// SPDX-License-Identifier: Apache-2.0
// PluginManager.h - the queries over the PLUGINS table.
#pragma once

#include <cstdint>
#include <vector>

#include "Plugin.h"
#include "PluginType.h"
#include "QelKyPluginsExport.h"

class CQelDatabase;

namespace Qel::Ky::Plugins {

// Reads plug-in records through the caller's open database handle. The handle
// is borrowed: the manager never opens, closes, frees or checks it, and it must
// stay open while the manager is used. Copies share the handle.
//
// Both queries read the table front to back through a record set of their own
// and report failures only as exceptions from the database layer, passed on
// unchanged.
class QEL_KY_PLUGINS_API PluginManager {
public:
    explicit PluginManager(CQelDatabase* pDatabase);
    PluginManager(const PluginManager& other);
    ~PluginManager();

    PluginManager& operator=(const PluginManager& other);

    // Replaces the contents of list with every plug-in of that type, in the
    // order the database delivers them; the vector keeps its storage. Should a
    // row fail to read, list keeps the plug-ins appended before it.
    void GetPlugins(std::vector<Plugin>& list, PluginType type);

    // Overwrites plugin with the plug-in that has that identifier. With no
    // such row plugin keeps what it held; with several, the last one wins.
    // Fields are assigned one by one, so a row that fails to read leaves
    // plugin with the fields assigned before the failure.
    void GetPlugin(Plugin& plugin, std::int32_t id);

private:
    CQelDatabase* m_pDatabase;
};

} // namespace Qel::Ky::Plugins
