// SPDX-License-Identifier: Apache-2.0
// afxnote.h - one note found among the notes of an ELF note segment, as
// AfxGetModuleManifest reads the manifest out of a mapped library; not
// installed. Plain bytes in, so that it is tested on any platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// The notes of a segment lie one after another, each a header (the name's
// size with its NUL, the description's size, the type: three 32-bit words,
// in ELF32 and ELF64 alike), then the name and the description. The
// description and the next note start at the next multiple of nAlign (4, or
// 8 in a segment aligned so) counted from the note's start, as the loader
// reads them. Finds the first note of the owner pszOwner and the type nType
// and copies its description into description; false when there is none,
// and at the first size that runs past the segment.
inline bool AfxFindNote(const char* pBegin, std::size_t nSize, std::size_t nAlign, const char* pszOwner,
                        std::uint32_t nType, std::string& description)
{
    struct Header {
        std::uint32_t nNameSize;
        std::uint32_t nDescSize;
        std::uint32_t nType;
    };
    const std::size_t nOwner = std::strlen(pszOwner) + 1;
    const auto padded = [nAlign](std::size_t n) { return (n + nAlign - 1) / nAlign * nAlign; };
    std::size_t nAt = 0;   // the current note's start
    while (nSize - nAt >= sizeof(Header)) {
        Header header;
        std::memcpy(&header, pBegin + nAt, sizeof header);
        const std::size_t nLeft = nSize - nAt;
        // Each size is held to the segment before it is added to or padded,
        // so that no sum can wrap round.
        if (header.nNameSize > nLeft || header.nDescSize > nLeft)
            return false;
        const std::size_t nDescAt = padded(sizeof header + header.nNameSize);
        if (nDescAt > nLeft || header.nDescSize > nLeft - nDescAt)
            return false;
        if (header.nType == nType && header.nNameSize == nOwner &&
            std::memcmp(pBegin + nAt + sizeof header, pszOwner, nOwner) == 0) {
            description.assign(pBegin + nAt + nDescAt, header.nDescSize);
            return true;
        }
        const std::size_t nNext = padded(nDescAt + header.nDescSize);
        if (nNext >= nLeft)
            return false;
        nAt += nNext;
    }
    return false;
}
