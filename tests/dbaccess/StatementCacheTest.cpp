// SPDX-License-Identifier: Apache-2.0
// StatementCacheTest.cpp - the statements every engine keeps: found newest
// first, at most the capacity, the least recently used making room.
#include <memory>
#include <vector>

#include <QelDbAccess/internal/StatementCache.h>

#include "TestSupport.h"

namespace {

struct Entry {
    int nKey;
    int nSerial;   // which of the entries with one key
};

using Cache = QelDb::StatementCache<std::unique_ptr<Entry>, 3>;

auto KeyIs(int nKey)
{
    return [nKey](const Entry& entry) { return entry.nKey == nKey; };
}

// The keys the cache holds, in key order, taking them all out.
std::vector<int> Drain(Cache& cache)
{
    std::vector<int> anKeys;
    for (int nKey = 0; nKey < 10; ++nKey) {
        while (std::unique_ptr<Entry> p = cache.Take(KeyIs(nKey)))
            anKeys.push_back(p->nKey);
    }
    return anKeys;
}

TEST(StatementCache, KeepsTheCapacityTheLeastRecentlyUsedMakingRoom)
{
    Cache cache;
    for (int nKey : {1, 2, 3, 4})
        ASSERT_TRUE(cache.Keep(std::make_unique<Entry>(Entry{nKey, 0})));
    EXPECT_EQ(cache.Take(KeyIs(1)), nullptr);   // dropped for the fourth
    ASSERT_NE(cache.Touch(KeyIs(2)), nullptr);  // now the newest
    ASSERT_NE(cache.Evicted(), nullptr);
    EXPECT_EQ((*cache.Evicted())->nKey, 3);
    ASSERT_TRUE(cache.Keep(std::make_unique<Entry>(Entry{5, 0})));
    EXPECT_EQ(cache.Newest()->nKey, 5);
    EXPECT_EQ(Drain(cache), (std::vector<int>{2, 4, 5}));
    EXPECT_EQ(cache.Evicted(), nullptr);
}

TEST(StatementCache, FindsTheNewestOfEqualKeysAndRemovesWhatIsAsked)
{
    Cache cache;
    ASSERT_TRUE(cache.Keep(std::make_unique<Entry>(Entry{7, 1})));
    ASSERT_TRUE(cache.Keep(std::make_unique<Entry>(Entry{7, 2})));
    ASSERT_TRUE(cache.Keep(std::make_unique<Entry>(Entry{8, 1})));
    const std::unique_ptr<Entry>* ppTouched = cache.Touch(KeyIs(7));
    ASSERT_NE(ppTouched, nullptr);
    EXPECT_EQ((*ppTouched)->nSerial, 2);
    cache.RemoveIf([](const Entry& entry) { return entry.nKey == 8; });
    std::unique_ptr<Entry> p = cache.Take(KeyIs(7));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nSerial, 2);
    EXPECT_EQ(cache.Take(KeyIs(7))->nSerial, 1);
    EXPECT_EQ(cache.Take(KeyIs(8)), nullptr);
    cache.Clear();
    EXPECT_EQ(cache.Touch(KeyIs(7)), nullptr);
}

}  // namespace
