// SPDX-License-Identifier: Apache-2.0
// BenchSoci.cpp - SOCI, on its SQLite and PostgreSQL backends, used the way
// its documentation shows: into() and use() on one session.
#include <vector>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "BenchRecords.h"

namespace QelBench {
namespace {

const soci::backend_factory& Backend(const std::string& strBackend)
{
    if (strBackend == "postgresql")
        return *soci::factory_postgresql();
    return *soci::factory_sqlite3();
}

class Soci final : public RecordContender<Utf8Record> {
public:
    Soci(const std::string& strBackend, const std::string& strConnect) : m_sql(Backend(strBackend), strConnect) {}

    std::int32_t Lookup(std::int32_t id) override
    {
        m_sql << "SELECT ID, NAME, TYPE, GUID FROM PLUGINS WHERE ID = :id", soci::into(m_record.id),
            soci::into(m_record.name), soci::into(m_record.type), soci::into(m_record.guid), soci::use(id);
        return m_record.id;
    }

private:
    void ListInto(std::vector<Utf8Record>& list, std::int32_t type) override
    {
        int id = 0;
        std::string name;
        int nType = 0;
        std::string guid;
        soci::statement st = (m_sql.prepare << "SELECT ID, NAME, TYPE, GUID FROM PLUGINS WHERE TYPE = :type",
                              soci::into(id), soci::into(name), soci::into(nType), soci::into(guid), soci::use(type));
        st.execute();
        while (st.fetch())
            list.push_back({id, name, nType, guid});
    }

    soci::session m_sql;
};

}  // namespace

std::unique_ptr<Contender> MakeSoci(const std::string& strBackend, const std::string& strConnect)
{
    return std::make_unique<Soci>(strBackend, strConnect);
}

}  // namespace QelBench
