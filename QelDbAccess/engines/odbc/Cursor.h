// SPDX-License-Identifier: Apache-2.0
// Cursor.h - a query's rows on an ODBC session (see Cursor.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <afx.h>

#include "../../internal/Engine.h"

namespace QelDb {
namespace Odbc {

class Session;

// Runs a query on the session, on a statement kept from a query with the
// same text when there is one, and gives its rows.
std::unique_ptr<Cursor> OpenCursor(std::shared_ptr<Session> pSession, const CString& strSql,
                                   const std::vector<std::int64_t>& anParams);

}  // namespace Odbc
}  // namespace QelDb
