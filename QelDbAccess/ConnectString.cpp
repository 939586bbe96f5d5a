// SPDX-License-Identifier: Apache-2.0
// ConnectString.cpp - parsing and masking of connection strings.
#include "internal/ConnectString.h"

#include <algorithm>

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

// The one list of what can carry a secret in a connection string, for every
// engine and driver. A key whose name holds one of these words (PWD,
// Password, SSLPassword, PWD2, KeyStorePassword, ClientSecret, AccessToken,
// the PostgreSQL engine's password, ...), and the keys whose values pass text
// on to another layer that may hold a password: the PostgreSQL ODBC driver's
// pqopt, options handed to its client library, and its ConnSettings (with the
// short name A6), statements it sends when it connects.
// Also what a hurried hand makes of "password" and "pwd" (pw, pasw, psw,
// pass; and below, a key a letter or two from "password" or "passwd"): a
// driver that does not know such a key may still quote it back.
const TCHAR* const kSecretWords[] = {_T("pwd"),        _T("pw"),     _T("passw"), _T("pasw"), _T("psw"),
                                     _T("passphrase"), _T("secret"), _T("token")};
const TCHAR* const kPassThroughKeys[] = {_T("pqopt"), _T("ConnSettings"), _T("A6")};
const TCHAR* const kMistypedKeys[] = {_T("pass"), _T("pas")};

// The key folded to lower case without the marks that join words
// ("Pass_Word" is "password").
tstring Normalised(tstring_view key)
{
    tstring out;
    for (const TCHAR ch : key) {
        if (ch != _T('_') && ch != _T('-') && ch != _T('.') && ch != _T(' ') && ch != _T('\t'))
            out += AfxFoldAscii(ch);
    }
    return out;
}

// Whether a and b are at most nMost edits (a letter left out, added or
// changed) apart.
bool WithinEdits(tstring_view a, tstring_view b, std::size_t nMost)
{
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > nMost)
        return false;
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()] <= nMost;
}

bool LooksLikeMistypedSecret(tstring_view key)
{
    if (key.size() > 16)
        return false;
    const tstring folded = Normalised(key);
    for (const TCHAR* pszKey : kMistypedKeys) {
        if (folded == pszKey)
            return true;
    }
    return WithinEdits(folded, _T("password"), 2) || WithinEdits(folded, _T("passwd"), 1);
}

bool IsKeyChar(TCHAR ch) noexcept
{
    return (ch >= _T('a') && ch <= _T('z')) || (ch >= _T('A') && ch <= _T('Z')) || (ch >= _T('0') && ch <= _T('9')) ||
           ch == _T('_') || ch == _T('-');
}

// The word that ends just before the '=' at eq (blanks between allowed).
tstring_view KeyBefore(tstring_view text, std::size_t eq) noexcept
{
    std::size_t end = eq;
    while (end > 0 && IsBlank(text[end - 1]))
        --end;
    std::size_t start = end;
    while (start > 0 && IsKeyChar(text[start - 1]))
        --start;
    return text.substr(start, end - start);
}

// Where a value that starts at start ends in free text: a braced or quoted
// value at its closing mark (or the end of the text), anything else at the
// first separator or blank.
std::size_t ValueEnd(tstring_view text, std::size_t start) noexcept
{
    if (start >= text.size())
        return start;
    const TCHAR open = text[start];
    if (open == _T('{') || open == _T('\'') || open == _T('"')) {
        const TCHAR close = open == _T('{') ? _T('}') : open;
        for (std::size_t i = start + 1; i < text.size(); ++i) {
            if (text[i] != close)
                continue;
            if (close == _T('}') && i + 1 < text.size() && text[i + 1] == _T('}')) {
                ++i;   // "}}" stands for one '}' inside braces
                continue;
            }
            return i + 1;
        }
        return text.size();
    }
    std::size_t end = start;
    while (end < text.size() && text[end] != _T(';') && !IsBlank(text[end]) && text[end] != _T(',') &&
           text[end] != _T(')') && text[end] != _T('}'))
        ++end;
    return end;
}

// Where the value of each secret "key=value" lies in text.
void AddSecretAssignments(tstring_view text, std::vector<std::pair<std::size_t, std::size_t>>& spans);
void AddUriPasswords(tstring_view text, std::vector<std::pair<std::size_t, std::size_t>>& spans);
void AddUriQuerySecrets(tstring_view text, std::vector<std::pair<std::size_t, std::size_t>>& spans);
void AddNestedSecrets(tstring_view text, const std::size_t* at, int nDepth,
                      std::vector<std::pair<std::size_t, std::size_t>>& spans);
tstring PercentDecoded(tstring_view text);

bool IsPasswordKey(const CString& strKey) noexcept
{
    return IsSecretKey(strKey.View());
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

CString MaskValue(const CString& strValue);

CString MaskItems(const std::vector<std::pair<CString, CString>>& items)
{
    CString strOut;
    for (const auto& item : items)
        // Another key's value may pass "password=..." on (a driver's extended
        // properties): masked by key within it as well.
        AppendItem(strOut, item.first, IsPasswordKey(item.first) ? CString(kMask) : MaskValue(item.second));
    return strOut;
}

}  // namespace

bool IsSecretKey(tstring_view key) noexcept
{
    for (const TCHAR* pszKey : kPassThroughKeys) {
        if (EqualsNoCase(key, pszKey))
            return true;
    }
    for (const TCHAR* pszWord : kSecretWords) {
        if (ContainsNoCase(key, pszWord))
            return true;
    }
    try {
        return LooksLikeMistypedSecret(key);
    } catch (...) {
        return true;   // out of memory: rather masked than shown
    }
}

bool MayHoldSecretKey(tstring_view text) noexcept
{
    for (const TCHAR* pszWord : kSecretWords) {
        if (ContainsNoCase(text, pszWord))
            return true;
    }
    // The pass-through keys are short and common letters: only as a key.
    for (std::size_t eq = text.find(_T('=')); eq != tstring_view::npos; eq = text.find(_T('='), eq + 1)) {
        if (IsSecretKey(KeyBefore(text, eq)))
            return true;
    }
    return false;
}

std::vector<tstring> SecretValues(const ConnectString& connect)
{
    std::vector<tstring> values;
    const auto add = [&values](tstring_view value) {
        if (value.empty())
            return;
        values.emplace_back(value);
        // As it stood between braces, with "}" doubled.
        tstring braced;
        for (const TCHAR ch : value) {
            braced += ch;
            if (ch == _T('}'))
                braced += ch;
        }
        if (braced != value)
            values.push_back(std::move(braced));
    };
    for (const auto& item : connect.Items()) {
        const tstring_view value = item.second.View();
        // A URI's password, as written and as the client library decodes it.
        std::vector<std::pair<std::size_t, std::size_t>> uriSpans;
        AddUriPasswords(value, uriSpans);
        AddUriQuerySecrets(value, uriSpans);
        for (const auto& [start, end] : uriSpans) {
            add(value.substr(start, end - start));
            add(PercentDecoded(value.substr(start, end - start)));
        }
        if (!IsSecretKey(item.first.View())) {
            // A secret passed on inside this value, as masking finds it.
            std::vector<std::pair<std::size_t, std::size_t>> nested;
            std::vector<std::size_t> at(value.size() + 1);
            for (std::size_t i = 0; i < at.size(); ++i)
                at[i] = i;
            AddNestedSecrets(value, at.data(), 1, nested);
            for (const auto& [start, end] : nested) {
                const CString strSecret = Trimmed(value.substr(start, end - start));
                const tstring_view secret = strSecret.View();
                if (secret.size() > 1 && secret.front() == _T('{') && secret.back() == _T('}'))
                    add(secret.substr(1, secret.size() - 2));
                else
                    add(secret);
            }
            continue;
        }
        add(value);
        // Options passed on ("password=... sslmode=...") hold secrets of their own.
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        AddSecretAssignments(value, spans);
        for (const auto& [start, end] : spans) {
            const TCHAR open = start < end ? value[start] : 0;
            const TCHAR close = open == _T('{') ? _T('}') : open;
            if (end > start + 1 && (open == _T('\'') || open == _T('"') || open == _T('{')) && value[end - 1] == close)
                add(value.substr(start + 1, end - start - 2));
            else
                add(value.substr(start, end - start));
        }
    }
    return values;
}

namespace {

int HexDigit(TCHAR ch) noexcept
{
    if (ch >= _T('0') && ch <= _T('9'))
        return ch - _T('0');
    if (ch >= _T('a') && ch <= _T('f'))
        return ch - _T('a') + 10;
    if (ch >= _T('A') && ch <= _T('F'))
        return ch - _T('A') + 10;
    return -1;
}

// "%3B" as the byte it stands for, the bytes read as UTF-8.
tstring PercentDecoded(tstring_view text)
{
    std::string bytes = CString(text.data(), static_cast<int>(text.size())).ToUtf8();
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = i + 2 < bytes.size() && bytes[i] == '%' ? HexDigit(static_cast<TCHAR>(bytes[i + 1])) : -1;
        const int low = high >= 0 ? HexDigit(static_cast<TCHAR>(bytes[i + 2])) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
        else {
            out += bytes[i];
        }
    }
    return tstring(CString::FromUtf8(out).View());
}

void AddSecretAssignments(tstring_view text, std::vector<std::pair<std::size_t, std::size_t>>& spans)
{
    for (std::size_t eq = text.find(_T('=')); eq != tstring_view::npos; eq = text.find(_T('='), eq + 1)) {
        if (!IsSecretKey(KeyBefore(text, eq)))
            continue;
        std::size_t start = eq + 1;
        while (start < text.size() && IsBlank(text[start]))
            ++start;
        spans.emplace_back(start, ValueEnd(text, start));
    }
}

// Where the password of a URI's user information lies in text
// ("postgresql://user:password@host/db"), for each URI in it, read as the
// PostgreSQL client library reads it: the user information runs to the
// first '@' before any '/', and its password from its first ':' to that '@',
// whatever characters stand between (blanks, quotes, ';', '}', '?', '#').
void AddUriPasswords(tstring_view text, std::vector<std::pair<std::size_t, std::size_t>>& spans)
{
    for (std::size_t scheme = text.find(_T("://")); scheme != tstring_view::npos;
         scheme = text.find(_T("://"), scheme + 3)) {
        const std::size_t start = scheme + 3;
        std::size_t at = start;
        while (at < text.size() && text[at] != _T('@') && text[at] != _T('/'))
            ++at;
        if (at == text.size() || text[at] != _T('@'))
            continue;
        const std::size_t colon = text.substr(start, at - start).find(_T(':'));
        if (colon != tstring_view::npos)
            spans.emplace_back(start + colon + 1, at);
    }
}

// Where the value of each secret parameter of a URI's query lies in text
// ("postgresql://db/reg?password=...&sslmode=..."), for each URI in it: the
// query runs from the first '?' after the scheme to the end of the text, its
// parameters parted by '&', as the PostgreSQL client library reads it, whose
// messages quote such a value alone, as written.
void AddUriQuerySecrets(tstring_view text, std::vector<std::pair<std::size_t, std::size_t>>& spans)
{
    for (std::size_t scheme = text.find(_T("://")); scheme != tstring_view::npos;
         scheme = text.find(_T("://"), scheme + 3)) {
        const std::size_t query = text.find(_T('?'), scheme + 3);
        if (query == tstring_view::npos)
            return;
        for (std::size_t start = query + 1; start <= text.size();) {
            std::size_t end = text.find(_T('&'), start);
            if (end == tstring_view::npos)
                end = text.size();
            const std::size_t eq = text.substr(start, end - start).find(_T('='));
            if (eq != tstring_view::npos && IsSecretKey(PercentDecoded(text.substr(start, eq))))
                spans.emplace_back(start + eq + 1, end);
            start = end + 1;
        }
    }
}

// Nesting of values read as connection strings beyond which a value that may
// hold a secret is masked whole rather than read further.
constexpr int kDeepestNesting = 32;

bool MayHoldSecret(tstring_view text) noexcept
{
    return MayHoldSecretKey(text) || text.find(_T("://")) != tstring_view::npos;
}

// Where the secret values of text lie when it is read as "key=value;..."
// the way the parsers that take it read it: a braced value to its closing
// brace ("}}" standing for '}'), anything else to the end of its pair,
// blanks and all; the values of other keys read the same way in turn.
// at[i] is where text[i] stands in the outermost value, at[size] its end.
void AddNestedSecrets(tstring_view text, const std::size_t* at, int nDepth,
                      std::vector<std::pair<std::size_t, std::size_t>>& spans)
{
    const std::size_t n = text.size();
    if (nDepth > kDeepestNesting) {
        if (MayHoldSecret(text))
            spans.emplace_back(at[0], at[n]);
        return;
    }
    bool bAfterSecret = false;   // an item without '=' after one may be its tail
    std::size_t pos = 0;
    while (pos < n) {
        std::size_t eq = pos;
        while (eq < n && text[eq] != _T('=') && text[eq] != _T(';'))
            ++eq;
        if (eq == n || text[eq] == _T(';')) {
            if (bAfterSecret && eq > pos)
                spans.emplace_back(at[pos], at[eq]);
            pos = eq + 1;
            continue;
        }
        const bool bSecret = IsSecretKey(Trimmed(text.substr(pos, eq - pos)).View());
        const std::size_t valuePos = eq + 1;
        std::size_t open = valuePos;
        while (open < n && IsBlank(text[open]))
            ++open;
        std::size_t end = open;   // of the value read
        bool bClosed = true;
        tstring inner;
        std::vector<std::size_t> innerAt;
        if (open < n && text[open] == _T('{')) {
            bClosed = false;
            end = open + 1;
            while (end < n) {
                if (text[end] == _T('}')) {
                    if (end + 1 < n && text[end + 1] == _T('}')) {
                        inner += _T('}');
                        innerAt.push_back(at[end]);
                        end += 2;
                        continue;
                    }
                    bClosed = true;
                    break;
                }
                inner += text[end];
                innerAt.push_back(at[end]);
                ++end;
            }
            innerAt.push_back(at[end]);
            if (bClosed)
                ++end;
        }
        std::size_t pairEnd = end;
        while (pairEnd < n && text[pairEnd] != _T(';'))
            ++pairEnd;
        if (bSecret) {
            spans.emplace_back(at[valuePos], at[pairEnd]);
            bAfterSecret = true;
        }
        else if (!bClosed) {
            if (MayHoldSecret(inner))
                spans.emplace_back(at[valuePos], at[n]);
        }
        else if (open < n && text[open] == _T('{')) {
            AddNestedSecrets(inner, innerAt.data(), nDepth + 1, spans);
            // What follows a closing brace is refused here, but who knows how
            // another parser reads it.
            if (MayHoldSecret(text.substr(end, pairEnd - end)))
                spans.emplace_back(at[end], at[pairEnd]);
        }
        else {
            AddNestedSecrets(text.substr(valuePos, pairEnd - valuePos), at + valuePos, nDepth + 1, spans);
        }
        pos = pairEnd + 1;
    }
}

// text with each span replaced by the mask; overlapping or touching spans
// give one mask.
tstring ApplyMasks(tstring_view text, std::vector<std::pair<std::size_t, std::size_t>>& spans)
{
    std::sort(spans.begin(), spans.end());
    tstring out;
    std::size_t copied = 0;
    bool bMasked = false;
    for (const auto& [start, end] : spans) {
        if (bMasked && start <= copied) {
            copied = std::max(copied, end);
            continue;
        }
        out.append(text.substr(copied, start - copied));
        out += kMask;
        copied = end;
        bMasked = true;
    }
    out.append(text.substr(copied));
    return out;
}

// One pass of MaskValue.
CString MaskValueOnce(const CString& strValue)
{
    const tstring_view text = strValue.View();
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    AddUriPasswords(text, spans);
    std::vector<std::size_t> at(text.size() + 1);
    for (std::size_t i = 0; i < at.size(); ++i)
        at[i] = i;
    AddNestedSecrets(text, at.data(), 1, spans);
    if (spans.empty())
        return strValue;
    const tstring out = ApplyMasks(text, spans);
    return CString(out.data(), static_cast<int>(out.size()));
}

// The value of a key that is not secret itself, with whatever secret it
// passes on masked. A URI's password masked may take a ';' or a brace with
// it, and so join what stood apart into a new secret key=value: masked again
// until nothing changes (twice at most so far), or masked whole.
CString MaskValue(const CString& strValue)
{
    CString strMasked = MaskValueOnce(strValue);
    for (int nPass = 0; nPass < 8; ++nPass) {
        CString strAgain = MaskValueOnce(strMasked);
        if (strAgain == strMasked)
            return strMasked;
        strMasked = std::move(strAgain);
    }
    return CString(kMask);
}

}  // namespace

CString MaskSecretAssignments(const CString& strText)
{
    const tstring_view text = strText.View();
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    AddSecretAssignments(text, spans);
    AddUriPasswords(text, spans);
    if (spans.empty())
        return strText;
    const tstring out = ApplyMasks(text, spans);
    return CString(out.data(), static_cast<int>(out.size()));
}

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
    // from the first secret key (or URI, whose password may run on) nothing
    // is shown, as what parsed after it may be the tail of its value
    // ("PWD=a;b=c;d" holding the password "a;b=c").
    const auto firstSecret = std::find_if(items.begin(), items.end(), [](const auto& item) {
        return IsPasswordKey(item.first) || item.second.View().find(_T("://")) != tstring_view::npos;
    });
    const bool bSecretParsed = firstSecret != items.end();
    const CString strKey = bSecretParsed ? firstSecret->first : CString();
    items.erase(firstSecret, items.end());
    CString strOut = MaskItems(items);
    if (bSecretParsed) {
        AppendItem(strOut, strKey, CString(kMask));
        return strOut + _T(";") + kMask;
    }
    const tstring_view rest = strConnect.View().substr(nGoodEnd);
    if (!strOut.IsEmpty())
        strOut += _T(';');
    if (MayHoldSecret(rest))
        strOut += kMask;
    else
        strOut += CString(reinterpret_cast<LPCTSTR>(rest.data()), static_cast<int>(rest.size()));
    return strOut;
}

namespace {

// A value this short is cut out of free text nowhere: where it stands as a
// word of the driver's own ("a", "to", "user"), cutting it would damage the
// message and show which word the password is.
constexpr std::size_t kShortestCut = 6;

bool IsWordChar(TCHAR ch) noexcept
{
    return (ch >= _T('a') && ch <= _T('z')) || (ch >= _T('A') && ch <= _T('Z')) || (ch >= _T('0') && ch <= _T('9')) ||
           ch == _T('_') || ch > 0x7F;
}

// Whether the occurrence at [pos, pos + length) stands apart from the words
// around it, rather than being part of a longer word.
bool StandsApart(const tstring& text, std::size_t pos, std::size_t length) noexcept
{
    const bool bStartsWord = IsWordChar(text[pos]);
    const bool bEndsWord = IsWordChar(text[pos + length - 1]);
    if (bStartsWord && pos > 0 && IsWordChar(text[pos - 1]))
        return false;
    if (bEndsWord && pos + length < text.size() && IsWordChar(text[pos + length]))
        return false;
    return true;
}

}  // namespace

Secrets::Secrets(const ConnectString& connect) : m_asecrets(SecretValues(connect))
{
    // The longest first, so that a value inside another one leaves no trace.
    std::sort(m_asecrets.begin(), m_asecrets.end(),
              [](const tstring& a, const tstring& b) { return a.size() > b.size(); });
}

CString Secrets::Scrub(const CString& strText) const
{
    const auto cut = [this](tstring& text, bool bWithBlanks) {
        for (const auto& secret : m_asecrets) {
            if (secret.size() < kShortestCut || (secret.find_first_of(_T(" \t")) != tstring::npos) != bWithBlanks)
                continue;
            for (std::size_t pos = text.find(secret); pos != tstring::npos; pos = text.find(secret, pos + 1)) {
                if (StandsApart(text, pos, secret.size()))
                    text.replace(pos, secret.size(), _T("***"));
            }
        }
    };
    // A secret of several words first, which masking free text by key would
    // cut at its first blank.
    tstring text(strText.View());
    cut(text, true);
    // Whatever stands as key=value goes by its key, however short it is.
    text = tstring(MaskSecretAssignments(CString(text.data(), static_cast<int>(text.size()))).View());
    cut(text, false);
    return CString(text.data(), static_cast<int>(text.size()));
}

}  // namespace QelDb
