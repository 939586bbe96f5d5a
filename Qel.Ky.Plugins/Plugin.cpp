// SPDX-License-Identifier: Apache-2.0
// Plugin.cpp - the plug-in record.
#include "Plugin.h"

#include <utility>

namespace Qel::Ky::Plugins {

Plugin::Plugin() noexcept
    : m_nId(0)
    , m_eType(PluginType{})
{
}

// Defined here rather than in the header, so that callers link against the
// library's own copies and moves. A moved-from record keeps its Id and Type
// and is left with empty strings; assigning a record to itself changes nothing,
// as each member's assignment is safe on itself.
Plugin::Plugin(const Plugin& other) = default;
Plugin::Plugin(Plugin&& other) noexcept = default;

// Members go in reverse order of declaration: GUID, then Name.
Plugin::~Plugin() = default;

Plugin& Plugin::operator=(const Plugin& other) = default;
Plugin& Plugin::operator=(Plugin&& other) noexcept = default;

std::int32_t Plugin::GetId() const
{
    return m_nId;
}

void Plugin::SetId(std::int32_t id)
{
    m_nId = id;
}

CString Plugin::GetName() const
{
    return m_strName;
}

void Plugin::SetName(const CString& name)
{
    m_strName = name;
}

void Plugin::SetName(CString&& name) noexcept
{
    m_strName = std::move(name);
}

PluginType Plugin::GetType() const
{
    return m_eType;
}

void Plugin::SetType(PluginType type)
{
    m_eType = type;
}

CString Plugin::GetGUID() const
{
    return m_strGUID;
}

void Plugin::SetGUID(const CString& guid)
{
    m_strGUID = guid;
}

void Plugin::SetGUID(CString&& guid) noexcept
{
    m_strGUID = std::move(guid);
}

} // namespace Qel::Ky::Plugins
