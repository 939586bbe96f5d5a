// SPDX-License-Identifier: Apache-2.0
// Cursor.h - a query's rows on a PostgreSQL session (see Cursor.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <afx.h>

#include "../../internal/Engine.h"

namespace QelDb {
namespace Pg {

class Pool;

// Runs a query, its text or the shape of a record set's query, on a session
// of the pool, and gives its rows.
std::unique_ptr<Cursor> OpenCursor(const std::shared_ptr<Pool>& pPool, const CString& strSql,
                                   const std::vector<std::int64_t>& anParams);
std::unique_ptr<Cursor> OpenCursor(const std::shared_ptr<Pool>& pPool, const QueryShape& shape,
                                   const std::vector<std::int64_t>& anParams);

}  // namespace Pg
}  // namespace QelDb
