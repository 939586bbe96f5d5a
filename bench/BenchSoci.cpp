// BenchSoci.cpp - SOCI, on its SQLite and PostgreSQL backends, used the way
// its documentation shows: into() and use() on one session.
#include <vector>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "BenchContenders.h"

namespace QelBench {
namespace {

struct Utf8Record {
    std::int32_t id = 0;
    std::string name;
    std::int32_t type = 0;
    std::string guid;
};

CheckRow ToCheckRow(const Utf8Record& r)
{
    return {r.id, FromUtf8(r.name), r.type, FromUtf8(r.guid)};
}

const soci::backend_factory& Backend(const std::string& strBackend)
{
    if (strBackend == "postgresql")
        return *soci::factory_postgresql();
    return *soci::factory_sqlite3();
}

class Soci final : public Contender {
public:
    Soci(const std::string& strBackend, const std::string& strConnect) : m_sql(Backend(strBackend), strConnect) {}

    std::size_t List(std::int32_t type) override
    {
        m_list.clear();
        ListInto(m_list, type);
        return m_list.size();
    }

    std::size_t ListOnce(std::int32_t type) override
    {
        std::vector<Utf8Record> list;
        ListInto(list, type);
        return list.size();
    }

    std::int32_t Lookup(std::int32_t id) override
    {
        m_sql << "SELECT ID, NAME, TYPE, GUID FROM PLUGINS WHERE ID = :id", soci::into(m_record.id),
            soci::into(m_record.name), soci::into(m_record.type), soci::into(m_record.guid), soci::use(id);
        return m_record.id;
    }

    CheckRow Listed(std::size_t i) const override { return ToCheckRow(m_list.at(i)); }
    CheckRow LookedUp() const override { return ToCheckRow(m_record); }

private:
    void ListInto(std::vector<Utf8Record>& list, std::int32_t type)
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
    std::vector<Utf8Record> m_list;
    Utf8Record m_record;
};

}  // namespace

std::unique_ptr<Contender> MakeSoci(const std::string& strBackend, const std::string& strConnect)
{
    return std::make_unique<Soci>(strBackend, strConnect);
}

}  // namespace QelBench
