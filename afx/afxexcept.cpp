// SPDX-License-Identifier: Apache-2.0
// afxexcept.cpp - CException and CDBException.
#include "afx.h"

#include <algorithm>

CException::CException(const CString& strMessage)
{
    SetMessage(strMessage);
}

CException::~CException() = default;

// The text is held twice: as CString for GetErrorMessage and as UTF-8 for what(), which may not
// throw and so cannot convert on demand. Change the message here only, or the two drift apart.
void CException::SetMessage(const CString& strMessage)
{
    m_strMessage = strMessage;
    m_strWhat = strMessage.ToUtf8();
}

BOOL CException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError, PUINT pnHelpContext) const
{
    if (pnHelpContext != nullptr)
        *pnHelpContext = 0;
    if (lpszError == nullptr || nMaxError == 0)
        return FALSE;
    // One unit is kept for the terminator: a message of 20 units with nMaxError 10 is cut to 9,
    // and the terminator goes to index 9. A cut message still returns TRUE.
    const UINT nCopy = std::min(static_cast<UINT>(m_strMessage.GetLength()), nMaxError - 1);
    std::char_traits<TCHAR>::copy(lpszError, m_strMessage.GetString(), nCopy);
    lpszError[nCopy] = 0;
    // An empty message leaves an empty string in the buffer, yet returns FALSE.
    return m_strMessage.IsEmpty() ? FALSE : TRUE;
}

const char* CException::what() const noexcept
{
    return m_strWhat.empty() ? "CException" : m_strWhat.c_str();
}

CDBException::CDBException(const CString& strError, const CString& strSqlState, long nNativeError, short nRetCode)
    : CException(strError),
      m_nRetCode(nRetCode),
      m_strError(strError),
      m_strSqlState(strSqlState),
      m_nNativeError(nNativeError)
{
}

CDBException::~CDBException() = default;

void AfxThrowDBException(const CString& strError, const CString& strSqlState, long nNativeError)
{
    throw CDBException(strError, strSqlState, nNativeError);
}
