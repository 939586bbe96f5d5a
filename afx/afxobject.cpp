// SPDX-License-Identifier: Apache-2.0
// afxobject.cpp - CObject.
#include "afx.h"

CObject::~CObject() = default;
