// SPDX-License-Identifier: Apache-2.0
// NoteTest.cpp - AfxFindNote, which reads the manifest note out of a mapped
// library: the note found among others, at either alignment, and every size
// that runs past the segment refused without reading past it (each segment
// lies in a block of exactly its size, for AddressSanitizer to see).
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/afxnote.h"

namespace {

constexpr std::uint32_t kType = 24;

// One note as it lies in a segment; the sizes are the true ones unless given.
struct Note {
    std::string name;   // without its NUL
    std::uint32_t nType;
    std::string desc;
    std::optional<std::uint32_t> nNameSize = std::nullopt;
    std::optional<std::uint32_t> nDescSize = std::nullopt;
};

void AppendWord(std::vector<char>& bytes, std::uint32_t n)
{
    const char* p = reinterpret_cast<const char*>(&n);
    bytes.insert(bytes.end(), p, p + sizeof n);
}

void AppendPadded(std::vector<char>& bytes, const std::string& text, std::size_t nAlign)
{
    bytes.insert(bytes.end(), text.begin(), text.end());
    while (bytes.size() % nAlign != 0)
        bytes.push_back('\0');
}

std::vector<char> Segment(const std::vector<Note>& notes, std::size_t nAlign)
{
    std::vector<char> bytes;
    for (const Note& note : notes) {
        const std::string name = note.name + '\0';
        AppendWord(bytes, note.nNameSize.value_or(static_cast<std::uint32_t>(name.size())));
        AppendWord(bytes, note.nDescSize.value_or(static_cast<std::uint32_t>(note.desc.size())));
        AppendWord(bytes, note.nType);
        AppendPadded(bytes, name, nAlign);
        AppendPadded(bytes, note.desc, nAlign);
    }
    return bytes;
}

struct Case {
    const char* pszWhat;
    std::vector<Note> notes;
    std::size_t nAlign;
    std::optional<std::string> found;
    std::size_t nCut = 0;   // bytes taken off the segment's end
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.pszWhat;
}

const Note kBuildId{"GNU", 3, std::string(20, '\x5a')};

const Case kCases[] = {
    {"OnlyOurs", {{"Qel.Ky", kType, "<assembly/>"}}, 4, std::string("<assembly/>")},
    {"AfterAnotherOwners", {kBuildId, {"Qel.Ky", kType, "abcde"}}, 4, std::string("abcde")},
    {"FirstOfTwo", {{"Qel.Ky", kType, "one"}, {"Qel.Ky", kType, "two"}}, 4, std::string("one")},
    {"PaddedToEight", {{"GNU", 5, "abcde"}, {"Qel.Ky", kType, "xyz"}}, 8, std::string("xyz")},
    {"EmptyDescription", {{"Qel.Ky", kType, ""}}, 4, std::string()},
    {"OtherType", {{"Qel.Ky", 1, "x"}}, 4, std::nullopt},
    {"OwnerLonger", {{"Qel.Ky.X", kType, "x"}}, 4, std::nullopt},
    {"OwnerShorter", {{"Qel.K", kType, "x"}}, 4, std::nullopt},
    {"NoNotes", {}, 4, std::nullopt},
    {"NameSizePastTheEnd", {{"Qel.Ky", kType, "abc", 4096u}}, 4, std::nullopt},
    {"DescriptionOneBytePastTheEnd", {{"Qel.Ky", kType, "abcd", std::nullopt, 5u}}, 4, std::nullopt},
    {"DescriptionSizeThatWrapsWhenPadded", {{"Qel.Ky", kType, "abcd", std::nullopt, 0xfffffffeu}}, 4,
     std::nullopt},
    {"NameSizeThatWrapsWhenPadded", {{"Qel.Ky", kType, "abcd", 0xffffffffu}}, 4, std::nullopt},
    {"DescriptionCut", {{"Qel.Ky", kType, "abcdefgh"}}, 4, std::nullopt, 4},
    {"HeaderCut", {kBuildId, {"Qel.Ky", kType, ""}}, 4, std::nullopt, 14},
};

class FindNote : public ::testing::TestWithParam<Case> {};

TEST_P(FindNote, FindsOursAndNeverReadsPastTheSegment)
{
    const Case& c = GetParam();
    const std::vector<char> whole = Segment(c.notes, c.nAlign);
    ASSERT_LE(c.nCut, whole.size());
    const std::vector<char> segment(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(c.nCut));
    std::string description = "unchanged";
    const bool bFound = AfxFindNote(segment.data(), segment.size(), c.nAlign, "Qel.Ky", kType, description);
    ASSERT_EQ(bFound, c.found.has_value());
    if (c.found)
        EXPECT_EQ(description, *c.found);
}

INSTANTIATE_TEST_SUITE_P(Segments, FindNote, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.pszWhat; });

} // namespace
