// SPDX-License-Identifier: Apache-2.0
// Settings.cpp - the PostgreSQL engine's reading of a connection string.
#include "Settings.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "../../internal/ValueRules.h"
#include "PgApi.h"

namespace QelDb {
namespace Pg {
namespace {

void SetItem(Settings& settings, const std::string& strKey, std::string strValue)
{
    for (std::size_t i = 0; i < settings.astrKeys.size(); ++i) {
        if (settings.astrKeys[i] == strKey) {
            settings.astrValues[i] = std::move(strValue);   // the last one wins
            return;
        }
    }
    settings.astrKeys.push_back(strKey);
    settings.astrValues.push_back(std::move(strValue));
}

bool HasItem(const Settings& settings, const char* pszKey)
{
    return std::find(settings.astrKeys.begin(), settings.astrKeys.end(), pszKey) != settings.astrKeys.end();
}

std::string ValueOf(const Settings& settings, const char* pszKey)
{
    const auto it = std::find(settings.astrKeys.begin(), settings.astrKeys.end(), pszKey);
    return it == settings.astrKeys.end() ? std::string() : settings.astrValues[static_cast<std::size_t>(it - settings.astrKeys.begin())];
}

// As libpq recognises a URI: by its prefix, in lower case.
bool IsUri(const std::string& strValue)
{
    return strValue.rfind("postgresql://", 0) == 0 || strValue.rfind("postgres://", 0) == 0;
}

// libpq's messages end with a line break.
CString Trimmed(const char* pszText)
{
    std::string text = pszText != nullptr ? pszText : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return CString::FromUtf8(text);
}

// A dbname that is a URI, read by libpq itself into its own keywords, so that
// what it names (hosts, ports, target_session_attrs, timeouts) is seen here as
// if given as keys: the preferred server for fail-back, and whether a default
// is wanted. The string's keys beside the URI override its parts, as they
// would with libpq's expansion.
void ExpandUriDbname(Settings& settings, const CString& strDescription)
{
    const auto it = std::find(settings.astrKeys.begin(), settings.astrKeys.end(), "dbname");
    if (it == settings.astrKeys.end())
        return;
    const auto nAt = static_cast<std::size_t>(it - settings.astrKeys.begin());
    const std::string strUri = settings.astrValues[nAt];
    if (!IsUri(strUri))
        return;   // a dbname holding '=' stays a name too
    LoadPgApi(_T("Cannot open ") + strDescription);
    char* pszError = nullptr;
    PQconninfoOption* pOptions = PQconninfoParse(strUri.c_str(), &pszError);
    if (pOptions == nullptr) {
        // Its message may quote the URI, or a part of it as written.
        const CString strWhy = pszError != nullptr ? Trimmed(pszError) : CString(_T("out of memory"));
        PQfreemem(pszError);
        AfxThrowDBException(_T("Cannot open ") + strDescription + _T(": the URI in dbname is not valid: ") +
                            Scrubbed(settings, strWhy));
    }
    settings.astrKeys.erase(settings.astrKeys.begin() + static_cast<std::ptrdiff_t>(nAt));
    settings.astrValues.erase(settings.astrValues.begin() + static_cast<std::ptrdiff_t>(nAt));
    try {
        for (const PQconninfoOption* p = pOptions; p->keyword != nullptr; ++p) {
            if (p->val != nullptr && !HasItem(settings, p->keyword))
                SetItem(settings, p->keyword, p->val);
        }
    }
    catch (...) {
        PQconninfoFree(pOptions);
        throw;
    }
    PQconninfoFree(pOptions);
}

}  // namespace

Settings ReadSettings(const ConnectString& connect, const OpenOptions& options, const CString& strDescription)
{
    Settings settings;
    int nRecheckMs = kDefaultRecheckInterval * 1000;
    settings.secrets = Secrets(connect);
    settings.bReadOnly = options.bReadOnly;
    for (const auto& item : connect.Items()) {
        std::string strKey = item.first.ToUtf8();
        for (char& ch : strKey)
            ch = static_cast<char>(AfxFoldAscii(static_cast<unsigned char>(ch)));
        if (strKey == "engine")
            continue;
        if (strKey == "query_timeout") {
            std::int64_t nSeconds = 0;
            if (!ParseInt64(item.second.View(), nSeconds) || nSeconds < 0 || nSeconds > 24 * 3600)
                AfxThrowDBException(_T("Cannot open ") + strDescription +
                                    _T(": query_timeout must be a number of seconds from 0 to 86400"));
            settings.nQueryTimeoutMs = static_cast<int>(nSeconds * 1000);
            continue;
        }
        if (strKey == "prepare") {
            const CString strValue = item.second;
            if (strValue.CompareNoCase(_T("on")) != 0 && strValue.CompareNoCase(_T("off")) != 0)
                AfxThrowDBException(_T("Cannot open ") + strDescription + _T(": prepare must be on or off"));
            settings.bNamedStatements = strValue.CompareNoCase(_T("on")) == 0;
            continue;
        }
        if (strKey == "recheck_interval") {
            std::int64_t nSeconds = 0;
            if (!ParseInt64(item.second.View(), nSeconds) || nSeconds < 0 || nSeconds > 24 * 3600)
                AfxThrowDBException(_T("Cannot open ") + strDescription +
                                    _T(": recheck_interval must be a number of seconds from 0 to 86400"));
            nRecheckMs = static_cast<int>(nSeconds * 1000);
            continue;
        }
        if (strKey == "server")
            strKey = "host";
        else if (strKey == "database")
            strKey = "dbname";
        else if (strKey == "uid")
            strKey = "user";
        else if (strKey == "pwd")
            strKey = "password";
        SetItem(settings, strKey, item.second.ToUtf8());
    }
    ExpandUriDbname(settings, strDescription);
    // Text is exchanged as UTF-8 whatever the server's or the environment's
    // default, so that it arrives exactly.
    SetItem(settings, "client_encoding", "UTF8");
    const char* pszEnvTimeout = std::getenv("PGCONNECT_TIMEOUT");
    if (!HasItem(settings, "connect_timeout") && (pszEnvTimeout == nullptr || *pszEnvTimeout == 0))
        SetItem(settings, "connect_timeout", std::to_string(kDefaultConnectTimeout));
    const auto defaults = {std::make_pair("keepalives_idle", kDefaultKeepalivesIdle),
                           std::make_pair("keepalives_interval", kDefaultKeepalivesInterval),
                           std::make_pair("keepalives_count", kDefaultKeepalivesCount),
                           std::make_pair("tcp_user_timeout", kDefaultTcpUserTimeoutMs)};
    for (const auto& item : defaults) {
        if (!HasItem(settings, item.first))
            SetItem(settings, item.first, item.second);
    }
    settings.pHosts = std::make_shared<Hosts>(ValueOf(settings, "host"), ValueOf(settings, "port"),
                                              ValueOf(settings, "target_session_attrs"), nRecheckMs);
    SetUpTries(settings);
    return settings;
}

CString Scrubbed(const Settings& settings, const CString& strText)
{
    return settings.secrets.Scrub(strText);
}

}  // namespace Pg
}  // namespace QelDb
