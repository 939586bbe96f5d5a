// Plugin.cpp - the plug-in record.
#include "Plugin.h"

#include <utility>

namespace Qel::Ky::Plugins {

Plugin::Plugin() noexcept
    : m_nId(0)
    , m_eType(PluginType{})
{
}

Plugin::Plugin(const Plugin& other)
    : m_nId(other.m_nId)
    , m_strName(other.m_strName)
    , m_eType(other.m_eType)
    , m_strGUID(other.m_strGUID)
{
}

// Id and Type are copied; the source keeps them and is left with empty strings.
Plugin::Plugin(Plugin&& other) noexcept
    : m_nId(other.m_nId)
    , m_strName(std::move(other.m_strName))
    , m_eType(other.m_eType)
    , m_strGUID(std::move(other.m_strGUID))
{
}

// Members go in reverse order of declaration: GUID, then Name.
Plugin::~Plugin() = default;

Plugin& Plugin::operator=(const Plugin& other)
{
    // Each step is safe on itself, so assigning a record to itself changes nothing.
    m_nId = other.m_nId;
    m_strName = other.m_strName;
    m_eType = other.m_eType;
    m_strGUID = other.m_strGUID;
    return *this;
}

Plugin& Plugin::operator=(Plugin&& other) noexcept
{
    if (this != &other) {
        m_nId = other.m_nId;
        m_strName = std::move(other.m_strName);
        m_eType = other.m_eType;
        m_strGUID = std::move(other.m_strGUID);
    }
    return *this;
}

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
