// SPDX-License-Identifier: Apache-2.0
// afxstr.cpp - CString: reference-counted UTF-16 buffers with copy on write.
#include "afx.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define QEL_HAVE_SSE2 1
#else
#define QEL_HAVE_SSE2 0
#endif

namespace {

typedef std::char_traits<TCHAR> Traits;

// Largest length whose buffer size still fits an int-sized count of units.
constexpr int kMaxLength = (INT_MAX - 64) / 2;

// Narrows a size to the int that the headers store, throwing before a length above kMaxLength
// could wrap.
int CheckedLength(std::size_t n)
{
    if (n > static_cast<std::size_t>(kMaxLength))
        throw std::bad_alloc();
    return static_cast<int>(n);
}

}  // namespace

// A header with reference count -1, never written.
CString::EmptyString CString::s_empty = {{{-1}, 0, 0}, 0};

void CString::Free(StringHeader* pHeader) noexcept
{
    static_assert(sizeof(StringHeader) == 12 && offsetof(EmptyString, chNul) == 12,
                  "data must follow the header directly");
    // Undoes PrepareWrite's two steps, placement new of the header and a raw operator new, in
    // reverse. The units follow the header in the same block and go with it.
    pHeader->~StringHeader();
    ::operator delete(pHeader);
}

// Makes the buffer unshared with room for nMinCapacity units, keeping the
// current contents (cut to the new capacity) when asked.
void CString::PrepareWrite(int nMinCapacity, bool bKeepContents)
{
    StringHeader* pOld = Header();
    // Count 1 means a sole owner, which may write in place. The shared empty string has count -1,
    // so it fails this test whatever the capacity and is replaced by a real buffer before a write.
    if (pOld->nRefs.load(std::memory_order_acquire) == 1 && pOld->nCapacity >= nMinCapacity)
        return;

    int nCapacity = nMinCapacity;
    if (pOld->nRefs.load(std::memory_order_relaxed) == 1 && bKeepContents) {
        // Growing in place: leave room so that appends stay amortised linear.
        const int nGrown = pOld->nCapacity < kMaxLength / 2 ? pOld->nCapacity + pOld->nCapacity / 2 : kMaxLength;
        // A sole owner with capacity 100 gets 150 when asked for 101, and 400 when asked for 400.
        // The test against kMaxLength / 2 keeps the sum from overflowing.
        nCapacity = std::max(nCapacity, nGrown);
    }
    if (nCapacity < 0 || nCapacity > kMaxLength)
        throw std::bad_alloc();

    // The extra unit holds the terminator, so index nCapacity may be written. Nothing of this
    // string has changed yet: if the allocation throws, it keeps its old contents.
    void* pRaw = ::operator new(sizeof(StringHeader) + (static_cast<std::size_t>(nCapacity) + 1) * sizeof(TCHAR));
    StringHeader* pNew = new (pRaw) StringHeader{{1}, 0, nCapacity};
    LPTSTR pchNew = reinterpret_cast<LPTSTR>(pNew + 1);
    int nKeep = 0;
    if (bKeepContents) {
        nKeep = std::min(pOld->nLength, nCapacity);
        Traits::copy(pchNew, m_pchData, static_cast<std::size_t>(nKeep));
    }
    pNew->nLength = nKeep;
    pchNew[nKeep] = 0;
    // Only after the copy, since this may free the buffer that m_pchData still points to.
    Release();
    m_pchData = pchNew;
}

// Starting at the shared empty string gives SetString a valid header to examine. A null pointer
// simply leaves the string empty.
CString::CString(LPCTSTR psz) : m_pchData(EmptyData())
{
    if (psz != nullptr)
        SetString(psz, CheckedLength(Traits::length(psz)));
}

CString::CString(LPCTSTR pch, int nLength) : m_pchData(EmptyData())
{
    if (nLength < 0 || (pch == nullptr && nLength > 0))
        throw std::invalid_argument("CString: invalid length");
    SetString(pch, nLength);
}

CString::CString(TCHAR ch, int nRepeat) : m_pchData(EmptyData())
{
    if (nRepeat < 0)
        throw std::invalid_argument("CString: invalid repeat count");
    if (nRepeat > 0) {
        LPTSTR p = GetBufferSetLength(nRepeat);
        Traits::assign(p, static_cast<std::size_t>(nRepeat), ch);
    }
}

CString& CString::operator=(const CString& src) noexcept
{
    // The copy takes its hold on src's buffer before the old one is let go, which makes
    // self-assignment harmless. The old buffer leaves with strCopy.
    CString strCopy(src);
    std::swap(m_pchData, strCopy.m_pchData);
    return *this;
}

CString& CString::operator=(LPCTSTR psz)
{
    if (psz == nullptr)
        Empty();
    else
        SetString(psz, CheckedLength(Traits::length(psz)));
    return *this;
}

CString& CString::operator=(TCHAR ch)
{
    SetString(&ch, 1);
    return *this;
}

void CString::Empty() noexcept
{
    // The capacity is given up along with the text; the next write allocates anew.
    Release();
    m_pchData = EmptyData();
}

TCHAR CString::GetAt(int nIndex) const
{
    if (nIndex < 0 || nIndex >= GetLength())
        throw std::out_of_range("CString: index out of range");
    return m_pchData[nIndex];
}

void CString::SetAt(int nIndex, TCHAR ch)
{
    if (nIndex < 0 || nIndex >= GetLength())
        throw std::out_of_range("CString: index out of range");
    // Detaches from strings that share the buffer, so that they don't see the new unit.
    PrepareWrite(GetLength(), true);
    m_pchData[nIndex] = ch;
}

void CString::SetString(LPCTSTR pch, int nLength)
{
    if (nLength < 0 || (pch == nullptr && nLength > 0))
        throw std::invalid_argument("CString: invalid length");
    if (nLength == 0) {
        Empty();
        return;
    }
    StringHeader* h = Header();
    if (h->nRefs.load(std::memory_order_acquire) == 1 && h->nCapacity >= nLength) {
        Traits::move(m_pchData, pch, static_cast<std::size_t>(nLength));   // pch may point into our own buffer
    } else {
        // A new buffer; the old one (which pch may point into) lives until the copy is made.
        CString strNew;
        // strNew still points to the shared empty string here, so this allocates exactly nLength
        // units.
        strNew.PrepareWrite(nLength, false);
        Traits::copy(strNew.m_pchData, pch, static_cast<std::size_t>(nLength));
        std::swap(m_pchData, strNew.m_pchData);
    }
    // Header() is read again because h belongs to the old buffer once the swap has been made.
    Header()->nLength = nLength;
    m_pchData[nLength] = 0;
}

void CString::Append(LPCTSTR pch, int nLength)
{
    if (nLength < 0 || (pch == nullptr && nLength > 0))
        throw std::invalid_argument("CString: invalid length");
    if (nLength == 0)
        return;
    const int nOld = GetLength();
    // Written as a subtraction because nOld + nLength could overflow an int before it was
    // compared.
    if (nLength > kMaxLength - nOld)
        throw std::bad_alloc();
    const int nNew = nOld + nLength;
    if (Header()->nRefs.load(std::memory_order_acquire) == 1 && Header()->nCapacity >= nNew) {
        // A move, not a copy: pch may lie in this same buffer and overlap the target.
        Traits::move(m_pchData + nOld, pch, static_cast<std::size_t>(nLength));
    } else {
        CString strNew(*this);   // keeps pch alive if it points into our buffer
        PrepareWrite(nNew, true);
        Traits::copy(m_pchData + nOld, pch, static_cast<std::size_t>(nLength));
    }
    Header()->nLength = nNew;
    m_pchData[nNew] = 0;
}

CString& CString::operator+=(const CString& str)
{
    Append(str.m_pchData, str.GetLength());   // Append copes with str being *this
    return *this;
}

CString& CString::operator+=(LPCTSTR psz)
{
    if (psz != nullptr)
        Append(psz, CheckedLength(Traits::length(psz)));
    return *this;
}

CString& CString::operator+=(TCHAR ch)
{
    Append(&ch, 1);
    return *this;
}

namespace {

// Orders by UTF-16 unit, with the shorter string first when one is a prefix of the other: "ab"
// against "abc" gives -1. This is not code point order: U+10000 begins with unit 0xD800 and so
// sorts before U+FFFD.
int CompareUnits(LPCTSTR a, std::size_t na, LPCTSTR b, std::size_t nb) noexcept
{
    const int c = Traits::compare(a, b, std::min(na, nb));
    if (c != 0)
        return c < 0 ? -1 : 1;
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

// Same order as CompareUnits, but on folded units, so the sign too comes from the folded values.
int CompareUnitsNoCase(LPCTSTR a, std::size_t na, LPCTSTR b, std::size_t nb) noexcept
{
    const std::size_t n = std::min(na, nb);
    for (std::size_t i = 0; i < n; ++i) {
        const TCHAR ca = AfxFoldAscii(a[i]);
        const TCHAR cb = AfxFoldAscii(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

// Together with EmptyData() in the callers, this makes a null pointer compare as an empty string.
std::size_t SafeLength(LPCTSTR psz) noexcept
{
    return psz == nullptr ? 0 : Traits::length(psz);
}

}  // namespace

int CString::Compare(LPCTSTR psz) const noexcept
{
    return CompareUnits(m_pchData, static_cast<std::size_t>(GetLength()), psz == nullptr ? EmptyData() : psz,
                        SafeLength(psz));
}

// Uses both stored lengths, so units after an embedded NUL count; the pointer overload stops at
// the argument's first NUL.
int CString::Compare(const CString& str) const noexcept
{
    return CompareUnits(m_pchData, static_cast<std::size_t>(GetLength()), str.m_pchData,
                        static_cast<std::size_t>(str.GetLength()));
}

int CString::CompareNoCase(LPCTSTR psz) const noexcept
{
    return CompareUnitsNoCase(m_pchData, static_cast<std::size_t>(GetLength()), psz == nullptr ? EmptyData() : psz,
                              SafeLength(psz));
}

int CString::CompareNoCase(const CString& str) const noexcept
{
    return CompareUnitsNoCase(m_pchData, static_cast<std::size_t>(GetLength()), str.m_pchData,
                              static_cast<std::size_t>(str.GetLength()));
}

CString CString::Left(int nCount) const
{
    return Mid(0, nCount);
}

CString CString::Mid(int nFirst) const
{
    return Mid(nFirst, GetLength());
}

CString CString::Mid(int nFirst, int nCount) const
{
    const int nLength = GetLength();
    // Out-of-range arguments are cut, not rejected. With length 5, Mid(3, 10) yields the last 2
    // units and Mid(9, 1) an empty string. A negative start becomes 0 without shortening nCount.
    nFirst = std::clamp(nFirst, 0, nLength);
    nCount = std::clamp(nCount, 0, nLength - nFirst);
    if (nFirst == 0 && nCount == nLength)
        return *this;
    return CString(m_pchData + nFirst, nCount);
}

int CString::Find(TCHAR ch, int nStart) const noexcept
{
    const int nLength = GetLength();
    // A negative nStart searches from the beginning; one past the end finds nothing.
    for (int i = std::max(nStart, 0); i < nLength; ++i) {
        if (m_pchData[i] == ch)
            return i;
    }
    return -1;
}

LPTSTR CString::GetBuffer(int nMinLength)
{
    if (nMinLength < 0)
        throw std::invalid_argument("CString: invalid length");
    // The maximum with GetLength() keeps a small request from cutting the text. The stored length
    // stays as it was until ReleaseBuffer sets it.
    PrepareWrite(std::max(nMinLength, GetLength()), true);
    return m_pchData;
}

LPTSTR CString::GetBufferSetLength(int nLength)
{
    if (nLength < 0)
        throw std::invalid_argument("CString: invalid length");
    // May shorten or lengthen the text. Units beyond the old contents are uninitialised, and the
    // caller has to fill them.
    PrepareWrite(nLength, true);
    Header()->nLength = nLength;
    m_pchData[nLength] = 0;
    return m_pchData;
}

void CString::ReleaseBuffer(int nNewLength)
{
    StringHeader* h = Header();
    if (h->nRefs.load(std::memory_order_relaxed) < 0)
        return;   // never handed out: the shared empty string
    // A negative length means: measure up to the first NUL. The scan is bounded by the capacity in
    // case the caller overwrote the terminator.
    if (nNewLength < 0) {
        nNewLength = 0;
        while (nNewLength < h->nCapacity && m_pchData[nNewLength] != 0)
            ++nNewLength;
    }
    nNewLength = std::min(nNewLength, h->nCapacity);
    h->nLength = nNewLength;
    m_pchData[nNewLength] = 0;
}

// ---------------------------------------------------------------------------
// UTF-8
// ---------------------------------------------------------------------------

CString CString::FromUtf8(std::string_view utf8)
{
    CString str;
    str.SetUtf8(utf8);
    return str;
}

void CString::SetUtf8(std::string_view utf8)
{
    if (utf8.empty()) {
        Empty();
        return;
    }
    // Every byte makes at most one UTF-16 unit. The old contents go: utf8 is
    // never text of this string, which holds UTF-16.
    PrepareWrite(CheckedLength(utf8.size()), false);
    // This pointer stays valid throughout, as the loop below writes without reallocating and
    // relies on the capacity reserved above.
    LPTSTR out = m_pchData;
    int n = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* const end = p + utf8.size();
    while (p < end) {
        // Names, GUIDs and most other text are ASCII: sixteen, then eight
        // bytes at a time while no byte has its top bit set.
#if QEL_HAVE_SSE2
        const auto* const pRun = p;   // this run of ASCII is written from out + nRun on
        const int nRun = n;
        while (end - p >= 16) {
            const __m128i nBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            if (_mm_movemask_epi8(nBytes) != 0)
                break;
            const __m128i nZero = _mm_setzero_si128();
            // Interleaving with zero bytes widens each byte to a unit: 0x41 becomes 0x0041.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), _mm_unpacklo_epi8(nBytes, nZero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n + 8), _mm_unpackhi_epi8(nBytes, nZero));
            n += 16;
            p += 16;
        }
        // The last bytes of a run of sixteen or more: one block ending at the
        // end, whose first units, of this run, are written again as they are.
        if (end - p < 16 && end - pRun >= 16) {
            // With 21 ASCII bytes, the loop above takes 0 to 15 and this block 5 to 20. The run
            // must hold at least 16 bytes: before its start, multi-byte sequences may have shifted
            // units against bytes, and the block would overwrite wrong positions.
            const __m128i nBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
            if (_mm_movemask_epi8(nBytes) == 0) {
                LPTSTR pOut = out + nRun + (end - 16 - pRun);
                const __m128i nZero = _mm_setzero_si128();
                _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), _mm_unpacklo_epi8(nBytes, nZero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 8), _mm_unpackhi_epi8(nBytes, nZero));
                n = nRun + static_cast<int>(end - pRun);
                break;
            }
        }
#endif
        while (end - p >= 8) {
            std::uint64_t nBlock;
            std::memcpy(&nBlock, p, sizeof nBlock);
            // The mask tests the top bit of all eight bytes at once, whatever the byte order.
            if ((nBlock & 0x8080808080808080ull) != 0)
                break;
            for (int i = 0; i < 8; ++i)
                out[n + i] = p[i];
            n += 8;
            p += 8;
        }
        while (p < end && *p < 0x80)
            out[n++] = *p++;
        if (p == end)
            break;
        // The lead byte gives the first payload bits, the number of continuation bytes and the
        // smallest code point that needs this length. E2 82 AC starts with 0x2, then becomes 0x82
        // and 0x20AC.
        const unsigned char b = *p;
        char32_t cp = 0;
        int nTrail = 0;
        char32_t cpMin = 0;
        if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1Fu, nTrail = 1, cpMin = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0Fu, nTrail = 2, cpMin = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07u, nTrail = 3, cpMin = 0x10000;
        } else {
            // A stray continuation byte, or 0xF8 and above: replaced alone, and decoding resumes
            // at the next byte.
            out[n++] = 0xFFFD;
            ++p;
            continue;
        }
        int i = 1;
        for (; i <= nTrail && p + i < end && (p[i] & 0xC0) == 0x80; ++i)
            cp = (cp << 6) | (p[i] & 0x3Fu);
        // Also refuses overlong forms (C0 80 gives 0, below 0x80) and encoded surrogates (ED A0
        // 80). As i stops at the byte that broke the sequence, E2 82 41 gives one replacement and
        // then "A".
        if (i <= nTrail || cp < cpMin || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            // A broken sequence: one replacement for the lead byte and the
            // continuation bytes that followed it.
            out[n++] = 0xFFFD;
            p += i;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give 0xD83D and the lower ten,
            // 0x200, give 0xDE00.
            cp -= 0x10000;
            out[n++] = static_cast<TCHAR>(0xD800 + (cp >> 10));
            out[n++] = static_cast<TCHAR>(0xDC00 + (cp & 0x3FF));
        } else {
            out[n++] = static_cast<TCHAR>(cp);
        }
        p += nTrail + 1;
    }
    Header()->nLength = n;
    out[n] = 0;
}

std::string CString::ToUtf8() const
{
    std::string out;
    const int nLength = GetLength();
    // A lower bound, as each unit yields at least one byte; other than ASCII text makes the string
    // grow.
    out.reserve(static_cast<std::size_t>(nLength));
    for (int i = 0; i < nLength; ++i) {
        char32_t cp = m_pchData[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < nLength && m_pchData[i + 1] >= 0xDC00 && m_pchData[i + 1] <= 0xDFFF) {
            // Reverses the split in SetUtf8: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra ++i skips the low surrogate just used.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(m_pchData[i + 1]) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;   // a lone surrogate
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // Six bits go into each continuation byte and the rest into the lead byte: 0x20AC
            // becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Free operators
// ---------------------------------------------------------------------------

bool operator==(const CString& a, const CString& b) noexcept
{
    return a.GetLength() == b.GetLength() && a.Compare(b) == 0;
}

bool operator==(const CString& a, LPCTSTR b) noexcept
{
    // A null b equals an empty string, through Compare.
    return a.Compare(b) == 0;
}

bool operator==(LPCTSTR a, const CString& b) noexcept
{
    return b.Compare(a) == 0;
}

CString operator+(const CString& a, const CString& b)
{
    // The copy may share a's buffer; Append detaches it before writing, so a keeps its text.
    CString str(a);
    str += b;
    return str;
}

CString operator+(const CString& a, LPCTSTR b)
{
    CString str(a);
    str += b;
    return str;
}

CString operator+(LPCTSTR a, const CString& b)
{
    // A null a counts as empty, so the result is b's text.
    CString str(a);
    str += b;
    return str;
}
