// SPDX-License-Identifier: Apache-2.0
// DemoRegistry.h - a small, realistic plug-in registry to try the tool on.
#pragma once

#include <string>

namespace QelPluginsTool {

// Plug-ins that the demonstration registry holds, and of how many types.
constexpr int kDemoPluginCount = 12;
constexpr int kDemoTypeCount = 4;

enum class DemoResult { Created, Exists, Failed };

// Creates the demonstration registry at path, which must not exist yet: the
// registry is built in a new file of its own beside path and put in place
// only when it is complete, by an operation that never replaces an existing
// file (of whatever kind, a dangling link included). So path never shows a
// half-built registry, nothing that stood there is ever touched, and the check
// for an existing file and the creation are one step on the same bytes.
// When it is not created, strWhy says why.
DemoResult CreateDemoRegistry(const std::string& path, std::string& strWhy);

}  // namespace QelPluginsTool
