// SPDX-License-Identifier: Apache-2.0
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

    // The string rebuilt with the value of every secret key (IsSecretKey)
    // masked: the only form of a connection string that goes into a message.
    CString Masked() const;

    // The string rebuilt without one key, for handing on to a driver.
    CString Without(LPCTSTR lpszKey) const;

    const std::vector<std::pair<CString, CString>>& Items() const noexcept { return m_items; }

private:
    std::vector<std::pair<CString, CString>> m_items;
};

// Masks passwords in a string that may not even parse, for messages about it.
CString MaskConnectString(const CString& strConnect);

// Whether the value of a key may carry a secret: the one list of such keys,
// which every masking and scrubbing goes by. Keys compare without ASCII case.
bool IsSecretKey(tstring_view key) noexcept;

// Whether text holds anything that IsSecretKey would take for a key: text
// that did not parse is masked from where one could begin.
bool MayHoldSecretKey(tstring_view text) noexcept;

// Free text (a driver's message) with the value of every "key=value" whose key
// is secret masked, whatever the value's length, and the password of every
// URI's user information ("scheme://user:***@host"): drivers and servers quote
// connection strings, options and names back in these forms.
CString MaskSecretAssignments(const CString& strText);

// The values of the secret keys, as written and as they stood between braces,
// and the secret values inside options passed on (pqopt={password=...}): what
// a driver might quote back on its own.
std::vector<tstring> SecretValues(const ConnectString& connect);

// The secret values of a connection string, to be kept out of any diagnostic
// text.
class Secrets {
public:
    Secrets() = default;
    explicit Secrets(const ConnectString& connect);

    // strText with the value of every secret key=value masked, and every
    // secret of six units or more, as written or as it stood between braces,
    // replaced by "***" where it stands apart from the words around it.
    // Shorter values are cut nowhere else: in free text they are far likelier
    // the driver's own words than an echo, and cutting them would show them.
    CString Scrub(const CString& strText) const;

private:
    std::vector<tstring> m_asecrets;   // the longest first
};


}  // namespace QelDb
