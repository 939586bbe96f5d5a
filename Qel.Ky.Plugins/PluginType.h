// SPDX-License-Identifier: Apache-2.0
// PluginType.h - the type of a registered plug-in.
#pragma once

#include <cstdint>

namespace Qel::Ky::Plugins {

// The integers of the PLUGINS table's TYPE column. The modules that load
// plug-ins give the values their meaning; this library names none of them and
// passes every value on unchanged, so any 32-bit value is a valid PluginType.
enum PluginType : std::int32_t {};

} // namespace Qel::Ky::Plugins
