// SPDX-License-Identifier: Apache-2.0
// BenchRecords.h - the records that the hand-written and peer contenders
// deliver, and the vector reuse and checks that they all share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BenchContenders.h"

namespace QelBench {

// The record a hand-written reader of UTF-16 text keeps: the checks' own.
using Record = CheckRow;

// The record of the UTF-8 libraries, which deliver std::string.
struct Utf8Record {
    std::int32_t id = 0;
    std::string name;
    std::int32_t type = 0;
    std::string guid;
};

inline CheckRow ToCheckRow(const Record& r)
{
    return r;
}

inline CheckRow ToCheckRow(const Utf8Record& r)
{
    return {r.id, FromUtf8(r.name), r.type, FromUtf8(r.guid)};
}

// A contender that lists into a vector of RecordT and looks up into one
// RecordT: each says how it reads a list; the rest is the same for all.
template <typename RecordT>
class RecordContender : public Contender {
public:
    std::size_t List(std::int32_t type) final
    {
        m_list.clear();
        ListInto(m_list, type);
        return m_list.size();
    }

    std::size_t ListOnce(std::int32_t type) final
    {
        std::vector<RecordT> list;
        ListInto(list, type);
        return list.size();
    }

    CheckRow Listed(std::size_t i) const final { return ToCheckRow(m_list.at(i)); }
    CheckRow LookedUp() const final { return ToCheckRow(m_record); }

protected:
    virtual void ListInto(std::vector<RecordT>& list, std::int32_t type) = 0;

    std::vector<RecordT> m_list;
    RecordT m_record;
};

}  // namespace QelBench
