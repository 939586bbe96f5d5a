// SPDX-License-Identifier: Apache-2.0
// MariaDbOdbc.cpp - ODBC with MariaDB's driver, on the server that
// QEL_MARIADB_ODBC names: each database of the tests is a database of its own
// there (test programs run side by side on one server), once in the server's
// own SQL mode and once with ANSI_QUOTES, where double quotes name things.
#include <memory>
#include <string>
#include <utility>

#include <QelDbAccess/DynamicRecordset.h>

#include "EngineDatabase.h"
#include "kinds/ServerScript.h"

namespace {

// Bits of the driver's OPTION item.
constexpr long kNoCache = 1048576;
constexpr long kMultiStatements = 67108864;

class MariaDbStore : public EngineStore {
public:
    MariaDbStore(std::string base, std::string name) : m_base(std::move(base)), m_name(std::move(name)) {}

    std::string Connect() const override { return WithItem(m_base, "Database", m_name); }

    void Remove(CQelDatabase& db) override
    {
        const CString drop = Wide("DROP DATABASE IF EXISTS " + m_name);
        try {
            if (db.IsOpen()) {
                db.ExecuteSQL(drop);
                return;
            }
        }
        catch (const CDBException&) {
            // A test may leave its connection broken: try a fresh one.
        }
        try {
            CQelDatabase admin;
            admin.OpenEx(Wide(m_base));
            admin.ExecuteSQL(drop);
        }
        catch (const CDBException& e) {
            ADD_FAILURE() << "cannot drop test database " << m_name << ": " << e.what();
        }
    }

private:
    std::string m_base;   // the server's connection string
    std::string m_name;
};

class MariaDbOdbcKind : public EngineKind {
public:
    MariaDbOdbcKind(const char* name, std::string sessionItems, const char* quote)
        : m_name(name), m_sessionItems(std::move(sessionItems)), m_quote(quote)
    {
    }

    const char* Name() const override { return m_name; }

    const Capabilities& Caps() const override
    {
        static const Capabilities caps = [] {
            Capabilities c;
            c.bServer = true;
            c.bReconnects = true;
            c.bWholeResultFirst = true;
            return c;
        }();
        return caps;
    }

    std::string Missing() const override
    {
        return MariaDbConnect().empty() ? "QEL_MARIADB_ODBC is not set (see tests/support/with-mariadb)" : "";
    }
    bool Required() const override { return MariaDbRequired(); }

    // The tests' own SQL runs several statements at once, which the driver
    // passes on only when told to.
    std::string ServerConnect() const override
    {
        const std::string base = MariaDbConnect();
        if (base.empty())
            return base;
        return base + ";OPTION=" + std::to_string(kMultiStatements) +
               (m_sessionItems.empty() ? "" : ";" + m_sessionItems);
    }

    std::unique_ptr<EngineStore> Make(CQelDatabase& db) const override
    {
        auto store = std::make_unique<MariaDbStore>(ServerConnect(), UniqueName("qel_conf_"));
        db.OpenEx(Wide(ServerConnect()));
        db.ExecuteSQL(Wide("CREATE DATABASE " + ItemOf(store->Connect(), "Database") + " CHARACTER SET utf8mb4"));
        db.Close();
        db.OpenEx(Wide(store->Connect()));
        return store;
    }

    // Without a cache of the whole result in the driver, the rows come from
    // the server as the caller takes them (from driver 3.1.17 on).
    std::string PartialReadItems() const override { return "OPTION=" + std::to_string(kMultiStatements | kNoCache); }

    std::string Type(ColumnType type) const override
    {
        switch (type) {
        case ColumnType::Real: return "DOUBLE";
        case ColumnType::Text: return "LONGTEXT";   // TEXT holds 64 KiB
        case ColumnType::Blob: return "LONGBLOB";
        default: return EngineKind::Type(type);
        }
    }

    std::string Text(tstring_view text) const override
    {
        if (text.empty())
            return "''";
        return "CONVERT(X'" + Hex(CString(text.data(), static_cast<int>(text.size())).ToUtf8()) +
               "' USING utf8mb4)";
    }

    std::string Quote(const std::string& name) const override { return m_quote + name + m_quote; }
    std::string Concat(const std::string& a, const std::string& b) const override
    {
        return "CONCAT(" + a + ", " + b + ")";
    }

    // "Table 'qel_conf_....PLUGINS' doesn't exist"
    std::string NoSuchTable(const std::string& table) const override { return "." + table + "' doesn't exist"; }

    int SessionId(CQelDatabase& db) const override
    {
        // A view of the test's own over the function, so that a record set can read it.
        db.ExecuteSQL(_T("CREATE OR REPLACE VIEW QEL_SESSION AS SELECT CONNECTION_ID() AS ID"));
        CDynamicRecordset rs(_T("QEL_SESSION"), &db);
        rs.AddAllColumnsToSet(nullptr);
        rs.OpenForwardOnly(nullptr);
        return rs.IsEOF() ? 0 : rs.GetColDataInt(_T("ID"), nullptr);
    }

    void EndSession(CQelDatabase& admin, int session) const override
    {
        admin.ExecuteSQL(Wide("KILL CONNECTION " + std::to_string(session)));
    }

    // The server is still writing the result to the client. memo: the view
    // over the server's list of sessions is made.
    bool HandingOverResult(CQelDatabase& admin, int session, CString& memo) const override
    {
        if (memo.IsEmpty()) {
            admin.ExecuteSQL(_T("CREATE OR REPLACE VIEW QEL_PROCESSES AS SELECT ID, COMMAND, STATE ")
                             _T("FROM information_schema.PROCESSLIST"));
            memo = _T("view");
        }
        CDynamicRecordset rs(_T("QEL_PROCESSES"), &admin);
        rs.AddAllColumnsToSet(nullptr);
        rs.AddFilterInt(_T("ID"), session, CMultiFilterRecordset::opEqual, CMultiFilterRecordset::filterAnd);
        rs.OpenForwardOnly(nullptr);
        if (rs.IsEOF())
            return false;
        const CString state = rs.GetColDataString(_T("STATE"), nullptr);
        return state == _T("Sending data") || state == _T("Writing to net");
    }

    std::string InsertNumberedPlugins(int count, int type) const override
    {
        return "INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) SELECT seq, CONCAT('plugin-', seq), " +
               std::to_string(type) + ", CONCAT('{', seq, '}') FROM seq_1_to_" + std::to_string(count);
    }

    bool ControlServer(const char* command) const override
    {
        return RunServerScript(QEL_MARIADB_CLUSTER, "QEL_MARIADB_DIR", command);
    }
    std::string ControlsMissing() const override { return ServerScriptMissing("QEL_MARIADB_DIR"); }
    std::string WrongPasswordWords() const override { return "Access denied for user"; }

private:
    const char* m_name;
    std::string m_sessionItems;   // items every session of the kind starts with
    const char* m_quote;
};

}  // namespace

Engine MariaDbOdbcEngine()
{
    static const MariaDbOdbcKind kind("MariaDbOdbc", std::string(), "`");
    return &kind;
}

Engine MariaDbAnsiOdbcEngine()
{
    static const MariaDbOdbcKind kind("MariaDbAnsiOdbc",
                                      "InitStmt={SET SESSION sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES')}", "\"");
    return &kind;
}
