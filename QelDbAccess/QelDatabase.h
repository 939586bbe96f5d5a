// SPDX-License-Identifier: Apache-2.0
// QelDatabase.h - CQelDatabase, the system's database connection.
#pragma once

#include <memory>

#include <afx.h>

#include "QelDbAccessExport.h"

// One connection to the system's database, on the engine its connection string
// names:
//   Engine=SQLite;Database=PATH[;Create=1]   the built-in SQLite engine; without
//                                            Create=1 a missing file is an error
//                                            and no file is created
//   anything else                            an ODBC connection string (DSN=...
//                                            or Driver={...};Server=...;...)
// Every failure raises CDBException naming what failed and why; no message
// ever holds the password of the connection string.
//
// One CQelDatabase may be used from several threads at once: the engines
// serialise what their connection cannot do in parallel.
class QEL_DBACCESS_API CQelDatabase : public CObject {
public:
    // Option bits of OpenEx, with the platform's values. Only openReadOnly
    // changes anything here; no engine ever prompts.
    enum DbOpenOptions {
        openExclusive = 0x0001,
        openReadOnly = 0x0002,
        useCursorLib = 0x0004,
        noOdbcDialog = 0x0008,
        forceOdbcDialog = 0x0010,
    };

    CQelDatabase();
    ~CQelDatabase() override;   // closes the connection

    CQelDatabase(const CQelDatabase&) = delete;
    CQelDatabase& operator=(const CQelDatabase&) = delete;

    // Opens the connection; TRUE on success. Opening an open database, a null
    // or malformed string, an unknown engine and every engine error raise
    // CDBException.
    BOOL OpenEx(LPCTSTR lpszConnectString, DWORD dwOptions = 0);
    // Closes the connection; record sets still open on it keep working until
    // they are closed. Closing a closed database does nothing.
    void Close() noexcept;
    BOOL IsOpen() const;

    // Runs one or more SQL statements that return no rows, for the modules of
    // the system that write. The text is the caller's own SQL.
    void ExecuteSQL(LPCTSTR lpszSQL);

    // The connection string as opened, with any password masked.
    CString GetConnect() const;

    // Which server answered the last query or statement of the calling
    // thread on this handle: for a PostgreSQL string naming several hosts
    // (primary and hot standbys), where a fail-over or the string's
    // target_session_attrs sent it. Empty (strHost empty) for SQLite and
    // ODBC, on a closed handle, and before the thread's first query. For a
    // standby it asks that server for its replay lag: how many seconds the
    // last transaction it replayed is behind now, 0 when it has replayed all
    // it received; bReplayLagKnown is false when it cannot say (or when that
    // query reached another server).
    struct ServerInfo {
        CString strHost;              // as the connection string names it
        int nPort = 0;
        bool bInRecovery = false;     // a hot standby
        bool bReplayLagKnown = false;
        double dReplayLagSeconds = 0;
    };
    ServerInfo GetLastServer() const;

    // Any text that may be a connection string, as a message may show it:
    // the value of every key that can carry a secret masked, and text that
    // does not parse masked from where a secret could begin.
    static CString MaskConnectString(const CString& strConnect);

    // The connection and what the handle knows of it, defined inside the
    // library, so that what an engine holds never shapes this class.
    struct State;

private:
    std::unique_ptr<State> m_pState;
};
