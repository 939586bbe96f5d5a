// SPDX-License-Identifier: Apache-2.0
// Settings.h - what a connection string asks of the PostgreSQL engine, read
// once per CQelDatabase and shared by its sessions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <afx.h>

#include "../../internal/ConnectString.h"
#include "../../internal/Engine.h"
#include "Hosts.h"

namespace QelDb {
namespace Pg {

// Seconds to wait for a connection when neither the connection string
// (connect_timeout) nor libpq's environment (PGCONNECT_TIMEOUT) says.
constexpr int kDefaultConnectTimeout = 10;
// Seconds the server may stay silent while a statement waits for it, unless
// the connection string says otherwise (query_timeout; 0 waits for ever).
constexpr int kDefaultQueryTimeout = 30;
// TCP keepalives and tcp_user_timeout when the connection string sets none:
// a server that went away without a word is found within about ten seconds,
// not after the system's two hours.
constexpr const char* kDefaultKeepalivesIdle = "5";
constexpr const char* kDefaultKeepalivesInterval = "2";
constexpr const char* kDefaultKeepalivesCount = "3";
constexpr const char* kDefaultTcpUserTimeoutMs = "10000";

// What a connection string asks libpq for, in libpq's own keywords.
struct Settings {
    std::vector<std::string> astrKeys;
    std::vector<std::string> astrValues;
    Secrets secrets;   // kept out of any message
    int nQueryTimeoutMs = kDefaultQueryTimeout * 1000;
    bool bReadOnly = false;
    // Statements are prepared under names of their own on each session;
    // prepare=off (behind a transaction pooler, whose server connections
    // serve a session one transaction at a time) sends each with its text.
    bool bNamedStatements = true;
    // The servers of the string, shared by the handle's sessions.
    std::shared_ptr<Hosts> pHosts;
};

// Keys are libpq's connection keywords, in any case, with the spellings of an
// ODBC string (Server, Database, UID, PWD) taken for libpq's own; Engine=,
// query_timeout=, prepare= and recheck_interval= (seconds, see Hosts.h) are
// ours. Everything else goes to libpq as it is, which
// refuses what it does not know. A dbname that is a postgresql:// or
// postgres:// URI is read into its parts by libpq (loaded here if it is not
// yet), each part a key of its own unless the string gives that key as well;
// a dbname holding '=' stays a name.
Settings ReadSettings(const ConnectString& connect, const OpenOptions& options, const CString& strDescription);

// strText with the connection string's secrets masked.
CString Scrubbed(const Settings& settings, const CString& strText);

}  // namespace Pg
}  // namespace QelDb
