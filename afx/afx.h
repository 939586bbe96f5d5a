// SPDX-License-Identifier: Apache-2.0
// afx.h - core of our subset of the platform class library: basic types, the
// text macro, CString, CObject and the exception classes.
//
// Text is UTF-16 everywhere, as in the platform's Unicode build: on Linux TCHAR
// is char16_t and _T("x") is u"x"; on Windows it is wchar_t and L"x". Code
// spells text with TCHAR, _T and tstring, so that one source serves both.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "afxexport.h"

// ---------------------------------------------------------------------------
// Basic types
// ---------------------------------------------------------------------------
#ifdef _WIN32
// The platform's own: the basic types, TCHAR and _T come from the Windows
// headers, so that this header and <windows.h> go together in any order, and
// every source sees the same names (<windows.h> renames GetMessage and the
// like to their wide forms).
#  if !defined(UNICODE) || !defined(_UNICODE)
#    error "the platform layer is a Unicode build: define UNICODE and _UNICODE (the QelKyPlugins::afx target does)"
#  endif
#  include <windows.h>
#  include <tchar.h>
#  define _QEL_WIDEN(x) L##x
#else
typedef int BOOL;
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef unsigned int UINT;
typedef UINT* PUINT;
typedef std::int32_t LONG;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef char16_t WCHAR;
#define _QEL_WIDEN(x) u##x
typedef WCHAR TCHAR;
typedef TCHAR* LPTSTR;
typedef const TCHAR* LPCTSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef char* LPSTR;
typedef const char* LPCSTR;

#ifndef _T
#define _T(x) _QEL_WIDEN(x)
#endif
#endif

// The standard library's string and view over TCHAR, for code that works on
// code units rather than on CString.
typedef std::basic_string<TCHAR> tstring;
typedef std::basic_string_view<TCHAR> tstring_view;

static_assert(sizeof(TCHAR) == 2, "CString holds UTF-16 code units");

// ---------------------------------------------------------------------------
// CString: a sequence of UTF-16 code units with value semantics.
//
// Copies share one reference-counted buffer until either side is changed, so
// copying is cheap and copies stay independent values. The length is stored,
// so an embedded NUL survives; the buffer is always NUL-terminated as well, so
// GetString() can be handed to C APIs. Lack of memory raises std::bad_alloc.
// ---------------------------------------------------------------------------
class QEL_AFX_API CString {
public:
    CString() noexcept : m_pchData(EmptyData()) {}
    CString(LPCTSTR psz);                 // null reads as empty
    CString(LPCTSTR pch, int nLength);    // exactly nLength units, NULs included
    CString(TCHAR ch, int nRepeat = 1);
    CString(const CString& src) noexcept : m_pchData(src.m_pchData) { AddRef(); }
    CString(CString&& src) noexcept : m_pchData(src.m_pchData) { src.m_pchData = EmptyData(); }
    ~CString() { Release(); }

    CString& operator=(const CString& src) noexcept;
    // Inline, so that exchanging two strings, as readers of many rows do,
    // is a few loads and stores.
    CString& operator=(CString&& src) noexcept
    {
        LPTSTR pchData = src.m_pchData;
        src.m_pchData = EmptyData();
        Release();   // after taking src's buffer: moving a string onto itself keeps it
        m_pchData = pchData;
        return *this;
    }
    CString& operator=(LPCTSTR psz);
    CString& operator=(TCHAR ch);

    // Exchanges the two strings' text without copying or recounting it.
    friend void swap(CString& a, CString& b) noexcept { std::swap(a.m_pchData, b.m_pchData); }

    int GetLength() const noexcept { return Header()->nLength; }
    bool IsEmpty() const noexcept { return GetLength() == 0; }
    void Empty() noexcept;

    LPCTSTR GetString() const noexcept { return m_pchData; }
    operator LPCTSTR() const noexcept { return m_pchData; }

    TCHAR GetAt(int nIndex) const;        // out of range raises std::out_of_range
    TCHAR operator[](int nIndex) const { return GetAt(nIndex); }
    void SetAt(int nIndex, TCHAR ch);

    CString& operator+=(const CString& str);
    CString& operator+=(LPCTSTR psz);
    CString& operator+=(TCHAR ch);
    void Append(LPCTSTR pch, int nLength);

    // Ordinal comparison of code units; 0 when equal, as the platform's Compare.
    int Compare(LPCTSTR psz) const noexcept;
    int Compare(const CString& str) const noexcept;
    // ASCII letters compared without case; every other unit compared as is.
    int CompareNoCase(LPCTSTR psz) const noexcept;
    int CompareNoCase(const CString& str) const noexcept;

    CString Left(int nCount) const;
    CString Mid(int nFirst) const;
    CString Mid(int nFirst, int nCount) const;
    int Find(TCHAR ch, int nStart = 0) const noexcept;

    // Direct access for code that fills a string in place: the returned buffer
    // holds at least nMinLength units plus a terminator and is unshared.
    // ReleaseBuffer(n) sets the length (n < 0: up to the first NUL).
    LPTSTR GetBuffer(int nMinLength);
    LPTSTR GetBufferSetLength(int nLength);
    void ReleaseBuffer(int nNewLength = -1);
    // Replaces the contents with exactly nLength units, reusing the buffer
    // when it is unshared and large enough.
    void SetString(LPCTSTR pch, int nLength);

    // UTF-8 conversion, for tools, messages and engines that speak UTF-8.
    // Ill-formed input (invalid UTF-8, lone surrogates) becomes U+FFFD.
    static CString FromUtf8(std::string_view utf8);
    // The same into this string, reusing its buffer when it is unshared and
    // large enough: for engines that deliver UTF-8 row after row.
    void SetUtf8(std::string_view utf8);
    std::string ToUtf8() const;

    tstring_view View() const noexcept { return {m_pchData, static_cast<std::size_t>(GetLength())}; }

private:
    struct StringHeader {
        std::atomic<int> nRefs;   // -1 marks the shared empty string, never freed
        int nLength;
        int nCapacity;            // units, not counting the terminator
    };

    // The shared empty string: its header, then its terminator.
    struct EmptyString {
        StringHeader header;
        TCHAR chNul;
    };
    static EmptyString s_empty;

    StringHeader* Header() const noexcept { return reinterpret_cast<StringHeader*>(m_pchData) - 1; }
    static LPTSTR EmptyData() noexcept { return &s_empty.chNul; }
    static void Free(StringHeader* pHeader) noexcept;
    void AddRef() noexcept
    {
        StringHeader* h = Header();
        if (h->nRefs.load(std::memory_order_relaxed) >= 0)
            h->nRefs.fetch_add(1, std::memory_order_relaxed);
    }
    void Release() noexcept
    {
        StringHeader* h = Header();
        const int nRefs = h->nRefs.load(std::memory_order_acquire);
        // The last owner frees without a locked decrement: no other string
        // shares the buffer, so no other thread can be counting on it.
        if (nRefs == 1 || (nRefs > 1 && h->nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1))
            Free(h);
    }
    void PrepareWrite(int nMinCapacity, bool bKeepContents);

    LPTSTR m_pchData;   // points just past a StringHeader, or at the shared empty string
};

// An ASCII letter in lower case, any other unit as it is: the one case fold
// of the system, whose names and keys compare without regard to ASCII case
// only.
constexpr TCHAR AfxFoldAscii(TCHAR ch) noexcept
{
    return (ch >= 'A' && ch <= 'Z') ? static_cast<TCHAR>(ch - 'A' + 'a') : ch;
}

QEL_AFX_API bool operator==(const CString& a, const CString& b) noexcept;
QEL_AFX_API bool operator==(const CString& a, LPCTSTR b) noexcept;
QEL_AFX_API bool operator==(LPCTSTR a, const CString& b) noexcept;
inline bool operator!=(const CString& a, const CString& b) noexcept { return !(a == b); }
inline bool operator!=(const CString& a, LPCTSTR b) noexcept { return !(a == b); }
inline bool operator!=(LPCTSTR a, const CString& b) noexcept { return !(a == b); }
inline bool operator<(const CString& a, const CString& b) noexcept { return a.Compare(b) < 0; }
inline bool operator>(const CString& a, const CString& b) noexcept { return a.Compare(b) > 0; }
inline bool operator<=(const CString& a, const CString& b) noexcept { return a.Compare(b) <= 0; }
inline bool operator>=(const CString& a, const CString& b) noexcept { return a.Compare(b) >= 0; }
QEL_AFX_API CString operator+(const CString& a, const CString& b);
QEL_AFX_API CString operator+(const CString& a, LPCTSTR b);
QEL_AFX_API CString operator+(LPCTSTR a, const CString& b);

// Convenience for tools and messages: narrow UTF-8 text to a CString.
inline CString AfxUtf8ToString(std::string_view utf8) { return CString::FromUtf8(utf8); }

// ---------------------------------------------------------------------------
// CObject: root of the class library's hierarchy.
// ---------------------------------------------------------------------------
class QEL_AFX_API CObject {
public:
    virtual ~CObject();

protected:
    CObject() noexcept = default;
    CObject(const CObject&) = default;
    CObject& operator=(const CObject&) = default;
};

// ---------------------------------------------------------------------------
// Exceptions. They are thrown and caught by value (or by reference), never by
// pointer as the platform once did, so nothing is left to Delete().
// ---------------------------------------------------------------------------
class QEL_AFX_API CException : public std::exception {
public:
    CException() = default;
    explicit CException(const CString& strMessage);
    ~CException() override;

    // Copies the message into the caller's buffer, truncated and always
    // NUL-terminated; FALSE when there is no message.
    virtual BOOL GetErrorMessage(LPTSTR lpszError, UINT nMaxError, PUINT pnHelpContext = nullptr) const;
    const CString& GetMessage() const noexcept { return m_strMessage; }
    const char* what() const noexcept override;

protected:
    void SetMessage(const CString& strMessage);

private:
    CString m_strMessage;
    std::string m_strWhat;   // UTF-8 copy for what()
};

// A failure in the database layer: what failed and why, with the engine's own
// code where there is one. The message never holds a connection password.
class QEL_AFX_API CDBException : public CException {
public:
    // Return codes, as ODBC spells them, for code that tests m_nRetCode.
    enum : short { retError = -1, retInvalidHandle = -2, retNoData = 100 };

    explicit CDBException(const CString& strError, const CString& strSqlState = CString(),
                          long nNativeError = 0, short nRetCode = retError);
    ~CDBException() override;

    short m_nRetCode;
    CString m_strError;            // the full message, as what() gives it in UTF-8
    CString m_strSqlState;         // five-character SQLSTATE, or empty
    long m_nNativeError;           // the engine's own error code, or 0
};

// Raises CDBException; a single place for the database layer to throw from.
[[noreturn]] QEL_AFX_API void AfxThrowDBException(const CString& strError, const CString& strSqlState = CString(),
                                                  long nNativeError = 0);
