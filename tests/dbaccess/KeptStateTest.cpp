// SPDX-License-Identifier: Apache-2.0
// KeptStateTest.cpp - what the record sets keep for the next one stays
// bounded whatever they were used for: every byte that passes through
// operator new in this program is counted, so that growth shows as bytes and
// allocations rather than as time.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <QelDbAccess/DynamicRecordset.h>
#include <QelDbAccess/internal/KeptFilters.h>

#include "TestSupport.h"

namespace {

std::atomic<long long> g_nLiveBytes{0};
std::atomic<long long> g_nAllocations{0};

// Each block carries its size in front, so that a free knows what it gives back.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* Allocate(std::size_t nBytes)
{
    void* p = std::malloc(nBytes + kHeader);
    if (p == nullptr)
        throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = nBytes;
    g_nLiveBytes.fetch_add(static_cast<long long>(nBytes), std::memory_order_relaxed);
    g_nAllocations.fetch_add(1, std::memory_order_relaxed);
    return static_cast<char*>(p) + kHeader;
}

void Free(void* p) noexcept
{
    if (p == nullptr)
        return;
    void* pBlock = static_cast<char*>(p) - kHeader;
    g_nLiveBytes.fetch_sub(static_cast<long long>(*static_cast<std::size_t*>(pBlock)), std::memory_order_relaxed);
    std::free(pBlock);
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }

namespace {

CString FilterName(int n)
{
    char sz[16];
    std::snprintf(sz, sizeof sz, "C%06d", n);
    return CString::FromUtf8(sz);
}

// What the heap holds after record sets filtered on distinct names from
// nFirst to nFirst + nCount, and how many allocations the last 1,000 made.
struct Heap {
    long long nLiveBytes;
    long long nAllocationsPerThousand;
};

Heap AfterDistinctFilters(int nFirst, int nCount)
{
    long long nAllocationsBefore = 0;
    for (int i = nFirst; i < nFirst + nCount; ++i) {
        if (i == nFirst + nCount - 1000)
            nAllocationsBefore = g_nAllocations.load();
        const CString strName = FilterName(i);
        CDynamicRecordset recordset(_T("PLUGINS"), nullptr);
        recordset.AddFilterInt(strName, i, CMultiFilterRecordset::opEqual, CMultiFilterRecordset::filterAnd);
        recordset.AddFilterInt(_T("TYPE"), i, CMultiFilterRecordset::opLess, CMultiFilterRecordset::filterOr);
    }
    return {g_nLiveBytes.load(), g_nAllocations.load() - nAllocationsBefore};
}

TEST(KeptState, DistinctFilterNamesLeaveMemoryAndWorkPerRecordSetFlat)
{
    const Heap early = AfterDistinctFilters(0, 2'000);
    const Heap late = AfterDistinctFilters(2'000, 98'000);
    // A kept name is some 30 bytes: growth with history would be megabytes.
    EXPECT_LE(late.nLiveBytes, early.nLiveBytes + 512);
    EXPECT_LE(late.nAllocationsPerThousand, early.nAllocationsPerThousand);
}

TEST(KeptState, KeptFiltersHoldAFewNamesWhateverTheHistory)
{
    QelDb::KeptFilters kept;
    std::vector<QelDb::IntFilter> aActive;
    for (int i = 0; i < 100'000; ++i) {
        const CString strName = FilterName(i);
        for (int k = 0; k < i % 12; ++k) {
            if (!kept.TakeSame(aActive, strName, QelDb::CompareOp::Equal, QelDb::FilterJoin::And)) {
                kept.GiveUpFrom(aActive.size());
                CString strTaken = kept.TakeName(strName);
                aActive.push_back(
                    {strTaken.IsEmpty() ? strName : strTaken, QelDb::CompareOp::Equal, QelDb::FilterJoin::And});
            }
        }
        kept.SetAside(aActive);
        ASSERT_TRUE(aActive.empty());
        ASSERT_LE(kept.KeptNames(), 2 * QelDb::KeptFilters::kKept);
    }
}

// The filters of the record set before are found again in their places,
// and a name one of them held serves a filter elsewhere: no allocation then.
TEST(KeptState, AShapeUsedBeforeAllocatesNothingForItsFilters)
{
    auto filterTwice = [] {
        CDynamicRecordset recordset(_T("PLUGINS"), nullptr);
        recordset.AddFilterInt(_T("TYPE"), 1, CMultiFilterRecordset::opEqual, CMultiFilterRecordset::filterAnd);
        recordset.AddFilterInt(_T("ID"), 2, CMultiFilterRecordset::opLess, CMultiFilterRecordset::filterOr);
    };
    auto filterSwapped = [] {
        CDynamicRecordset recordset(_T("PLUGINS"), nullptr);
        recordset.AddFilterInt(_T("ID"), 1, CMultiFilterRecordset::opEqual, CMultiFilterRecordset::filterAnd);
        recordset.AddFilterInt(_T("TYPE"), 2, CMultiFilterRecordset::opLess, CMultiFilterRecordset::filterOr);
    };
    for (int i = 0; i < 3; ++i) {
        filterTwice();
        filterSwapped();
    }
    const long long nBefore = g_nAllocations.load();
    filterTwice();
    filterTwice();
    filterSwapped();
    filterTwice();
    EXPECT_EQ(g_nAllocations.load() - nBefore, 0);
}

}  // namespace
