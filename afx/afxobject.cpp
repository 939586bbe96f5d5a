// afxobject.cpp - CObject.
#include "afx.h"

CObject::~CObject() = default;
