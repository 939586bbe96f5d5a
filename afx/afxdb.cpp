// SPDX-License-Identifier: Apache-2.0
// afxdb.cpp - CRecordset's cursor-less base behaviour.
#include "afxdb.h"

CRecordset::~CRecordset() = default;

void CRecordset::Move(long, WORD)
{
    AfxThrowDBException(_T("Cannot move the record set: it has no cursor"));
}

void CRecordset::Close()
{
    SetCursorState(FALSE, TRUE, TRUE);
}
