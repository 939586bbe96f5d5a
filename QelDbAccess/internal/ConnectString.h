// ConnectString.h - parsing of "key=value;key={value;with;semicolons}" strings.
#pragma once

#include <utility>
#include <vector>

#include <afx.h>

namespace QelDb {

class ConnectString {
public:
    // Parses the string. Keys are compared without ASCII case; a value may be
    // wrapped in braces, with "}}" standing for one closing brace. A malformed
    // string raises CDBException, whose message shows the string masked.
    explicit ConnectString(const CString& strConnect);

    // The value of a key, or null when the key is absent (last one wins).
    const CString* Find(LPCTSTR lpszKey) const;

    // The string rebuilt with every password (PWD=, Password=) masked: the
    // only form of a connection string that goes into a message.
    CString Masked() const;

    // The string rebuilt without one key, for handing on to a driver.
    CString Without(LPCTSTR lpszKey) const;

    const std::vector<std::pair<CString, CString>>& Items() const noexcept { return m_items; }

private:
    std::vector<std::pair<CString, CString>> m_items;
};

// Masks passwords in a string that may not even parse, for messages about it.
CString MaskConnectString(const CString& strConnect);

}  // namespace QelDb
