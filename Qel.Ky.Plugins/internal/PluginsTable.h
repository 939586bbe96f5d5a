// SPDX-License-Identifier: Apache-2.0
// PluginsTable.h - names of the PLUGINS table and its columns, the one place
// the library spells them. Internal: not installed.
#pragma once

#include <afx.h>

namespace Qel::Ky::Plugins::PluginsTable {

inline constexpr LPCTSTR Table = _T("PLUGINS");

inline constexpr LPCTSTR Id = _T("ID");
inline constexpr LPCTSTR Name = _T("NAME");
inline constexpr LPCTSTR Type = _T("TYPE");
inline constexpr LPCTSTR GUID = _T("GUID");
// Columns of the table that the queries leave alone; Plugin has no field for them.
inline constexpr LPCTSTR ArchiveLocationId = _T("ARCHIVELOCATIONID");
inline constexpr LPCTSTR ArchiveServerId = _T("ARCHIVE_SERVERID");

} // namespace Qel::Ky::Plugins::PluginsTable
