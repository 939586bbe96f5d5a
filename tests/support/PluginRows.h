// SPDX-License-Identifier: Apache-2.0
// PluginRows.h - a Plugin's four fields as one comparable, printable value, for
// the tests of the queries on every engine and over the SQLite registries.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include <afx.h>
#include <Qel.Ky.Plugins/Plugin.h>

struct Row {
    std::int32_t id;
    CString name;
    std::int32_t type;
    CString guid;
};

bool operator==(const Row& a, const Row& b);
inline bool operator!=(const Row& a, const Row& b) { return !(a == b); }
void PrintTo(const Row& row, std::ostream* os);

Row RowOf(const Qel::Ky::Plugins::Plugin& plugin);
std::vector<Row> RowsOf(const std::vector<Qel::Ky::Plugins::Plugin>& plugins);
Qel::Ky::Plugins::Plugin PluginOf(const Row& row);
