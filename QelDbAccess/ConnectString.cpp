// ConnectString.cpp - parsing and masking of connection strings.
#include "internal/ConnectString.h"

namespace QelDb {
namespace {

constexpr TCHAR kMask[] = _T("***");

bool IsBlank(TCHAR ch) noexcept
{
    return ch == _T(' ') || ch == _T('\t') || ch == _T('\r') || ch == _T('\n');
}

bool EqualsNoCase(tstring_view a, tstring_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AfxFoldAscii(static_cast<TCHAR>(a[i])) != AfxFoldAscii(static_cast<TCHAR>(b[i])))
            return false;
    }
    return true;
}

bool ContainsNoCase(tstring_view text, tstring_view what) noexcept
{
    if (what.size() > text.size())
        return false;
    for (std::size_t i = 0; i + what.size() <= text.size(); ++i) {
        if (EqualsNoCase(text.substr(i, what.size()), what))
            return true;
    }
    return false;
}

bool IsPasswordKey(const CString& strKey) noexcept
{
    return EqualsNoCase(strKey.View(), _T("PWD")) || EqualsNoCase(strKey.View(), _T("Password"));
}

CString Trimmed(tstring_view text)
{
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && IsBlank(static_cast<TCHAR>(text[first])))
        ++first;
    while (last > first && IsBlank(static_cast<TCHAR>(text[last - 1])))
        --last;
    return CString(reinterpret_cast<LPCTSTR>(text.data() + first), static_cast<int>(last - first));
}

// Splits the string into items. Stops at the first fault, leaving in
// nGoodEnd the offset up to which the string parsed, and returns why it
// stopped (null on success). Kept free of messages holding the text, so the
// caller decides what may be shown.
const TCHAR* Parse(tstring_view text, std::vector<std::pair<CString, CString>>& items,
                   std::size_t& nGoodEnd)
{
    std::size_t pos = 0;
    nGoodEnd = 0;
    while (pos < text.size()) {
        std::size_t itemEnd = pos;
        while (itemEnd < text.size() && text[itemEnd] != u'=' && text[itemEnd] != u';')
            ++itemEnd;
        CString strKey = Trimmed(text.substr(pos, itemEnd - pos));
        if (itemEnd == text.size() || text[itemEnd] == u';') {
            if (!strKey.IsEmpty())
                return _T("an item has no '='");
            // An empty item (";;" or a trailing ';') is allowed.
            pos = itemEnd + 1;
            nGoodEnd = itemEnd == text.size() ? itemEnd : pos;
            continue;
        }
        if (strKey.IsEmpty())
            return _T("an item has no key before '='");

        std::size_t valuePos = itemEnd + 1;
        while (valuePos < text.size() && IsBlank(static_cast<TCHAR>(text[valuePos])))
            ++valuePos;
        CString strValue;
        if (valuePos < text.size() && text[valuePos] == u'{') {
            // Braced value: taken literally, "}}" stands for one '}'.
            tstring value;
            std::size_t i = valuePos + 1;
            bool bClosed = false;
            while (i < text.size()) {
                if (text[i] == u'}') {
                    if (i + 1 < text.size() && text[i + 1] == u'}') {
                        value += u'}';
                        i += 2;
                        continue;
                    }
                    bClosed = true;
                    ++i;
                    break;
                }
                value += text[i++];
            }
            if (!bClosed)
                return _T("a '{' is not closed");
            while (i < text.size() && IsBlank(static_cast<TCHAR>(text[i])))
                ++i;
            if (i < text.size() && text[i] != u';')
                return _T("text follows a closing '}'");
            strValue = CString(reinterpret_cast<LPCTSTR>(value.data()), static_cast<int>(value.size()));
            pos = i;
        }
        else {
            std::size_t end = valuePos;
            while (end < text.size() && text[end] != u';')
                ++end;
            strValue = Trimmed(text.substr(valuePos, end - valuePos));
            pos = end;
        }
        items.emplace_back(std::move(strKey), std::move(strValue));
        if (pos < text.size())
            ++pos;   // the ';'
        nGoodEnd = pos;
    }
    return nullptr;
}

bool NeedsBraces(const CString& strValue) noexcept
{
    const tstring_view v = strValue.View();
    if (v.empty())
        return false;
    if (IsBlank(static_cast<TCHAR>(v.front())) || IsBlank(static_cast<TCHAR>(v.back())))
        return true;
    for (TCHAR ch : v) {
        if (ch == u';' || ch == u'{' || ch == u'}')
            return true;
    }
    return false;
}

void AppendItem(CString& strOut, const CString& strKey, const CString& strValue)
{
    if (!strOut.IsEmpty())
        strOut += _T(';');
    strOut += strKey;
    strOut += _T('=');
    if (!NeedsBraces(strValue)) {
        strOut += strValue;
        return;
    }
    strOut += _T('{');
    for (TCHAR ch : strValue.View()) {
        strOut += static_cast<TCHAR>(ch);
        if (ch == u'}')
            strOut += _T('}');
    }
    strOut += _T('}');
}

CString Rebuild(const std::vector<std::pair<CString, CString>>& items, LPCTSTR lpszSkipKey)
{
    CString strOut;
    for (const auto& item : items) {
        if (lpszSkipKey != nullptr && item.first.CompareNoCase(lpszSkipKey) == 0)
            continue;
        AppendItem(strOut, item.first, item.second);
    }
    return strOut;
}

CString MaskItems(const std::vector<std::pair<CString, CString>>& items)
{
    CString strOut;
    for (const auto& item : items)
        AppendItem(strOut, item.first, IsPasswordKey(item.first) ? CString(kMask) : item.second);
    return strOut;
}

}  // namespace

ConnectString::ConnectString(const CString& strConnect)
{
    std::size_t nGoodEnd = 0;
    if (const TCHAR* lpszWhy = Parse(strConnect.View(), m_items, nGoodEnd)) {
        AfxThrowDBException(_T("Malformed connection string '") + MaskConnectString(strConnect) + _T("': ") +
                            lpszWhy);
    }
}

const CString* ConnectString::Find(LPCTSTR lpszKey) const
{
    for (auto it = m_items.rbegin(); it != m_items.rend(); ++it) {
        if (it->first.CompareNoCase(lpszKey) == 0)
            return &it->second;
    }
    return nullptr;
}

CString ConnectString::Masked() const
{
    return MaskItems(m_items);
}

CString ConnectString::Without(LPCTSTR lpszKey) const
{
    return Rebuild(m_items, lpszKey);
}

CString MaskConnectString(const CString& strConnect)
{
    std::vector<std::pair<CString, CString>> items;
    std::size_t nGoodEnd = 0;
    if (Parse(strConnect.View(), items, nGoodEnd) == nullptr)
        return MaskItems(items);

    // The rest did not parse, so nobody can tell where a password in it ends:
    // show it only when no password key could be in it at all.
    CString strOut = MaskItems(items);
    const tstring_view rest = strConnect.View().substr(nGoodEnd);
    if (!strOut.IsEmpty())
        strOut += _T(';');
    if (ContainsNoCase(rest, _T("pwd")) || ContainsNoCase(rest, _T("password")))
        strOut += kMask;
    else
        strOut += CString(reinterpret_cast<LPCTSTR>(rest.data()), static_cast<int>(rest.size()));
    return strOut;
}

}  // namespace QelDb
