// SPDX-License-Identifier: Apache-2.0
// PluginCases.h - the registry rows and the stale caller's storage that the
// query tests share, on every engine (tests/conformance) and over the built-in
// one (tests/plugins).
#pragma once

#include <vector>

#include <Qel.Ky.Plugins/Plugin.h>

#include "EngineDatabase.h"
#include "PluginRows.h"

// Inserted in this order, deliberately not in ID order: a fresh table
// delivers a scan in it on every engine, and results follow delivery order.
inline const std::vector<PluginRow> kMixed = {
    {3, _T("Gamma"), 7, _T("{G3}")},
    {1, _T("Alpha"), 7, _T("{G1}")},
    {2, _T("Beta"), 9, _T("{G2}")},
    {5, _T("Delta"), 7, _T("{G5}")},
};

// What the caller's storage held before a query.
inline const Row kStale{99, _T("stale"), 42, _T("{STALE}")};

// A list of more records than most cases read, with text longer and shorter
// than theirs: none of it may remain after a query, whether it ends or fails.
inline std::vector<Qel::Ky::Plugins::Plugin> StaleList()
{
    return {PluginOf(kStale),
            PluginOf({98, _T("a stale name longer than the name of any row here"), 42,
                      _T("{STALE-AND-LONGER-THAN-ANY-GUID-00000000}")}),
            PluginOf({97, _T("s"), 42, _T("{}")}), PluginOf(kStale), PluginOf(kStale)};
}
