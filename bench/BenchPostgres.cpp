// SPDX-License-Identifier: Apache-2.0
// BenchPostgres.cpp - the PostgreSQL floor: libpq by hand, with text results
// turned into UTF-16 as a caller that wants CString-like text must.
#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "BenchRecords.h"

namespace QelBench {

void AssignUtf8(std::u16string& out, const char* p, std::size_t n)
{
    // Every byte makes at most one UTF-16 unit.
    out.resize(n);
    char16_t* q = out.data();
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    const auto* const end = s + n;
    while (s < end) {
        const unsigned char b = *s;
        if (b < 0x80) {
            *q++ = b;
            ++s;
            continue;
        }
        char32_t cp = 0;
        int nTrail = 0;
        if ((b & 0xE0) == 0xC0)
            cp = b & 0x1Fu, nTrail = 1;
        else if ((b & 0xF0) == 0xE0)
            cp = b & 0x0Fu, nTrail = 2;
        else if ((b & 0xF8) == 0xF0)
            cp = b & 0x07u, nTrail = 3;
        else
            nTrail = -1;
        int i = 1;
        for (; nTrail > 0 && i <= nTrail && s + i < end && (s[i] & 0xC0) == 0x80; ++i)
            cp = (cp << 6) | (s[i] & 0x3Fu);
        if (nTrail < 0 || i <= nTrail) {
            *q++ = 0xFFFD;
            s += nTrail < 0 ? 1 : i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            *q++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *q++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            *q++ = static_cast<char16_t>(cp);
        }
        s += nTrail + 1;
    }
    out.resize(static_cast<std::size_t>(q - out.data()));
}

namespace {

const char* const kListSql = "SELECT ID, NAME, TYPE, GUID FROM PLUGINS WHERE TYPE = $1";
const char* const kLookupSql = "SELECT ID, NAME, TYPE, GUID FROM PLUGINS WHERE ID = $1";

std::int32_t Int(const PGresult* pResult, int nRow, int nColumn)
{
    const char* p = PQgetvalue(pResult, nRow, nColumn);
    std::int32_t n = 0;
    std::from_chars(p, p + PQgetlength(pResult, nRow, nColumn), n);
    return n;
}

void Text(std::u16string& out, const PGresult* pResult, int nRow, int nColumn)
{
    AssignUtf8(out, PQgetvalue(pResult, nRow, nColumn), static_cast<std::size_t>(PQgetlength(pResult, nRow, nColumn)));
}

class RawLibpq final : public RecordContender<Record> {
public:
    RawLibpq(const std::string& strConnInfo, bool bPrepared)
        : m_pConn(PQconnectdb(strConnInfo.c_str())), m_bPrepared(bPrepared)
    {
        if (PQstatus(m_pConn) != CONNECTION_OK) {
            const std::string strWhy = PQerrorMessage(m_pConn);
            PQfinish(m_pConn);
            throw std::runtime_error("cannot connect to PostgreSQL: " + strWhy);
        }
        for (const char* pszSql : {kListSql, kLookupSql}) {
            if (!bPrepared)
                break;
            PGresult* pResult = PQprepare(m_pConn, pszSql == kListSql ? "list" : "lookup", pszSql, 1, nullptr);
            const bool bOk = PQresultStatus(pResult) == PGRES_COMMAND_OK;
            PQclear(pResult);
            if (!bOk) {
                const std::string strWhy = PQerrorMessage(m_pConn);
                PQfinish(m_pConn);
                throw std::runtime_error("cannot prepare on PostgreSQL: " + strWhy);
            }
        }
    }
    ~RawLibpq() override { PQfinish(m_pConn); }

    std::int32_t Lookup(std::int32_t id) override
    {
        PGresult* pResult = Exec(kLookupSql, id);
        const int nRows = PQntuples(pResult);
        for (int i = 0; i < nRows; ++i) {
            m_record.id = Int(pResult, i, 0);
            Text(m_record.name, pResult, i, 1);
            m_record.type = Int(pResult, i, 2);
            Text(m_record.guid, pResult, i, 3);
        }
        PQclear(pResult);
        return m_record.id;
    }

private:
    PGresult* Exec(const char* pszSql, std::int32_t nParam)
    {
        const std::string strParam = std::to_string(nParam);
        const char* apszValues[1] = {strParam.c_str()};
        PGresult* pResult =
            m_bPrepared ? PQexecPrepared(m_pConn, pszSql == kListSql ? "list" : "lookup", 1, apszValues, nullptr,
                                         nullptr, 0)
                        : PQexecParams(m_pConn, pszSql, 1, nullptr, apszValues, nullptr, nullptr, 0);
        if (PQresultStatus(pResult) != PGRES_TUPLES_OK) {
            PQclear(pResult);
            throw std::runtime_error(std::string("PostgreSQL query failed: ") + PQerrorMessage(m_pConn));
        }
        return pResult;
    }

    void ListInto(std::vector<Record>& list, std::int32_t type) override
    {
        PGresult* pResult = Exec(kListSql, type);
        const int nRows = PQntuples(pResult);
        for (int i = 0; i < nRows; ++i) {
            Record record;
            record.id = Int(pResult, i, 0);
            Text(record.name, pResult, i, 1);
            record.type = Int(pResult, i, 2);
            Text(record.guid, pResult, i, 3);
            list.push_back(std::move(record));
        }
        PQclear(pResult);
    }

    PGconn* m_pConn;
    const bool m_bPrepared;
};

}  // namespace

std::unique_ptr<Contender> MakeRawLibpq(const std::string& strConnInfo)
{
    return std::make_unique<RawLibpq>(strConnInfo, false);
}

std::unique_ptr<Contender> MakeRawLibpqPrepared(const std::string& strConnInfo)
{
    return std::make_unique<RawLibpq>(strConnInfo, true);
}

}  // namespace QelBench
