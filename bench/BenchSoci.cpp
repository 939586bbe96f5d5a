// SPDX-License-Identifier: Apache-2.0
// BenchSoci.cpp - SOCI, on its SQLite, PostgreSQL and MySQL backends, used the way
// its documentation shows: into() and use() on one session.
#include <memory>
#include <vector>

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "BenchRecords.h"

namespace QelBench {
namespace {

// Any name other than the two tested, a misspelled one included, selects SQLite.
const soci::backend_factory& Backend(const std::string& strBackend)
{
    if (strBackend == "postgresql")
        return *soci::factory_postgresql();
    if (strBackend == "mysql")
        return *soci::factory_mysql();
    return *soci::factory_sqlite3();
}

// Works in one of two modes, fixed at construction: null statement pointers mean that each call
// prepares its SQL anew. The prepared statements hold references to m_nParam, m_row and m_record,
// so the object must stay at one address while they live.
class Soci final : public RecordContender<Utf8Record> {
public:
    Soci(const std::string& strBackend, const std::string& strConnect, bool bPrepared)
        : m_sql(Backend(strBackend), strConnect)
    {
        if (bPrepared) {
            // Prepared once, into() and use() bound to members, executed
            // again for each call, as its documentation offers for a
            // statement run often.
            m_pLookup = std::make_unique<soci::statement>(
                (m_sql.prepare << kLookupSql, soci::into(m_record.id), soci::into(m_record.name),
                 soci::into(m_record.type), soci::into(m_record.guid), soci::use(m_nParam)));
            // Rows land in m_row rather than m_record, so listing does not overwrite the record
            // that LookedUp() returns.
            m_pList = std::make_unique<soci::statement>(
                (m_sql.prepare << kListSql, soci::into(m_row.id), soci::into(m_row.name), soci::into(m_row.type),
                 soci::into(m_row.guid), soci::use(m_nParam)));
        }
    }

    std::int32_t Lookup(std::int32_t id) override
    {
        if (m_pLookup) {
            m_nParam = id;
            // The statement reads m_nParam through its binding, so the id has to be stored first.
            // Passing true also fetches the first row into m_record.
            m_pLookup->execute(true);
            return m_record.id;
        }
        // The commas attach the bindings to a temporary that runs the query when the full
        // expression ends, so m_record is ready for the return.
        m_sql << kLookupSql, soci::into(m_record.id), soci::into(m_record.name), soci::into(m_record.type),
            soci::into(m_record.guid), soci::use(id);
        return m_record.id;
    }

private:
    static constexpr const char* kLookupSql = "SELECT ID, NAME, TYPE, GUID FROM PLUGINS WHERE ID = :id";
    static constexpr const char* kListSql = "SELECT ID, NAME, TYPE, GUID FROM PLUGINS WHERE TYPE = :type";

    void ListInto(std::vector<Utf8Record>& list, std::int32_t type) override
    {
        if (m_pList) {
            m_nParam = type;
            m_pList->execute();
            // Each fetch overwrites m_row, hence the copy into the list.
            while (m_pList->fetch())
                list.push_back(m_row);
            return;
        }
        // Declared before the statement bound to them, so they outlive it.
        int id = 0;
        std::string name;
        int nType = 0;
        std::string guid;
        soci::statement st = (m_sql.prepare << kListSql, soci::into(id), soci::into(name), soci::into(nType),
                              soci::into(guid), soci::use(type));
        st.execute();
        while (st.fetch())
            list.push_back({id, name, nType, guid});
    }

    // Order matters: members are destroyed in reverse, so the statements go before the values they
    // are bound to and before the session they run on.
    soci::session m_sql;
    int m_nParam = 0;
    Utf8Record m_row;
    std::unique_ptr<soci::statement> m_pLookup;
    std::unique_ptr<soci::statement> m_pList;
};

}  // namespace

std::unique_ptr<Contender> MakeSoci(const std::string& strBackend, const std::string& strConnect)
{
    return std::make_unique<Soci>(strBackend, strConnect, false);
}

// Both statements are prepared in the constructor, so that cost falls here and not in the first
// Lookup or List.
std::unique_ptr<Contender> MakeSociPrepared(const std::string& strBackend, const std::string& strConnect)
{
    return std::make_unique<Soci>(strBackend, strConnect, true);
}

}  // namespace QelBench
