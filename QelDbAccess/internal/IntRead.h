// SPDX-License-Identifier: Apache-2.0
// IntRead.h - how an integer read went, as engines and value rules tell it.
// Internal to QelDbAccess.
#pragma once

namespace QelDb {

enum class IntRead {
    Ok,
    Null,         // SQL NULL
    NotInteger,   // text that is no decimal integer, a fraction, a blob
};

}  // namespace QelDb
