// SPDX-License-Identifier: Apache-2.0
// Plugin.h - one row of the PLUGINS table as a value record.
#pragma once

#include <cstdint>

#include <afx.h>

#include "PluginType.h"
#include "QelKyPluginsExport.h"

namespace Qel::Ky::Plugins {

// A plain record: it validates nothing and knows nothing of the database.
// Copies are independent values. Every member is defined in the library, so
// the layout and behaviour callers link against are the library's own.
class QEL_KY_PLUGINS_API Plugin {
public:
    // Name and GUID empty; Id and Type 0.
    Plugin() noexcept;
    Plugin(const Plugin& other);
    Plugin(Plugin&& other) noexcept;
    // Virtual so that a record of a derived class is destroyed whole through
    // a pointer to Plugin.
    virtual ~Plugin();

    Plugin& operator=(const Plugin& other);
    Plugin& operator=(Plugin&& other) noexcept;

    std::int32_t GetId() const;
    void SetId(std::int32_t id);

    CString GetName() const;
    void SetName(const CString& name);
    void SetName(CString&& name) noexcept;   // takes name's text over; name is left empty

    // Any value is stored and returned as is, named by the callers or not.
    PluginType GetType() const;
    void SetType(PluginType type);

    // The GUID as text; never parsed or checked.
    CString GetGUID() const;
    void SetGUID(const CString& guid);
    void SetGUID(CString&& guid) noexcept;   // takes guid's text over; guid is left empty

    // The one way into a record's text storage, open to PluginManager
    // alone, which refills records in place: it hands a record's strings to
    // the record set for the next row's text instead of copying text.
    class TextStorageGate {
        friend class PluginManager;
        static CString& Name(Plugin& plugin) noexcept { return plugin.m_strName; }
        static CString& GUID(Plugin& plugin) noexcept { return plugin.m_strGUID; }
    };

private:
    std::int32_t m_nId;
    CString m_strName;
    PluginType m_eType;
    CString m_strGUID;
};

} // namespace Qel::Ky::Plugins
