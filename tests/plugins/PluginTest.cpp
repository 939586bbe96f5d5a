// SPDX-License-Identifier: Apache-2.0
// The plug-in record: a plain value that stores whatever it is given.
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include <Qel.Ky.Plugins/Plugin.h>

#include "PluginRows.h"
#include "TestSupport.h"

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginType;

// Checks the record alone, without a database: defaults, copies, moves, string setters and
// getters, and destruction through the base. The tests fill a record from a Row with PluginOf or
// the setters, act on it, and read it back with RowOf, so one comparison covers the id, name, type
// and GUID together. Most of them then change one side and look at the other, since strings that
// share their text could let a change leak through.
static_assert(std::is_same_v<std::underlying_type_t<PluginType>, std::int32_t>,
              "TYPE values are 32-bit integers");
static_assert(std::has_virtual_destructor_v<Plugin>, "derived records are destroyed through Plugin*");

namespace {

// Serves as both source and expected value; no field equals its default, so a field left out of a
// copy shows up.
const Row kSample{17, _T("Archive reader"), 4, _T("{6B29FC40-CA47-1067-B31D-00DD010662DA}")};

TEST(PluginTest, DefaultRecordHoldsEmptyStringsAndZeros)
{
    const Plugin plugin;
    EXPECT_EQ(RowOf(plugin), (Row{0, CString(), 0, CString()}));
    EXPECT_TRUE(plugin.GetName().IsEmpty());
    EXPECT_TRUE(plugin.GetGUID().IsEmpty());
}

// The ways of making one record from another that must give an independent value.
struct CopyCase {
    const char* label;
    Plugin (*copy)(const Plugin& source);
};

const CopyCase kCopyCases[] = {
    {"copy constructor", [](const Plugin& source) { return Plugin(source); }},
    {"copy assignment over a filled record",
     [](const Plugin& source) {
         // Each old value differs from the sample's, so a field the assignment skipped would keep
         // its old value and fail the comparison.
         Plugin target = PluginOf(Row{1, _T("old"), 2, _T("old guid")});
         target = source;
         return target;
     }},
    {"copy assignment over a default record",
     [](const Plugin& source) {
         Plugin target;
         target = source;
         return target;
     }},
};

TEST(PluginTest, CopiesAreEqualAndIndependentOfTheirSource)
{
    for (const CopyCase& c : kCopyCases) {
        SCOPED_TRACE(c.label);
        Plugin source = PluginOf(kSample);
        Plugin copy = c.copy(source);
        EXPECT_EQ(RowOf(copy), kSample);

        // First direction: changing all four fields of the copy must leave the source as it was.
        copy.SetId(-1);
        copy.SetName(_T("changed name"));
        copy.SetType(static_cast<PluginType>(-1));
        copy.SetGUID(_T("changed guid"));
        EXPECT_EQ(RowOf(source), kSample);

        // Second direction: a fresh copy is taken while the source still holds the sample, then
        // the source's strings change under it.
        Plugin second = c.copy(source);
        source.SetName(_T("source changed"));
        source.SetGUID(_T("source changed"));
        EXPECT_EQ(RowOf(second), kSample);
    }
}

TEST(PluginTest, CopyAssignmentReturnsTheAssignedRecord)
{
    const Plugin source = PluginOf(kSample);
    Plugin target;
    // Comparing addresses tells a reference to the target from a returned temporary with equal
    // values.
    EXPECT_EQ(&(target = source), &target);
}

TEST(PluginTest, MovedRecordCarriesTheValuesAndEarlierCopiesStayIntact)
{
    Plugin source = PluginOf(kSample);
    // Taken before the moves, this copy may share its text with the source, so it shows whether
    // moving disturbs other holders.
    const Plugin earlier(source);

    Plugin moved(std::move(source));
    EXPECT_EQ(RowOf(moved), kSample);

    Plugin assigned;
    assigned = std::move(moved);
    EXPECT_EQ(RowOf(assigned), kSample);
    EXPECT_EQ(RowOf(earlier), kSample);
}

TEST(PluginTest, StringsSetByMoveAreTakenOverAndCopiesOfThemStayIntact)
{
    CString name(kSample.name);
    CString guid(kSample.guid);
    const CString nameCopy = name;   // shares the text until one side changes
    const CString guidCopy = guid;

    Plugin plugin = PluginOf(Row{1, _T("old"), 2, _T("old guid")});
    plugin.SetName(std::move(name));
    plugin.SetGUID(std::move(guid));
    EXPECT_EQ(plugin.GetName(), kSample.name);
    EXPECT_EQ(plugin.GetGUID(), kSample.guid);
    // Reading the moved-from strings is deliberate: they are empty only if the setter took the
    // text over; a setter that merely copied it would leave them filled.
    EXPECT_TRUE(name.IsEmpty());
    EXPECT_TRUE(guid.IsEmpty());

    // Changing the record's text must not reach the earlier copies.
    plugin.SetName(_T("changed"));
    plugin.SetGUID(_T("changed"));
    EXPECT_EQ(nameCopy, kSample.name);
    EXPECT_EQ(guidCopy, kSample.guid);
}

TEST(PluginTest, ChangingAReturnedStringLeavesTheRecordUnchanged)
{
    const Plugin plugin = PluginOf(kSample);

    CString name = plugin.GetName();
    // SetAt writes into the string in place, so it would reach the record if the returned string
    // and the record's shared a buffer without separating first.
    name.SetAt(0, _T('X'));
    name += _T(" and more");
    CString guid = plugin.GetGUID();
    guid.SetAt(0, _T('('));
    guid.Empty();

    EXPECT_EQ(RowOf(plugin), kSample);
}

TEST(PluginTest, SelfAssignmentKeepsEveryField)
{
    Plugin plugin = PluginOf(kSample);
    // Source and target are one object here, so an assignment that released its old text before
    // copying would lose the very text it needs.
    Plugin& same = plugin;
    plugin = same;
    EXPECT_EQ(RowOf(plugin), kSample);
}

// Nothing is validated: every value comes back exactly as it was stored.
TEST(PluginTest, StoresAnyValueUnchanged)
{
    // The zero sits in the middle, so the rows below pass the length 3 explicitly; built from the
    // pointer alone, the string would end after "a".
    const TCHAR withNul[] = {_T('a'), 0, _T('b')};
    const Row cases[] = {
        {std::numeric_limits<std::int32_t>::min(), _T(""), 0x7fffffff, _T("not a GUID at all")},
        {std::numeric_limits<std::int32_t>::max(), _T("\U0001F50C plug"), -5, _T("")},
        {0, CString(withNul, 3), std::numeric_limits<std::int32_t>::min(), CString(withNul, 3)},
        {-1, _T(" "), 0, _T("{\U00010348}")},
    };
    for (const Row& row : cases) {
        SCOPED_TRACE(::testing::PrintToString(row));
        Plugin plugin;
        plugin.SetId(row.id);
        plugin.SetName(row.name);
        plugin.SetType(static_cast<PluginType>(row.type));
        plugin.SetGUID(row.guid);
        EXPECT_EQ(RowOf(plugin), row);
        // Lengths are checked apart from the rows, so "a", NUL, "b" cut down to "a" gives 1
        // instead of 3 and fails here however the strings are compared.
        EXPECT_EQ(plugin.GetName().GetLength(), row.name.GetLength());
        EXPECT_EQ(plugin.GetGUID().GetLength(), row.guid.GetLength());
    }
}

// Reports its own destruction through a flag that it holds by reference, so the flag must outlive
// the object.
class TracedPlugin : public Plugin {
public:
    explicit TracedPlugin(bool& destroyed) : m_destroyed(destroyed) {}
    ~TracedPlugin() override { m_destroyed = true; }

private:
    bool& m_destroyed;
};

TEST(PluginTest, DerivedRecordIsDestroyedWholeThroughABasePointer)
{
    bool destroyed = false;
    Plugin* plugin = new TracedPlugin(destroyed);
    plugin->SetName(_T("derived"));
    // The static type is Plugin, so the flag is set only because the virtual destructor leads to
    // the derived one first.
    delete plugin;
    EXPECT_TRUE(destroyed);
}

} // namespace
