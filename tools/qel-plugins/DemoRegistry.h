// DemoRegistry.h - a small, realistic plug-in registry to try the tool on.
#pragma once

#include <string>

namespace QelPluginsTool {

// Plug-ins that the demonstration registry holds, and of how many types.
constexpr int kDemoPluginCount = 12;
constexpr int kDemoTypeCount = 4;

// Fills the SQLite file at path, which must exist and be empty (the caller
// has just created it exclusively), with the "PLUGINS" table, its indexes and
// the demonstration rows. Failures raise CDBException.
void FillDemoRegistry(const std::string& path);

}  // namespace QelPluginsTool
